#include "common/extensions.glsl"
#include "common/precision.glsl"

// Edge-preserving denoise of the renderer's input: a Gaussian over a disc of radius 21 whose
// weights also fall with the colour difference to the centre pixel. Drawn over a full-screen
// quad, so p = (position + 1) / 2 walks the source texel for texel.
in vec2 position;
out vec4 fragColor;

uniform sampler2D sourceTexture;
uniform float denoisingThreshold;  // colour-difference scale, 0 to 0.1; at or below 1e-12 the filter is off

#define INV_SQRT_OF_2PI 0.39894228040143267793994605993439
#define INV_PI 0.31830988618379067153776752674503

// sigma: spatial standard deviation in texels; kSigma: window radius in sigmas;
// threshold: standard deviation of the colour difference.
vec4 smartDeNoise(sampler2D tex, vec2 uv, float sigma, float kSigma, float threshold) {
  float radius = round(kSigma * sigma);
  float radQ = radius * radius;

  float invSigmaQx2 = 0.5 / (sigma * sigma);
  float invSigmaQx2PI = INV_PI * invSigmaQx2;

  float invThresholdSqx2 = 0.5 / (threshold * threshold);
  float invThresholdSqrt2PI = INV_SQRT_OF_2PI / threshold;

  vec4 centre = texture(tex, uv);
  vec2 size = vec2(textureSize(tex, 0));

  float z = 0.0;
  vec4 a = vec4(0.0);
  for (float dx = -radius; dx <= radius; dx += 1.0) {
    float pt = sqrt(radQ - dx * dx);
    // dy starts at -pt itself: off the texel grid when pt is not whole, read by linear filtering.
    for (float dy = -pt; dy <= pt; dy += 1.0) {
      float blurFactor = exp(-(dx * dx + dy * dy) * invSigmaQx2) * invSigmaQx2PI;
      vec4 walk = texture(tex, uv + vec2(dx, dy) / size);
      vec3 d = walk.rgb - centre.rgb;
      float deltaFactor = exp(-dot(d, d) * invThresholdSqx2) * invThresholdSqrt2PI * blurFactor;
      z += deltaFactor;
      a += deltaFactor * walk;
    }
  }
  return a / z;
}

void main() {
  vec2 p = (position + 1.0) / 2.0;
  // Below about 1e-19, 0.5 / threshold^2 overflows and the centre weight becomes 0 * inf = NaN.
  vec3 colour = denoisingThreshold > 1e-12 ? smartDeNoise(sourceTexture, p, 3.0, 7.0, denoisingThreshold).rgb
                                           : texture(sourceTexture, p).rgb;
  fragColor = vec4(colour, 1.0);
}
