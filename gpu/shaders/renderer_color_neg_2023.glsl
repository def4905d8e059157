#include "common/main_extensions.glsl"
#include "common/precision.glsl"

// Main program of the colour-negative process: scanner density of the linear source colour,
// a 19-feature polynomial to the film's printing density, highlight and shadow recovery on the
// mean density, the print's dye amounts from three sensitivity tables, the dyes' unwanted
// absorptions, reflection densities, CIE XYZ (D50), brightness, contrast in ProPhoto RGB and the
// output encoding. Densities are base-2 logarithms except where a table says otherwise. No final
// clamp: linear outputs may leave 0 to 1.

#include "common/color_spaces.glsl"
#include "common/tone_recovery.glsl"
#include "common/main_input.glsl"

uniform mat3 inputColorSpaceTransform;  // linear source colour to the colour whose densities the model uses
uniform vec3 inputWhitePoint;           // the model's white in the source's space; does not change the output
uniform float scanningFlareCorrection;  // already folded into dMin by the process; not read here
uniform vec3 dMin;                      // subtracted from the scanner density per channel (base 2)

// Scanner density xd = (r, g, b) to printing density:
// pd = A (r, g, b) + B (rg, gb, br) + C (r², g², b²) + D (r²g, r²b, g²r) + E (g²b, b²r, b²g) + F (r³, g³, b³) + G.
uniform mat3 xd2pd9A;
uniform mat3 xd2pd9B;
uniform mat3 xd2pd9C;
uniform mat3 xd2pd9D;
uniform mat3 xd2pd9E;
uniform mat3 xd2pd9F;
uniform vec3 xd2pd9G;

// One-column tables of N rows over printing exposure -pd from sensiMin (first row) to
// sensiMax (last row): the print's cyan, magenta and yellow dye amounts.
uniform float sensiMin;
uniform float sensiMax;
uniform sampler2D sensiC;
uniform sampler2D sensiM;
uniform sampler2D sensiY;

uniform mat3 ccm;            // unwanted-absorption matrix of the dye amounts
uniform sampler2D dyeToLogY; // one column: reflection density (base 10) for dye amount 0 (first row) to dyeMax (last row)
uniform mat3 pmat;           // reflection factors of the three dye layers to CIE XYZ
uniform float B;             // scale of the XYZ

// Recovery amounts and cutoffs, as printing exposure (base 2).
uniform float highlightRecovery;
uniform float highlightRecoveryStart;
uniform float shadowRecovery;
uniform float shadowRecoveryStart;

uniform float outputBrightness;  // 0 leaves brightness unchanged
uniform float outputContrast;    // 0 to 1; exactly 0.0 skips the contrast step (0.5 is the identity curve)

const float dyeMax = 4.95;

// Linear values below this are taken as this before the logarithm, so black and negative
// components get a finite density (about 23.3) instead of infinity or NaN. It lies below the
// smallest normal half float (6.1e-5), so any real signal of a half-float source is above it.
const float minimumTransmission = 1e-7;

const mat3 xyzD50ToD65 = transpose(mat3(0.9845, -0.0547, 0.0677,
                                        -0.0060, 1.0048, 0.0012,
                                        0.0, 0.0, 1.3196));

// Value of a one-column table at relative position t in 0 to 1: t = 0 on the first row's
// centre, t = 1 on the last row's, linear in between.
float tableLookup(sampler2D table, float t) {
  float n = float(textureSize(table, 0).y);
  return texture(table, vec2(0.0, 0.5 / n + (1.0 - 1.0 / n) * t)).r;
}

vec3 printingDensity(vec3 xd) {
  float r = xd.r, g = xd.g, b = xd.b;
  return xd2pd9A * xd
       + xd2pd9B * vec3(r * g, g * b, b * r)
       + xd2pd9C * (xd * xd)
       + xd2pd9D * vec3(r * r * g, r * r * b, g * g * r)
       + xd2pd9E * vec3(g * g * b, b * b * r, b * b * g)
       + xd2pd9F * (xd * xd * xd)
       + xd2pd9G;
}

// Recovery bends the mean printing density and shifts all three channels by the same amount.
vec3 recover(vec3 pd) {
  float a = (pd.r + pd.g + pd.b) / 3.0;
  a = -clamp(-a, sensiMin, sensiMax);
  float h = -compressInputShadows(highlightRecoveryStart, sensiMin, sensiMax, -a, highlightRecovery);
  float s = -compressInputHighlights(shadowRecoveryStart, sensiMin, sensiMax, -a, shadowRecovery);
  return pd + ((h - a) + (s - a));
}

void main() {
  vec2 pixel;
  if (!inputPosition(pixel)) {
    fragColor = backgroundColor;
    return;
  }
  vec3 c = inputColorSpaceTransform * readSource(pixel);

  vec3 xd = -log2(max(c, vec3(minimumTransmission))) - dMin;
  vec3 pd = recover(printingDensity(xd));

  vec3 t = (clamp(-pd, sensiMin, sensiMax) - sensiMin) / (sensiMax - sensiMin);
  vec3 cmy = vec3(tableLookup(sensiC, t.r), tableLookup(sensiM, t.g), tableLookup(sensiY, t.b));
  cmy = ccm * cmy;

  vec3 d = clamp(cmy, 0.0, dyeMax) / dyeMax;
  vec3 density = vec3(tableLookup(dyeToLogY, d.r), tableLookup(dyeToLogY, d.g), tableLookup(dyeToLogY, d.b));
  vec3 reflectance = pow(vec3(10.0), -density);

  vec3 xyz = (pmat * reflectance) * B;
  if (outputBrightness != 0.0) xyz = applyBrightness(xyz, illuminantD50, outputBrightness);
  if (outputContrast != 0.0) {
    vec3 p = clamp(xyzToProPhoto(xyz), 0.0, 1.0);
    xyz = proPhotoToXYZ(contrastCurve(p, outputContrast));
  }

  c = xyzToSRGB(xyzD50ToD65 * xyz);
  if (outputColorSpace == COLOR_SPACE_SRGB || outputColorSpace == COLOR_SPACE_DISPLAY_P3) c = linearToRGBCurve(c);
  fragColor = vec4(c, 1.0);
}
