// The denoise filter, for the programs "denoise" (one output row per fragment) and
// "denoise.rows" (two vertically adjacent rows per fragment, which share their texel fetches).
// The including program defines DENOISE_ROWS (1 or 2) first and sets `texel`, the texel of
// its first row, before calling denoiseRows.
//
// Edge-preserving denoise of the renderer's input. The filter: over a disc of radius 21 texels
// (for dx from -21 to 21, dy from -sqrt(441 - dx²) in steps of 1 up to sqrt(441 - dx²): 1397
// taps, the centre among them), the weighted mean of the samples s at (dx, dy), each read
// with linear filtering, with weights exp(-(dx² + dy²) / (2 sigma²)) exp(-|s - c|² / (2 t²)),
// sigma = 3, c the centre texel, t = denoisingThreshold (colours as RGB vectors).
//
// Computed here at a fraction of the definition's cost, every tap read as the definition has
// it and the taps left out worth less than half a half-float step of the result:
// - Within one column dx every dy has the same fractional part, and x falls on texel centres,
//   so each sample mixes two vertically adjacent texels. The texels are fetched exactly
//   (texelFetch, clamped at the edges as the texture's wrap mode would) and each once, sliding
//   down the column; the columns dx and -dx, whose taps share their rows, side by side; and
//   with DENOISE_ROWS 2, the rows y and y + 1, whose samples of a column are the same texels
//   one further down.
// - One exp2 per tap: the two exponents add, and the constant factors of the two Gaussians
//   cancel in the weighted mean.
// - Taps whose total possible contribution is below half a half-float step are left out (see
//   below), so small thresholds read far fewer taps than large ones.
// - Samples with a non-finite component (NaN, an infinity) have weight 0, and a non-finite
//   centre gives 0. The first try reads the texels as they are; a non-finite sample then makes
//   the result non-finite, and only such fragments are computed again with every texel checked.
//
// Leaving taps out. Let o be the mean over the taps read so far, z the sum of their weights
// (at least 1: the centre's weight is 1) and T the sum of the spatial weights of the taps not
// read. Each tap left out moves the result by w (o - s) / z_full, where |w (s - c)| is at most
// its spatial weight times t / sqrt(e) (the largest value of u exp(-u² / (2 t²))), |w (o - c)|
// at most its spatial weight times |o - c|, and z_full >= z. So in each channel the full
// result lies within
//     T (|o - c| + 0.6066 t) / z
// of o. The disc grows until that is at most 2^-12 |o| (half a half-float step at o; 2^-25,
// half the smallest step, near 0). The first disc is the smallest whose T meets the bound for
// o = c and z = 1; most fragments stop there. The rows of a fragment share their discs, and a
// disc is large enough when it is for every row.
uniform sampler2D sourceTexture;
uniform float denoisingThreshold;  // colour-difference scale, 0 to 0.1; at or below 1e-12 the filter is off

// kTail[R]: the sum of exp(-(dx² + dy²) / 18) over the taps with dx² + dy² > R² - 0.01, the
// taps outside the disc of radius R (the 0.01 covers rounding at the disc's edge), rounded up.
// All taps lie within radius 21. tests/gpu/denoise_gl_test.cpp computes them again.
const float kTail[22] = float[22](56.549, 55.549, 48.186, 36.362, 25.471, 15.524, 8.8073, 4.0602, 1.7981, 0.73795,
                                  0.24871, 0.075245, 0.023072, 0.0057872, 0.0013112, 0.00025457, 0.000046168,
                                  0.0000071050, 0.0000011066, 1.4518e-7, 1.6770e-8, 0.0);
const int kRadius = 21;                   // round(7 sigma)
const float kRadiusF = 21.0;
const float kRadiusSquared = 441.0;
const float kInverseSqrtE = 0.6066;       // 1 / sqrt(e), rounded up
const float kHalfStep = 2.44e-4;          // just below 2^-12: half a half-float step, relative
const float kSmallestHalfStep = 2.98e-8;  // just below 2^-25: half the step of half floats below 2^-14
// A checked non-finite texel: the squared difference of its samples overflows, their weights
// become 0 (or exp2's smallest result, which leaves less than 1e-18 of them in the sums).
const float kMissing = 1e20;
const float LOG2E = 1.4426950408889634;

// Whether no component is NaN or infinite. Tested on the exponent bits, which no floating-point
// folding of the compiler can remove.
bool allFinite(vec3 v) {
  return all(notEqual(floatBitsToUint(v) & uvec3(0x7F800000u), uvec3(0x7F800000u)));
}

ivec2 textureExtent;
ivec2 texel;          // the first row's texel; the second row's is texel + (0, 1)
float spatialScale;   // exp2 exponent per texel² of distance: -log2(e) / (2 sigma²)
float rangeScale;     // exp2 exponent per unit² of colour difference: -log2(e) / (2 t²)
// Per row: the centre (0 when not finite: the row then gives 0), whether it is finite, and
// the sums of the weights and of the weighted samples. Plain variables rather than arrays:
// the compiler keeps them in registers.
vec3 centre0;
bool usable0;
float weightSum0;
vec3 weightedSum0;
#if DENOISE_ROWS == 2
vec3 centre1;
bool usable1;
float weightSum1;
vec3 weightedSum1;
#endif

vec3 fetchTexel(int x, int y, bool checked) {
  vec3 v = texelFetch(sourceTexture, ivec2(x, clamp(y, 0, textureExtent.y - 1)), 0).rgb;
  if (checked && !allFinite(v)) v = vec3(kMissing);
  return v;
}

// Adds the tap whose sample is s and whose spatial exponent is `spatial` to the first row,
// and to the second.
void addTap0(vec3 s, float spatial) {
  vec3 d = s - centre0;
  float w = exp2(spatial + rangeScale * dot(d, d));
  weightSum0 += w;
  weightedSum0 += w * s;
}
#if DENOISE_ROWS == 2
void addTap1(vec3 s, float spatial) {
  vec3 d = s - centre1;
  float w = exp2(spatial + rangeScale * dot(d, d));
  weightSum1 += w;
  weightedSum1 += w * s;
}
#endif

// The range [first, last] of k whose tap dy = -pt + k of column dx lies within radius R;
// empty (first > last) when the column lies outside. Every caller computes q the same way, so
// consecutive discs split the taps without gap or overlap.
ivec2 tapsWithin(float dx, float pt, int R) {
  float q2 = float(R * R) - dx * dx;
  if (q2 < 0.0) return ivec2(1, 0);
  float q = sqrt(q2);
  return ivec2(max(int(ceil(pt - q)), 0), min(int(floor(pt + q)), int(floor(2.0 * pt))));
}

// The taps of column dx with inner < r <= outer: up to two runs of k, (x, y) and (z, w), above
// the disc of radius inner and below it.
ivec4 runsBetween(float dx, float pt, int inner, int outer) {
  ivec2 ring = tapsWithin(dx, pt, outer);
  ivec2 hole = inner >= 0 ? tapsWithin(dx, pt, inner) : ivec2(1, 0);
  if (hole.x > hole.y) return ivec4(ring, 1, 0);
  return ivec4(ring.x, hole.x - 1, hole.y + 1, ring.y);
}

// Adds the taps with inner < r <= outer (inner -1: from the centre on) to every row. Column 0
// lies on texel centres; the columns dx and -dx share their taps' rows and are walked together.
// The second row's sample at k is the first row's at k + 1: the walks slide one texel further.
void addRing(int inner, int outer, bool checked) {
  ivec4 runs = runsBetween(0.0, kRadiusF, inner, outer);
  for (int run = 0; run < 2; ++run) {
    ivec2 range = run == 0 ? runs.xy : runs.zw;
    if (range.x > range.y) continue;
    int y0 = texel.y - kRadius;
    vec3 upper = fetchTexel(texel.x, y0 + range.x, checked);
    for (int k = range.x; k <= range.y; ++k) {
      float dy = float(k) - kRadiusF;
      float spatial = spatialScale * dy * dy;
      addTap0(upper, spatial);
#if DENOISE_ROWS == 2
      vec3 lower = fetchTexel(texel.x, y0 + k + 1, checked);
      addTap1(lower, spatial);
      upper = lower;
#else
      if (k < range.y) upper = fetchTexel(texel.x, y0 + k + 1, checked);
#endif
    }
  }
  for (int dx = 1; dx <= outer; ++dx) {
    float fdx = float(dx);
    float pt = sqrt(kRadiusSquared - fdx * fdx);
    float top = -pt;
    float fraction = top - floor(top);
    int right = min(texel.x + dx, textureExtent.x - 1);
    int left = max(texel.x - dx, 0);
    int y0 = texel.y + int(floor(top));  // the texel row above the first row's first sample
    float columnExponent = spatialScale * fdx * fdx;
    runs = runsBetween(fdx, pt, inner, outer);
    for (int run = 0; run < 2; ++run) {
      ivec2 range = run == 0 ? runs.xy : runs.zw;
      if (range.x > range.y) continue;
      vec3 upperRight = fetchTexel(right, y0 + range.x, checked);
      vec3 upperLeft = fetchTexel(left, y0 + range.x, checked);
#if DENOISE_ROWS == 2
      vec3 middleRight = fetchTexel(right, y0 + range.x + 1, checked);
      vec3 middleLeft = fetchTexel(left, y0 + range.x + 1, checked);
#endif
      for (int k = range.x; k <= range.y; ++k) {
        float dy = top + float(k);
        float spatial = columnExponent + spatialScale * dy * dy;
#if DENOISE_ROWS == 2
        vec3 lowerRight = fetchTexel(right, y0 + k + 2, checked);
        vec3 lowerLeft = fetchTexel(left, y0 + k + 2, checked);
        addTap0(mix(upperRight, middleRight, fraction), spatial);
        addTap0(mix(upperLeft, middleLeft, fraction), spatial);
        addTap1(mix(middleRight, lowerRight, fraction), spatial);
        addTap1(mix(middleLeft, lowerLeft, fraction), spatial);
        upperRight = middleRight;
        upperLeft = middleLeft;
        middleRight = lowerRight;
        middleLeft = lowerLeft;
#else
        vec3 lowerRight = fetchTexel(right, y0 + k + 1, checked);
        vec3 lowerLeft = fetchTexel(left, y0 + k + 1, checked);
        addTap0(mix(upperRight, lowerRight, fraction), spatial);
        addTap0(mix(upperLeft, lowerLeft, fraction), spatial);
        upperRight = lowerRight;
        upperLeft = lowerLeft;
#endif
      }
    }
  }
}

// The smallest radius from `from` on whose tail is at most `tail`.
int radiusForTail(float tail, int from) {
  for (int R = from; R < kRadius; ++R) {
    if (kTail[R] <= tail) return R;
  }
  return kRadius;
}

// The largest tail the bound allows a row whose mean so far is o, with weight sum z; no limit
// for a row that is not filtered.
float allowedTail(bool usable, vec3 o, vec3 centre, float z, float threshold) {
  if (!usable) return 1e30;
  vec3 allowed = max(abs(o) * kHalfStep, vec3(kSmallestHalfStep));
  vec3 tails = allowed * z / (abs(o - centre) + kInverseSqrtE * threshold);
  return min(min(tails.r, tails.g), tails.b);
}

// Filters the usable rows into result0 (and result1); false when a sample was not finite
// (found only when not `checked`).
bool filterRows(float threshold, bool checked, out vec3 result0, out vec3 result1) {
  weightSum0 = 0.0;
  weightedSum0 = vec3(0.0);
  float tail = allowedTail(usable0, centre0, centre0, 1.0, threshold);
#if DENOISE_ROWS == 2
  weightSum1 = 0.0;
  weightedSum1 = vec3(0.0);
  tail = min(tail, allowedTail(usable1, centre1, centre1, 1.0, threshold));
#endif
  result1 = vec3(0.0);
  int inner = -1;
  int R = radiusForTail(tail, 0);
  while (true) {
    addRing(inner, R, checked);
    result0 = weightedSum0 / weightSum0;
    if (usable0 && !allFinite(result0)) return false;
    tail = allowedTail(usable0, result0, centre0, weightSum0, threshold);
#if DENOISE_ROWS == 2
    result1 = weightedSum1 / weightSum1;
    if (usable1 && !allFinite(result1)) return false;
    tail = min(tail, allowedTail(usable1, result1, centre1, weightSum1, threshold));
#endif
    if (R == kRadius || kTail[R] <= tail) return true;
    inner = R;
    R = radiusForTail(tail, R + 1);
  }
}

// The denoised colours of the fragment's rows (result1 only with DENOISE_ROWS 2), from
// `texel` on. With the threshold at or below 1e-12 the centres are copied as they are.
void denoiseRows(out vec3 result0, out vec3 result1) {
  textureExtent = textureSize(sourceTexture, 0);
  centre0 = texelFetch(sourceTexture, texel, 0).rgb;
  usable0 = allFinite(centre0);
  bool anyUsable = usable0;
  result1 = vec3(0.0);
#if DENOISE_ROWS == 2
  centre1 = texelFetch(sourceTexture, ivec2(texel.x, min(texel.y + 1, textureExtent.y - 1)), 0).rgb;
  usable1 = allFinite(centre1);
  anyUsable = anyUsable || usable1;
  result1 = centre1;
#endif
  result0 = centre0;
  float threshold = denoisingThreshold;
  // Below about 1e-19, 0.5 / threshold² would overflow; NaN counts as off too.
  if (!(threshold > 1e-12)) return;
  if (!usable0) centre0 = vec3(0.0);  // keeps the row's sums finite; it gives 0
#if DENOISE_ROWS == 2
  if (!usable1) centre1 = vec3(0.0);
#endif
  if (anyUsable) {
    spatialScale = -LOG2E * 0.5 / 9.0;
    rangeScale = -LOG2E * 0.5 / (threshold * threshold);
    if (!filterRows(threshold, false, result0, result1)) filterRows(threshold, true, result0, result1);
  }
  if (!usable0) result0 = vec3(0.0);
#if DENOISE_ROWS == 2
  if (!usable1) result1 = vec3(0.0);
#endif
}
