#include "common/extensions.glsl"
#include "common/precision.glsl"

// The unsharp mask of common/sharpen_filter.glsl in one pass: 25 texels per fragment. (The
// renderer draws the same filter as "sharpen.rows" and "sharpen.columns", 10 texels.)
out vec4 fragColor;

uniform sampler2D sourceTexture;

#include "common/sharpen_filter.glsl"

void main() {
  ivec2 at = fragmentTexel(sourceTexture);
  ivec2 last = textureSize(sourceTexture, 0) - 1;
  vec3 blur = vec3(0.0);
  for (int j = 0; j < 5; ++j) {
    blur += kSharpenWeights[j] * blurAlongRow(sourceTexture, ivec2(at.x, clamp(at.y + j - 2, 0, last.y)), last.x);
  }
  fragColor = vec4(unsharpMask(texelFetch(sourceTexture, at, 0).rgb, blur), 1.0);
}
