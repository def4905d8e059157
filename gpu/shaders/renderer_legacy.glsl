#include "common/main_extensions.glsl"
#include "common/precision.glsl"

// Main program of the processes whose medium is a pair of 3-D lookup tables (the digital,
// colour-print and variable-contrast print processes): source colour, matrix, first table,
// colour-balance matrix, second table giving CIE XYZ, then brightness (Lab, D65 white), sRGB
// primaries, contrast and the output curve. Output components are clamped to 0 to 1.

#include "common/color_spaces.glsl"
#include "common/main_input.glsl"

uniform mat3 inputColorSpaceToWorkingColorSpaceMatrix;  // linear source colour to the first table's space

// Each table: cells as a 3-D texture of n^3 RGB32F texels (texel (x, y, z) holds cell [z][y][x]),
// read with exact fetches and interpolated here as LUT3D::getValue does; its input box; and
// the ColorSpace number of the transfer applied before the lookup (2 sRGB curve, 5 log2,
// 1 Lab with the D50 white, any other none).
uniform highp sampler3D inputLUT;
uniform vec3 inputLUT_minimums;
uniform vec3 inputLUT_maximums;
uniform int inputLUT_inputColorSpace;

uniform mat3 colorBalanceMultiplierMatrix;  // between the two tables

uniform highp sampler3D workingColorSpaceToXYZLUT;  // output CIE XYZ
uniform vec3 workingColorSpaceToXYZLUT_minimums;
uniform vec3 workingColorSpaceToXYZLUT_maximums;
uniform int workingColorSpaceToXYZLUT_inputColorSpace;

uniform float outputBrightness;  // 0 leaves brightness unchanged
uniform float outputContrast;    // 0 to 1; exactly 0.5 leaves contrast unchanged

// Smallest normal float: log2 of it (-126) stands for log2 of 0 and of negative values.
const float smallestNormalFloat = 1.175494351e-38;

vec3 transferForLookup(vec3 c, int code) {
  if (code == COLOR_SPACE_SRGB) return linearToRGBCurve(c);
  if (code == COLOR_SPACE_GENERIC_LOG_RGB) return log2(max(c, vec3(smallestNormalFloat)));
  if (code == COLOR_SPACE_LAB) return xyzToLab(c, illuminantD50);
  return c;
}

// Trilinear lookup of v in a table whose box is [mins, maxes]; outside the box the nearest face.
vec3 lutLookup(highp sampler3D lut, vec3 v, vec3 mins, vec3 maxes) {
  float n = float(textureSize(lut, 0).x);
  vec3 s = clamp((v - mins) / (maxes - mins), 0.0, 1.0) * (n - 1.0);
  vec3 lo = max(floor(s), 0.0);
  vec3 hi = min(ceil(s), n - 1.0);
  vec3 t = s - lo;
  ivec3 l = ivec3(lo);
  ivec3 h = ivec3(hi);
  // The first component indexes the slowest cell index, which is the texture's depth.
  vec3 c000 = texelFetch(lut, ivec3(l.z, l.y, l.x), 0).rgb;
  vec3 c001 = texelFetch(lut, ivec3(h.z, l.y, l.x), 0).rgb;
  vec3 c010 = texelFetch(lut, ivec3(l.z, h.y, l.x), 0).rgb;
  vec3 c011 = texelFetch(lut, ivec3(h.z, h.y, l.x), 0).rgb;
  vec3 c100 = texelFetch(lut, ivec3(l.z, l.y, h.x), 0).rgb;
  vec3 c101 = texelFetch(lut, ivec3(h.z, l.y, h.x), 0).rgb;
  vec3 c110 = texelFetch(lut, ivec3(l.z, h.y, h.x), 0).rgb;
  vec3 c111 = texelFetch(lut, ivec3(h.z, h.y, h.x), 0).rgb;
  // Along the third index, then the second, then the first.
  vec3 c00 = mix(c000, c001, t.z);
  vec3 c01 = mix(c010, c011, t.z);
  vec3 c10 = mix(c100, c101, t.z);
  vec3 c11 = mix(c110, c111, t.z);
  vec3 c0 = mix(c00, c01, t.y);
  vec3 c1 = mix(c10, c11, t.y);
  return mix(c0, c1, t.x);
}

void main() {
  vec2 pixel;
  if (!inputPosition(pixel)) {
    fragColor = backgroundColor;
    return;
  }
  vec3 c = readSource(pixel);

  c = inputColorSpaceToWorkingColorSpaceMatrix * c;
  c = transferForLookup(c, inputLUT_inputColorSpace);
  c = lutLookup(inputLUT, c, inputLUT_minimums, inputLUT_maximums);

  c = colorBalanceMultiplierMatrix * c;
  c = transferForLookup(c, workingColorSpaceToXYZLUT_inputColorSpace);
  c = lutLookup(workingColorSpaceToXYZLUT, c, workingColorSpaceToXYZLUT_minimums, workingColorSpaceToXYZLUT_maximums);

  if (outputBrightness != 0.0) c = applyBrightness(c, illuminantD65, outputBrightness);

  c = clamp(xyzToSRGB(c), 0.0, 1.0);
  if (outputContrast != 0.5) c = contrastCurve(c, outputContrast);
  if (outputColorSpace == COLOR_SPACE_SRGB || outputColorSpace == COLOR_SPACE_DISPLAY_P3) c = linearToRGBCurve(c);

  fragColor = vec4(clamp(c, 0.0, 1.0), 1.0);
}
