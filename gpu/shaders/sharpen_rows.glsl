#include "common/extensions.glsl"
#include "common/precision.glsl"

// The renderer's sharpen pass, first half: each texel's row sum of common/sharpen_filter.glsl,
// into a 32-bit float target (a half-float one would round the sums by more than the filter's
// precision) drawn over the source's size, which may be the corner of a larger texture.
// "sharpen.columns" finishes the mask.
out vec4 fragColor;

uniform sampler2D sourceTexture;

#include "common/sharpen_filter.glsl"

void main() {
  int lastColumn = textureSize(sourceTexture, 0).x - 1;
  fragColor = vec4(blurAlongRow(sourceTexture, fragmentTexel(sourceTexture), lastColumn), 1.0);
}
