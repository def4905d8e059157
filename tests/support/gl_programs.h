// GLSL programs that tests and benchmarks register in the shader registry.
#pragma once

namespace halidor::test {

/// Registry name of the pass-through program.
inline constexpr const char* PASS_THROUGH_PROGRAM = "test.passthrough";

/// A main program that draws the source texture unchanged (alpha included) inside the input and the background outside.
// It declares an unused sampler3D, as the conversion programs do, so that it also exercises
// the texture-unit assignment of samplers that have no texture.
inline constexpr const char* PASS_THROUGH_FRAGMENT = R"glsl(
precision highp float;
precision highp sampler2D;
precision highp sampler3D;
in vec2 position;
out vec4 fragColor;
uniform sampler2D sourceTexture;
uniform sampler3D unusedLUT;
uniform bool readUnusedLUT;
uniform mat3 positionToTexturePosition;
uniform vec4 backgroundColor;
void main() {
  vec3 pixel = positionToTexturePosition * vec3(position, 1.0);
  pixel /= pixel.z;
  if (pixel.x < 0.0 || pixel.x > 1.0 || pixel.y < 0.0 || pixel.y > 1.0) {
    fragColor = backgroundColor;
    return;
  }
  fragColor = texture(sourceTexture, pixel.xy);
  if (readUnusedLUT) fragColor += texture(unusedLUT, vec3(0.5));
}
)glsl";

/// Registry name of the denoise pass as first built, the yardstick of the engine's faster one.
inline constexpr const char* FULL_DENOISE_PROGRAM = "test.denoise.full";

/// The denoise pass as first built: all 1397 taps of the disc of radius 21, each read through the texture unit's linear
/// filter, two exps per tap.
// Besides, as the engine's pass does, it takes non-finite samples as weight 0 and gives 0 for
// a non-finite centre. Its uniforms are the engine pass's: sourceTexture, denoisingThreshold.
inline constexpr const char* FULL_DENOISE_FRAGMENT = R"glsl(
precision highp float;
precision highp int;
precision highp sampler2D;

in vec2 position;
out vec4 fragColor;

uniform sampler2D sourceTexture;
uniform float denoisingThreshold;  // colour-difference scale, 0 to 0.1; at or below 1e-12 the filter is off

// Whether no component is NaN or infinite. Tested on the exponent bits, which no floating-point
// folding of the compiler can remove.
bool allFinite(vec3 v) {
  return all(notEqual(floatBitsToUint(v) & uvec3(0x7F800000u), uvec3(0x7F800000u)));
}

#define INV_SQRT_OF_2PI 0.39894228040143267793994605993439
#define INV_PI 0.31830988618379067153776752674503

// sigma: spatial standard deviation in texels; kSigma: window radius in sigmas;
// threshold: standard deviation of the colour difference. Samples with a non-finite colour
// component take no part (weight 0); a non-finite centre gives 0.
vec4 smartDeNoise(sampler2D tex, vec2 uv, float sigma, float kSigma, float threshold) {
  float radius = round(kSigma * sigma);
  float radQ = radius * radius;

  float invSigmaQx2 = 0.5 / (sigma * sigma);
  float invSigmaQx2PI = INV_PI * invSigmaQx2;

  float invThresholdSqx2 = 0.5 / (threshold * threshold);
  float invThresholdSqrt2PI = INV_SQRT_OF_2PI / threshold;

  vec2 size = vec2(textureSize(tex, 0));
  // The centre is the fragment's own texel, fetched exactly: filtering at a texel centre may
  // still mix in a trace of a neighbour, enough to turn the centre into NaN beside a NaN.
  vec4 centre = texelFetch(tex, ivec2(uv * size), 0);
  if (!allFinite(centre.rgb)) return vec4(0.0);

  float z = 0.0;
  vec3 a = vec3(0.0);
  for (float dx = -radius; dx <= radius; dx += 1.0) {
    float pt = sqrt(radQ - dx * dx);
    // dy starts at -pt itself: off the texel grid when pt is not whole, read by linear filtering.
    for (float dy = -pt; dy <= pt; dy += 1.0) {
      float blurFactor = exp(-(dx * dx + dy * dy) * invSigmaQx2) * invSigmaQx2PI;
      vec4 walk = texture(tex, uv + vec2(dx, dy) / size);
      if (!allFinite(walk.rgb)) continue;
      vec3 d = walk.rgb - centre.rgb;
      float deltaFactor = exp(-dot(d, d) * invThresholdSqx2) * invThresholdSqrt2PI * blurFactor;
      z += deltaFactor;
      a += deltaFactor * walk.rgb;
    }
  }
  return vec4(a / z, 1.0);
}

void main() {
  vec2 p = (position + 1.0) / 2.0;
  // Below about 1e-19, 0.5 / threshold^2 overflows and the centre weight becomes 0 * inf = NaN.
  vec3 colour = denoisingThreshold > 1e-12 ? smartDeNoise(sourceTexture, p, 3.0, 7.0, denoisingThreshold).rgb
                                           : texture(sourceTexture, p).rgb;
  fragColor = vec4(colour, 1.0);
}
)glsl";

}  // namespace halidor::test
