/*
 * Converts colours between RGB spaces, XYZ, xyY and L*a*b*, builds the matrices for such
 * conversions, and applies transfer curves or matrices to whole images. An encoded RGB colour is
 * first made linear, then multiplied by a 3x3 matrix to reach XYZ; the way back runs the matrix
 * first and the curve last. The fast integer forms and the integer images read lookup tables
 * shared by the process, each filled on first use under one mutex and announced by its own atomic
 * flag. The matrix helpers at the end finish their arithmetic before writing, so callers may pass
 * the same array as input and output.
 */
#include "core/color.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace halidor {

// The encoding exponent, reciprocal of the 2.4 in sRGBToLinear; the two must stay reciprocal for a
// round trip to return its input. The encoding tables keep the value that was in force when they
// were filled.
double sRGBPower = 1.0 / 2.4;

// Holds linear light as doubles from 0 to 1, so the XYZ conversions that read it lose nothing to
// integer rounding, unlike the integer tables below.
double _sRGB8ToLinearCache[256];
std::atomic<bool> _srgb8ToLinearCacheReady{false};
// The entries are 16 bits wide but stay within 0 to 255, which is why readers can narrow them to a
// byte.
uint16_t _sRGBToLinearCache8bit[256];
std::atomic<bool> _sRGBToLinearCache8bitReady{false};
uint8_t _linearToSRGBCache8Bit[256];
std::atomic<bool> _linearToSRGBCache8BitReady{false};
uint16_t _sRGBToLinearCache16bit[65536];
std::atomic<bool> _sRGBToLinearCache16bitReady{false};
uint16_t _linearToSRGBCache16bit[65536];
std::atomic<bool> _linearToSRGBCache16bitReady{false};

namespace {

// CIE L*a*b* constants: epsilon = 216/24389, kappa = 24389/27, and the cube root of epsilon
// (6/29) as the f-space threshold.
constexpr double kLabEpsilon = 0.008856451679035631;
constexpr double kLabKappa = 903.2962962962963;
constexpr double kLabFThreshold = 0.20689655172413796;

constexpr char kDepthRequirement[] = "mat.depth() == CV_32F || mat.depth() == CV_8U || mat.depth() == CV_16U";

// One lock for all five tables: each is built once per process, so contention is irrelevant.
std::mutex& _tableMutex() {
  // A function-local static is initialised on the first call, and C++ makes that initialisation
  // thread-safe, so the mutex exists even for a caller that runs during static initialisation.
  static std::mutex mutex;
  return mutex;
}

// Fills `table` with fill(i) for i ascending, then publishes `ready`. The flag is checked again
// under the lock so that concurrent first users build the table exactly once.
template <typename T, typename Fill>
void _buildTable(T* table, int entries, std::atomic<bool>& ready, Fill fill) {
  // Acquire pairs with the release store below: a thread that sees true also sees every filled
  // entry.
  if (ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(_tableMutex());
  if (ready.load(std::memory_order_relaxed)) return;
  // Runs with the shared, non-recursive mutex held, so fill must not trigger the building of
  // another table; that would deadlock.
  for (int i = 0; i < entries; ++i) table[i] = fill(i);
  ready.store(true, std::memory_order_release);
}

// Keeps the per-pixel path to one atomic load once the table exists. Threads that both see false
// may both call build, which sorts that out under the lock.
inline void _ensure(std::atomic<bool>& ready, void (*build)()) {
  if (!ready.load(std::memory_order_acquire)) build();
}

// The branches meet at epsilon: kappa times epsilon is 8, and (8 + 16) / 116 is 0.2069, the cube
// root of epsilon and the value of kLabFThreshold. Changing one constant alone would open a step
// in the curve.
double _labF(double t) { return t > kLabEpsilon ? std::cbrt(t) : (kLabKappa * t + 16.0) / 116.0; }

double _labFInverse(double f) { return f > kLabFThreshold ? f * f * f : (116.0 * f - 16.0) / kLabKappa; }

// Negative components, which a matrix yields for colours outside the target gamut, become 0 in
// linearToSRGB. Components above 1 stay above 1.
void _encodeEach(double* v) {
  for (int i = 0; i < 3; ++i) v[i] = linearToSRGB(v[i]);
}

}  // namespace

// ---- Lookup tables ---------------------------------------------------------------------------

void _build_SRGB8ToLinearCache() {
  _buildTable(_sRGB8ToLinearCache, 256, _srgb8ToLinearCacheReady, [](int i) { return sRGBToLinear(i / 255.0); });
}

void _build_sRGBToLinearCache8bit() {
  // The cast truncates, so dark codes merge: 12 gives 0.94 and is stored as 0, while 13 gives 1.03
  // and is stored as 1.
  _buildTable(_sRGBToLinearCache8bit, 256, _sRGBToLinearCache8bitReady,
              [](int i) { return static_cast<uint16_t>(sRGBToLinear(i / 255.0) * 255.0); });
}

void _build_linearToSRGBCache8Bit() {
  // Truncates as well, so the two 8-bit tables are not exact inverses: 128 decodes to 55, and 55
  // encodes to 127.95, stored as 127.
  _buildTable(_linearToSRGBCache8Bit, 256, _linearToSRGBCache8BitReady,
              [](int i) { return static_cast<uint8_t>(linearToSRGB(i / 255.0) * 255.0); });
}

void _build_sRGBToLinearCache16bit() {
  // Dividing by 65535 rather than 65536 makes the last index exactly 1.0, so full white maps to
  // full white.
  _buildTable(_sRGBToLinearCache16bit, 65536, _sRGBToLinearCache16bitReady,
              [](int i) { return static_cast<uint16_t>(sRGBToLinear(i / 65535.0) * 65535.0); });
}

void _build_linearToSRGBCache16Bit() {
  _buildTable(_linearToSRGBCache16bit, 65536, _linearToSRGBCache16bitReady,
              [](int i) { return static_cast<uint16_t>(linearToSRGB(i / 65535.0) * 65535.0); });
}

// ---- Chromaticity, XYZ and L*a*b* ------------------------------------------------------------

void xyYToXYZ(double x, double y, double Y, double* out) {
  // A zero y would divide by zero. The result is black, even when Y is not zero.
  if (y == 0.0) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  // For x 0.3127, y 0.3290 and Y 1 this gives X 0.9505 and Z 1.0891.
  out[0] = x * Y / y;
  out[1] = Y;
  out[2] = (1.0 - x - y) * Y / y;
}

void xyToXYZ(const double* xy, double* out) {
  const double x = xy[0], y = xy[1];
  out[0] = x / y;
  // Luminance is fixed at 1, as suits a white point given by its chromaticity alone; y must not be
  // zero.
  out[1] = 1.0;
  out[2] = (1.0 - x - y) / y;
}

cv::Vec3d xyzToXyY(cv::Vec3d xyz) {
  // Black has no chromaticity, so it returns zeros instead of dividing by a zero sum.
  if (xyz[1] == 0.0) return {0.0, 0.0, 0.0};
  const double sum = xyz[0] + xyz[1] + xyz[2];
  return {xyz[0] / sum, xyz[1] / sum, xyz[1]};
}

void xyzToXy(const double* xyz, double* out) {
  if (xyz[1] == 0.0) {
    out[0] = out[1] = 0.0;
    return;
  }
  const double sum = xyz[0] + xyz[1] + xyz[2];
  // Both quotients are taken before out is written, so out may be the same array as xyz.
  const double x = xyz[0] / sum, y = xyz[1] / sum;
  out[0] = x;
  out[1] = y;
}

void xyzToLabD50(const double* xyz, double* lab) { xyzToLab(xyz, ILLUMINANT_D50_XYZ, lab); }

void xyzToLab(const double* xyz, const double* whiteXYZ, double* lab) {
  // Each component is taken relative to the white. The white itself gives three ratios of 1, hence
  // L 100 with a and b 0.
  const double fx = _labF(xyz[0] / whiteXYZ[0]);
  const double fy = _labF(xyz[1] / whiteXYZ[1]);
  const double fz = _labF(xyz[2] / whiteXYZ[2]);
  lab[0] = 116.0 * fy - 16.0;
  lab[1] = 500.0 * (fx - fy);
  lab[2] = 200.0 * (fy - fz);
}

void labToXYZD50(const double* lab, double* xyz) { labToXYZ(lab, ILLUMINANT_D50_XYZ, xyz); }

void labToXYZ(const double* lab, const double* whiteXYZ, double* xyz) {
  const double L = lab[0];
  const double fy = (L + 16.0) / 116.0;
  const double fx = fy + lab[1] / 500.0;
  const double fz = fy - lab[2] / 200.0;
  const double xr = _labFInverse(fx);
  // L of 8 is where the curve changes branch, the same point as kLabFThreshold for fy, so this
  // test on L agrees with the one in _labFInverse.
  const double yr = L > 8.0 ? fy * fy * fy : L / kLabKappa;
  const double zr = _labFInverse(fz);
  xyz[0] = xr * whiteXYZ[0];
  xyz[1] = yr * whiteXYZ[1];
  xyz[2] = zr * whiteXYZ[2];
}

// ---- sRGB transfer curve ---------------------------------------------------------------------

double linearToSRGB(double v) {
  // Clamps below but not above: -0.1 becomes 0, whereas an input over 1 gives an output over 1.
  // Middle grey 0.18 encodes to about 0.461.
  if (v <= 0.0) return 0.0;
  if (v <= 0.0031308) return 12.92 * v;
  return 1.055 * std::pow(v, sRGBPower) - 0.055;
}

double sRGBToLinear(double v) {
  // The threshold is the encoded form of the other function's limit, 12.92 * 0.0031308 = 0.04045.
  // Negative input takes this linear branch and keeps its sign, unlike in linearToSRGB.
  if (v <= 0.04045) return v / 12.92;
  return std::pow((v + 0.055) / 1.055, 2.4);
}

// ---- Whole conversions -----------------------------------------------------------------------

void xyzToSRGB(const double* xyz, double* rgb) {
  // The matrix yields linear light, so the curve has to follow it; in the other order the result
  // would be wrong for every colour that the curve changes.
  multiplyMatrix9x3(xyzToSRGBMatrix, xyz, rgb);
  _encodeEach(rgb);
}

cv::Vec3d xyzTosRGB(cv::Vec3d xyz) {
  cv::Vec3d rgb;
  xyzToSRGB(xyz.val, rgb.val);
  return rgb;
}

void sRGBToXYZ(const double* rgb, double* xyz) {
  const double linear[3] = {sRGBToLinear(rgb[0]), sRGBToLinear(rgb[1]), sRGBToLinear(rgb[2])};
  multiplyMatrix9x3(sRGBToXYZMatrix, linear, xyz);
}

cv::Vec3d sRGBToXYZ(cv::Vec3d rgb) {
  cv::Vec3d xyz;
  sRGBToXYZ(rgb.val, xyz.val);
  return xyz;
}

void displayP3ToXYZ(const double* rgb, double* xyz) {
  // Display P3 uses the same transfer curve as sRGB; the difference lies in the primaries, and so
  // in the matrix.
  const double linear[3] = {sRGBToLinear(rgb[0]), sRGBToLinear(rgb[1]), sRGBToLinear(rgb[2])};
  multiplyMatrix9x3(displayP3ToXYZMatrix, linear, xyz);
}

void xyzToDisplayP3(const double* xyz, double* rgb) {
  multiplyMatrix9x3(xyzToDisplayP3Matrix, xyz, rgb);
  _encodeEach(rgb);
}

// Swaps the outer channels to the RGB order that the matrix expects; xyzToBGR swaps them back.
cv::Vec3d bgrToXYZ(cv::Vec3d bgr) { return sRGBToXYZ(cv::Vec3d(bgr[2], bgr[1], bgr[0])); }

cv::Vec3d xyzToBGR(cv::Vec3d xyz) {
  const cv::Vec3d rgb = xyzTosRGB(xyz);
  return {rgb[2], rgb[1], rgb[0]};
}

cv::Vec3d linearRGBToXYZ(cv::Vec3d rgb) { return _matrixMultiply(rgb, sRGBToXYZMatrix); }

void linearRGBToXYZ(const double* rgb, double* xyz) { multiplyMatrix9x3(sRGBToXYZMatrix, rgb, xyz); }

// No curve and no clamp, so a colour outside the sRGB gamut keeps its negative components and can
// return through linearRGBToXYZ.
cv::Vec3d xyzToLinearRGB(cv::Vec3d xyz) { return _matrixMultiply(xyz, xyzToSRGBMatrix); }

cv::Vec3d linearProPhotoRGBToXYZ(cv::Vec3d rgb) { return _matrixMultiply(rgb, proPhotoRGBToXYZMatrix); }

cv::Vec3d xyzToLinearProPhotoRGB(cv::Vec3d xyz) { return _matrixMultiply(xyz, xyzToProPhotoRGBMatrix); }

cv::Vec3d _matrixMultiply(cv::Vec3d v, const double m[3][3]) {
  cv::Vec3d out;
  multiplyMatrix9x3(m, v.val, out.val);
  return out;
}

// ---- Fast 8- and 16-bit forms ----------------------------------------------------------------

void sRGB8ToXYZFast(const unsigned char* rgb, double* xyz) {
  _ensure(_srgb8ToLinearCacheReady, _build_SRGB8ToLinearCache);
  const double linear[3] = {_sRGB8ToLinearCache[rgb[0]], _sRGB8ToLinearCache[rgb[1]], _sRGB8ToLinearCache[rgb[2]]};
  multiplyMatrix9x3(sRGBToXYZMatrix, linear, xyz);
}

void sBGR8ToXYZFast(const unsigned char* bgr, double* xyz) {
  _ensure(_srgb8ToLinearCacheReady, _build_SRGB8ToLinearCache);
  // Indices run 2, 1, 0 because the bytes arrive as blue, green, red while the matrix takes red
  // first.
  const double linear[3] = {_sRGB8ToLinearCache[bgr[2]], _sRGB8ToLinearCache[bgr[1]], _sRGB8ToLinearCache[bgr[0]]};
  multiplyMatrix9x3(sRGBToXYZMatrix, linear, xyz);
}

void p3BGR8ToXYZFast(const unsigned char* bgr, double* xyz) {
  _ensure(_srgb8ToLinearCacheReady, _build_SRGB8ToLinearCache);
  const double linear[3] = {_sRGB8ToLinearCache[bgr[2]], _sRGB8ToLinearCache[bgr[1]], _sRGB8ToLinearCache[bgr[0]]};
  multiplyMatrix9x3(displayP3ToXYZMatrix, linear, xyz);
}

unsigned char removeSRGBCurveFast8(const unsigned char& v) {
  _ensure(_sRGBToLinearCache8bitReady, _build_sRGBToLinearCache8bit);
  return static_cast<unsigned char>(_sRGBToLinearCache8bit[v]);
}

unsigned char applySRGBCurveFast8(const unsigned char& v) {
  _ensure(_linearToSRGBCache8BitReady, _build_linearToSRGBCache8Bit);
  return _linearToSRGBCache8Bit[v];
}

unsigned short removeSRGBCurveFast16(const unsigned short& v) {
  _ensure(_sRGBToLinearCache16bitReady, _build_sRGBToLinearCache16bit);
  return _sRGBToLinearCache16bit[v];
}

unsigned short applySRGBCurveFast16(const unsigned short& v) {
  _ensure(_linearToSRGBCache16bitReady, _build_linearToSRGBCache16Bit);
  return _linearToSRGBCache16bit[v];
}

// ---- Chromatic adaptation and primaries ------------------------------------------------------

void getXYZAdaptationMatrix(const double* srcWhiteXYZ, const double* dstWhiteXYZ, const double cone[3][3],
                            double out[3][3]) {
  // Normalising both whites by the source Y leaves the result unchanged but keeps the cone
  // responses near 1.
  const double scale = srcWhiteXYZ[1];
  const double src[3] = {srcWhiteXYZ[0] / scale, srcWhiteXYZ[1] / scale, srcWhiteXYZ[2] / scale};
  const double dst[3] = {dstWhiteXYZ[0] / scale, dstWhiteXYZ[1] / scale, dstWhiteXYZ[2] / scale};
  double coneSrc[3], coneDst[3];
  multiplyMatrix9x3(cone, src, coneSrc);
  multiplyMatrix9x3(cone, dst, coneDst);

  // The diagonal scales each cone response by destination over source, so the finished matrix
  // carries the source white exactly to the destination white. Equal whites give ratios of 1 and,
  // after the inverse, the identity.
  double scaled[3][3];  // diag(coneDst / coneSrc) * cone
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) scaled[i][j] = coneDst[i] / coneSrc[i] * cone[i][j];
  double coneInverse[3][3];
  invertMatrix9(cone, coneInverse);
  // Read from right to left for a column vector: into cone space, scaled there, then back to XYZ.
  multiplyMatrix9x9(coneInverse, scaled, out);
}

void getBradfordAdaptationMatrix(const double* srcWhiteXYZ, const double* dstWhiteXYZ, double out[3][3]) {
  getXYZAdaptationMatrix(srcWhiteXYZ, dstWhiteXYZ, xyzToBradford, out);
}

void getBradfordAdaptationMatrixFromXy(const double* srcXy, const double* dstXy, double out[3][3]) {
  double src[3], dst[3];
  // Both whites get Y = 1, so the adaptation changes chromaticity without changing the luminance
  // of white.
  xyToXYZ(srcXy, src);
  xyToXYZ(dstXy, dst);
  getBradfordAdaptationMatrix(src, dst, out);
}

void buildRGBToXYZMatrix(double xr, double yr, double xg, double yg, double xb, double yb, const double* whiteXYZ,
                         double out[3][3]) {
  // Rows first (one primary per row), then transposed in place so that the columns are the
  // primaries' (x, y, 1 - x - y).
  double p[3][3] = {{xr, yr, 1.0 - xr - yr}, {xg, yg, 1.0 - xg - yg}, {xb, yb, 1.0 - xb - yb}};
  // Transposing in place works because _transpose fills a temporary array before it writes its
  // output.
  transposeMatrix9(p, p);
  double inverse[3][3], s[3];
  invertMatrix9(p, inverse);
  // Solves for the amount of each primary that together add up to the white. Scaling the columns
  // by these amounts makes RGB (1, 1, 1) map to whiteXYZ.
  multiplyMatrix9x3(inverse, whiteXYZ, s);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = p[i][j] * s[j];
}

// ---- Images ----------------------------------------------------------------------------------

namespace {

// Replaces every element of the single-channel view `flat` by its table entry. The table must be
// ready before this is called: the parallel workers only read it.
template <typename T, typename Cell>
void _mapThroughTable(cv::Mat& flat, const Cell* table) {
  // The element is itself the index, with no bounds check: T must be unsigned and the table must
  // cover its whole range, 256 entries for uchar and 65536 for ushort.
  flat.forEach<T>([table](T& value, const int*) { value = static_cast<T>(table[value]); });
}

void _convertMat(cv::Mat& mat, bool encode) {
  const int depth = mat.depth();
  // The depth is tested before emptiness, so an empty image of an unsupported depth still throws.
  if (depth != CV_32F && depth != CV_8U && depth != CV_16U) throw std::runtime_error(kDepthRequirement);
  if (mat.empty()) return;
  // A view, not a copy: one channel, every element of every channel (alpha included).
  cv::Mat flat = mat.reshape(1);
  switch (depth) {
    case CV_8U:
      if (encode) {
        // Must finish before the parallel mapping starts. Calling it for each image is cheap,
        // since it returns at once when the flag is set.
        _build_linearToSRGBCache8Bit();
        _mapThroughTable<uchar>(flat, _linearToSRGBCache8Bit);
      } else {
        _build_sRGBToLinearCache8bit();
        _mapThroughTable<uchar>(flat, _sRGBToLinearCache8bit);
      }
      break;
    case CV_16U:
      if (encode) {
        _build_linearToSRGBCache16Bit();
        _mapThroughTable<ushort>(flat, _linearToSRGBCache16bit);
      } else {
        _build_sRGBToLinearCache16bit();
        _mapThroughTable<ushort>(flat, _sRGBToLinearCache16bit);
      }
      break;
    // Floating-point images are converted directly on a scale where 1.0 is white, without a table
    // and without the truncation of the integer forms.
    default:
      if (encode)
        flat.forEach<float>([](float& v, const int*) { v = static_cast<float>(linearToSRGB(v)); });
      else
        flat.forEach<float>([](float& v, const int*) { v = static_cast<float>(sRGBToLinear(v)); });
      break;
  }
}

}  // namespace

void linearToSRGBMat(cv::Mat& mat) { _convertMat(mat, true); }

void sRGBToLinearMat(cv::Mat& mat) { _convertMat(mat, false); }

void applyColorMatrix(const cv::Mat& src, cv::Mat& dst, const double m[3][3]) {
  // An empty source of another type does not return here but goes on to the checks that the
  // multiplication makes.
  if (src.empty() && src.type() == CV_64FC3) {  // nothing to multiply: an empty result, not an error
    dst = cv::Mat(src.rows, src.cols, CV_64FC3);
    return;
  }
  // Reshaping to a new row count needs continuous data, so a view with gaps between its rows is
  // copied first.
  cv::Mat flat = src.isContinuous() ? src : src.clone();
  // Each pixel becomes one row: an image of 900 x 600 pixels turns into 540000 x 3.
  flat = flat.reshape(1, static_cast<int>(flat.total()));  // N x channels
  // Pixels are rows here, so the product uses the transpose: p * transpose(m) holds the same
  // numbers as m * p for a column p.
  cv::Mat matrix(3, 3, CV_64F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) matrix.at<double>(i, j) = m[i][j];
  // Throws OpenCV's error for any source that is not N x 3 64-bit float; dst is assigned only
  // after the product has succeeded.
  cv::Mat product = flat * matrix.t();
  // Restores three channels and the original row count, from which OpenCV derives the width. The
  // product has its own storage, so dst may be the same Mat as src.
  dst = product.reshape(3, src.rows);
}

cv::Scalar randomColor() {
  double components[3];
  for (int k = 0; k < 3; ++k) {
    double c;
    do {
      // Redrawn while it lies within 20 of the component before it: after 100, a draw of 110 is
      // rejected and 125 is kept. The first and third components are not compared and may be
      // close.
      c = rand() / 2147483647.0 * 255.0;
    } while (k > 0 && std::fabs(c - components[k - 1]) < 20.0);
    components[k] = c;
  }
  return cv::Scalar(components[0], components[1], components[2], 0.0);
}

void print3x3fMatrix(const double m[3][3]) {
  for (int i = 0; i < 3; ++i) printf("%f %f %f\n", m[i][0], m[i][1], m[i][2]);
}

// ---- 3x3 matrix helpers ----------------------------------------------------------------------

void multiplyMatrix9x3(const double m[3][3], const double* v, double* out) {
  // The inputs are copied and the results held in r, so out may be the same array as v; xyzToSRGB
  // and its like pass this freedom on to their callers.
  const double v0 = v[0], v1 = v[1], v2 = v[2];
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v0 + m[i][1] * v1 + m[i][2] * v2;
  out[0] = r[0];
  out[1] = r[1];
  out[2] = r[2];
}

void multiplyMatrix9x9(const double a[3][3], const double b[3][3], double out[3][3]) {
  // Collected in a temporary because each output element needs a full row of a and column of b,
  // which writing straight to an aliased out would destroy.
  double r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
}

void invertMatrix9(const double m[3][3], double out[3][3]) {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], i = m[2][2];
  // Cofactors of the first row, then the determinant expanded along it.
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  // The matrix must be invertible. A determinant of 0 raises no error here; the divisions below
  // then give infinities or NaN.
  const double det = a * A + b * B + c * C;
  // The cofactors stand transposed, so A, B and C from the first row of m fill the first column of
  // the inverse.
  const double r[3][3] = {
      {A / det, -(b * i - c * h) / det, (b * f - c * e) / det},
      {B / det, (a * i - c * g) / det, -(a * f - c * d) / det},
      {C / det, -(a * h - b * g) / det, (a * e - b * d) / det},
  };
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) out[row][col] = r[row][col];
}

namespace {
template <typename T>
void _transpose(const T m[3][3], T out[3][3]) {
  // The temporary keeps a swap from reading an element already overwritten when m and out are the
  // same array.
  T r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[j][i];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
}
}  // namespace

void transposeMatrix9(const double m[3][3], double out[3][3]) { _transpose(m, out); }

void transposeMatrix9(const float m[3][3], float out[3][3]) { _transpose(m, out); }

}  // namespace halidor
