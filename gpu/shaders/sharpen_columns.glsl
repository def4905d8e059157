#include "common/extensions.glsl"
#include "common/precision.glsl"

// The renderer's sharpen pass, second half: the column sum of the row sums of "sharpen.rows"
// (`rowsTexture`, holding them in its corner of the source's size) is the blur, then the unsharp
// mask of common/sharpen_filter.glsl.
out vec4 fragColor;

uniform sampler2D sourceTexture;
uniform sampler2D rowsTexture;

#include "common/sharpen_filter.glsl"

void main() {
  ivec2 at = fragmentTexel(sourceTexture);
  int lastRow = textureSize(sourceTexture, 0).y - 1;
  vec3 blur = blurAlongColumn(rowsTexture, at, lastRow);
  fragColor = vec4(unsharpMask(texelFetch(sourceTexture, at, 0).rgb, blur), 1.0);
}
