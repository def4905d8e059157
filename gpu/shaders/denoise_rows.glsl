#include "common/extensions.glsl"
#include "common/precision.glsl"

// The renderer's denoise pass, two vertically adjacent output texels per fragment: see
// common/denoise_filter.glsl. Drawn over a target of the source's width and half its height
// (rounded up) with two colour attachments: fragment row j writes source row 2j to the first
// and row 2j + 1 to the second ("denoise.interleave" puts them together). Below the last row
// of a source of odd height the second output repeats it.
layout(location = 0) out vec4 fragColor;  // row 2j
layout(location = 1) out vec4 oddRow;  // row 2j + 1

#define DENOISE_ROWS 2
#include "common/denoise_filter.glsl"

void main() {
  texel = ivec2(int(gl_FragCoord.x), 2 * int(gl_FragCoord.y));
  vec3 even, odd;
  denoiseRows(even, odd);
  fragColor = vec4(even, 1.0);
  oddRow = vec4(odd, 1.0);
}
