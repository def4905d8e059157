#include "common/extensions.glsl"
#include "common/precision.glsl"

// Unsharp mask of the denoised input: c * (1 + amount) - blur * amount, unclamped (the
// target is half float and may leave 0 to 1 near edges). Drawn over a full-screen quad, so
// p = (position + 1) / 2 walks the source texel for texel.
in vec2 position;
out vec4 fragColor;

uniform sampler2D sourceTexture;
uniform float sharpeningAmount;  // 0 to 3, not enforced

float normpdf(float x, float sigma) {
  return 0.39894 * exp(-0.5 * x * x / (sigma * sigma)) / sigma;
}

// 5x5 Gaussian of sigma 7 (nearly a box) around p, normalised by the kernel's sum squared.
vec3 blur(sampler2D tex, vec2 p) {
  vec2 size = vec2(textureSize(tex, 0));
  float k[5];
  float z = 0.0;
  for (int j = 0; j < 5; ++j) {
    k[j] = normpdf(float(j - 2), 7.0);
    z += k[j];
  }
  vec3 sum = vec3(0.0);
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      sum += k[j + 2] * k[i + 2] * texture(tex, (p * size + vec2(float(i), float(j))) / size).rgb;
    }
  }
  return sum / (z * z);
}

void main() {
  vec2 p = (position + 1.0) / 2.0;
  vec3 c = texture(sourceTexture, p).rgb;
  vec3 b = blur(sourceTexture, p);
  fragColor = vec4(c * (1.0 + sharpeningAmount) - b * sharpeningAmount, 1.0);
}
