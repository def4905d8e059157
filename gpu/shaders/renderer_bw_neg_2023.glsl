#include "common/main_extensions.glsl"
#include "common/precision.glsl"

// Main program of the black-and-white negative process: the mean of the source's linear
// channels less the scanning flare becomes the print's log exposure (base 2), recovery bends it,
// a table of paper characteristic curves (one column per contrast grade, interpolated between
// grades) gives the print's density (base 2), and the print's grey 2^-density * B is written,
// clamped to 0 to 1.

#include "common/color_spaces.glsl"
#include "common/tone_recovery.glsl"
#include "common/main_input.glsl"

uniform float scanningFlareCorrection;  // flare light subtracted from the mean linear value
uniform float logExposure;              // added to log2 of the corrected value: the print's log exposure

// C columns of curves (one per grade), each of N rows of density for log exposures from
// logExposureToDensityMin (first row) to logExposureToDensityMax (last row).
uniform float logExposureToDensityMin;
uniform float logExposureToDensityMax;
uniform sampler2D logExposureToDensityCurves;
uniform float contrast;  // curve index: 0 the first column, fractions between neighbouring curves

// Recovery amounts and cutoffs, as log exposure.
uniform float highlightRecovery;
uniform float highlightStart;
uniform float shadowRecovery;
uniform float shadowStart;

uniform float B;  // scale of the print's transmission

// Exposures at or below the flare level are taken as this before the logarithm.
const float minimumExposure = 0.0000001;

// Density of curve `curveIndex` at `lookup`, clamped to [minSample, maxSample]; the texture
// unit interpolates between neighbouring rows and neighbouring curves.
float contrastCurveLUTLookup(sampler2D lut, float curveIndex, float lookup, float minSample, float maxSample) {
  ivec2 size = textureSize(lut, 0);
  float columns = float(size.x);
  float rows = float(size.y);
  float y = 0.5 / rows + (1.0 - 1.0 / rows) * (clamp(lookup, minSample, maxSample) - minSample) / (maxSample - minSample);
  // A table of one curve has no neighbour to interpolate with: read its only column.
  float x = size.x < 2 ? 0.5 : clamp(0.5 / columns + (1.0 - 1.0 / columns) * curveIndex / (columns - 1.0), 0.0, 1.0);
  return texture(lut, vec2(x, y)).r;
}

void main() {
  vec2 pixel;
  if (!inputPosition(pixel)) {
    fragColor = backgroundColor;
    return;
  }
  vec3 c = readSource(pixel);

  float e = (c.r + c.g + c.b) / 3.0 - scanningFlareCorrection;
  float L = log2(max(e, minimumExposure)) + logExposure;
  L = clamp(L, logExposureToDensityMin, logExposureToDensityMax);

  float h = compressInputShadows(highlightStart, logExposureToDensityMin, logExposureToDensityMax, L, highlightRecovery);
  float s = compressInputHighlights(shadowStart, logExposureToDensityMin, logExposureToDensityMax, L, shadowRecovery);
  L = L + (h - L) + (s - L);

  float density = contrastCurveLUTLookup(logExposureToDensityCurves, contrast, L, logExposureToDensityMin,
                                         logExposureToDensityMax);
  vec3 v = vec3(exp2(-density) * B);

  if (outputColorSpace == COLOR_SPACE_SRGB || outputColorSpace == COLOR_SPACE_DISPLAY_P3) {
    v = linearToRGBCurve(clamp(v, 0.0, 1.0));
  }
  fragColor = vec4(clamp(v, 0.0, 1.0), 1.0);
}
