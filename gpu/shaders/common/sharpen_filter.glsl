// The sharpen filter, for the programs "sharpen" (one pass) and the renderer's two passes
// "sharpen.rows" and "sharpen.columns". The unsharp mask of the source:
//     c (1 + sharpeningAmount) - b sharpeningAmount,
// unclamped (the target is half float and may leave 0 to 1 near edges), where c is the texel
// itself and b the 5 x 5 Gaussian of sigma 7 (nearly a box) around it: texel (x + i, y + j)
// weighs k(i) k(j) / Z² with k(d) = exp(-d² / 98) for d from -2 to 2 (the normal density's
// constant factor cancels) and Z = k(-2) + ... + k(2). Texels beyond an edge are the edge's
// own, as the textures' clamped wrap mode gives them. The kernel is separable: b is the
// column sum of the row sums, each with the weights k / Z. Texels are fetched exactly.
in vec2 position;

uniform float sharpeningAmount;  // 0 to 3, not enforced

// k(d) / Z for d = -2 to 2.
const float kSharpenWeights[5] = float[5](0.195931214, 0.202021857, 0.204093858, 0.202021857, 0.195931214);

// The fragment's texel of `tex`: every program here is drawn over a full-screen quad onto a
// target of the source's size, so p = (position + 1) / 2 walks the source texel for texel.
ivec2 fragmentTexel(sampler2D tex) {
  vec2 p = (position + 1.0) / 2.0;
  return ivec2(p * vec2(textureSize(tex, 0)));
}

// The weighted sum of the five texels of row at.y around column at.x, the columns clamped to
// 0 to lastColumn.
vec3 blurAlongRow(sampler2D tex, ivec2 at, int lastColumn) {
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 5; ++i) {
    sum += kSharpenWeights[i] * texelFetch(tex, ivec2(clamp(at.x + i - 2, 0, lastColumn), at.y), 0).rgb;
  }
  return sum;
}

// The weighted sum of the five texels of column at.x around row at.y, the rows clamped to 0 to
// lastRow.
vec3 blurAlongColumn(sampler2D tex, ivec2 at, int lastRow) {
  vec3 sum = vec3(0.0);
  for (int j = 0; j < 5; ++j) {
    sum += kSharpenWeights[j] * texelFetch(tex, ivec2(at.x, clamp(at.y + j - 2, 0, lastRow)), 0).rgb;
  }
  return sum;
}

vec3 unsharpMask(vec3 c, vec3 blur) {
  return c * (1.0 + sharpeningAmount) - blur * sharpeningAmount;
}
