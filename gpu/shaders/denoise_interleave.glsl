#include "common/extensions.glsl"
#include "common/precision.glsl"

// Puts the two outputs of "denoise.rows" together: row y of the target is row y / 2 of
// `evenRows` when y is even, of `oddRows` when it is odd. Drawn over the source's full size;
// texels are copied exactly.
out vec4 fragColor;

uniform sampler2D evenRows;
uniform sampler2D oddRows;

void main() {
  ivec2 at = ivec2(gl_FragCoord.xy);
  ivec2 pair = ivec2(at.x, at.y / 2);
  fragColor = (at.y & 1) == 0 ? texelFetch(evenRows, pair, 0) : texelFetch(oddRows, pair, 0);
}
