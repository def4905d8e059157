#include "common/extensions.glsl"
#include "common/precision.glsl"

// The renderer's denoise pass, one output texel per fragment: see common/denoise_filter.glsl.
// Drawn over a full-screen quad, so p = (position + 1) / 2 walks the source texel for texel.
in vec2 position;
out vec4 fragColor;

#define DENOISE_ROWS 1
#include "common/denoise_filter.glsl"

void main() {
  vec2 p = (position + 1.0) / 2.0;
  texel = ivec2(p * vec2(textureSize(sourceTexture, 0)));
  vec3 colour, unused;
  denoiseRows(colour, unused);
  fragColor = vec4(colour, 1.0);
}
