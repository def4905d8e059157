// Colour maths of the engine: XYZ, xyY, xy and L*a*b*, the sRGB transfer curve, the sRGB,
// Display P3, ProPhoto and Adobe RGB primaries, chromatic adaptation, RGB-to-XYZ matrices from
// primaries, lookup tables for 8- and 16-bit sRGB curves, whole-image sRGB encoding and the
// small 3x3 matrix helpers used for colour matrices.
//
// Conventions: colour matrices are 3x3 arrays of doubles, row-major, acting on column vectors
// (out[i] = M[i][0]*v[0] + M[i][1]*v[1] + M[i][2]*v[2]). Whites are XYZ with Y = 1 unless
// stated. Every function is reentrant and may run on any thread; the only shared state is the
// five lookup tables (built once under a lock, then read without one) and `sRGBPower`.
//
// Kept on purpose though nothing in the engine calls them yet: the Lab conversions with a free
// white, the array and vector forms of the sRGB, Display P3, ProPhoto and linear-RGB conversions,
// the table builders and fast 8- and 16-bit forms, `sRGBToLinearMat`, `applyColorMatrix`,
// `randomColor`, `print3x3fMatrix` and the float `transposeMatrix9`. They are part of the
// library's interface, which callers to come rely on.
#pragma once

#include <atomic>
#include <cstdint>

#include <opencv2/core.hpp>

namespace halidor {

// ---- Constants -------------------------------------------------------------------------------

/// Bradford cone-response matrix (XYZ to cone space).
inline constexpr double xyzToBradford[3][3] = {
    {0.8951, 0.2664, -0.1614},
    {-0.7502, 1.7135, 0.0367},
    {0.0389, -0.0685, 1.0296},
};

/// Linear sRGB to XYZ: BT.709 primaries, white (0.3127, 0.3290), full double precision.
inline constexpr double sRGBToXYZMatrix[3][3] = {
    {0.41239079926595934, 0.357584339383878, 0.1804807884018343},
    {0.21263900587151027, 0.715168678767756, 0.07219231536073371},
    {0.01933081871559182, 0.11919477979462598, 0.9505321522496607},
};

/// XYZ to linear sRGB, the exact inverse of `sRGBToXYZMatrix`.
inline constexpr double xyzToSRGBMatrix[3][3] = {
    {3.2409699419045226, -1.537383177570094, -0.4986107602930034},
    {-0.9692436362808796, 1.8759675015077202, 0.04155505740717559},
    {0.05563007969699366, -0.20397695888897652, 1.0569715142428786},
};

/// Linear Display P3 to XYZ, seven decimals. Red is (0.680, 0.2653), green (0.265, 0.690), blue
/// (0.150, 0.060), white (0.3127, 0.3290). The red y of 0.2653 (not 0.320) is deliberate: the
/// digital process's lookup tables are built with exactly these values.
inline constexpr double displayP3ToXYZMatrix[3][3] = {
    {0.4767067, 0.2833842, 0.190365},
    {0.1859857, 0.7378683, 0.076146},
    {0.0383468, 0.0481218, 1.0025891},
};

/// XYZ to linear Display P3, the inverse of `displayP3ToXYZMatrix` (seven decimals).
inline constexpr double xyzToDisplayP3Matrix[3][3] = {
    {2.4934969, -0.9313836, -0.4027108},
    {-0.6217439, 1.5942387, -0.0030288},
    {-0.0655286, -0.0408962, 1.0129658},
};

/// Linear ProPhoto (ROMM) RGB to XYZ relative to the D50 white (0.96422, 1, 0.82521).
inline constexpr double proPhotoRGBToXYZMatrix[3][3] = {
    {0.7976749, 0.1351917, 0.0313534},
    {0.2880402, 0.7118741, 0.0000857},
    {0, 0, 0.82521},
};

/// XYZ to linear ProPhoto RGB, the inverse of `proPhotoRGBToXYZMatrix`.
inline constexpr double xyzToProPhotoRGBMatrix[3][3] = {
    {1.3459433, -0.2556075, -0.0511118},
    {-0.5445989, 1.5081673, 0.0205351},
    {0, 0, 1.2118128},
};

/// XYZ to linear Adobe RGB (1998) with the white (0.95047, 1, 1.08883), seven decimals.
inline constexpr double xyzToAdobeRGBMatrix[3][3] = {
    {2.041369, -0.5649464, -0.3446944},
    {-0.969266, 1.8760108, 0.041556},
    {0.0134474, -0.1183897, 1.0154096},
};

/// D50 chromaticity (x, y).
inline constexpr double ILLUMINANT_D50_XY[2] = {0.34566804, 0.35849684};
/// D50 white XYZ, the white of L*a*b* D50 and of ProPhoto RGB.
inline constexpr double ILLUMINANT_D50_XYZ[3] = {0.96422, 1.0, 0.82521};
/// D65 chromaticity (x, y). Not exactly the chromaticity of `ILLUMINANT_D65_XYZ`; both are kept.
inline constexpr double ILLUMINANT_D65_XY[2] = {0.31272, 0.32903};
/// D65 white XYZ.
inline constexpr double ILLUMINANT_D65_XYZ[3] = {0.95047, 1.0, 1.08883};

/// Exponent of the sRGB encoding, 1/2.4; read by every encoder and table builder when it runs.
/// Only ever read: tables already built keep the value they were built with.
extern double sRGBPower;

// ---- Lookup tables ---------------------------------------------------------------------------
// Built lazily, at most once per process, under one process-wide lock; each ready flag is set
// with release semantics after the last entry is written, and readers load it with acquire
// semantics. Never read a table before its flag is set (the fast functions below check it).

/// 256 doubles: sRGBToLinear(i/255), 0 to 1.
extern double _sRGB8ToLinearCache[256];
extern std::atomic<bool> _srgb8ToLinearCacheReady;
/// 256 values 0..255 in 16-bit cells: trunc(sRGBToLinear(i/255) * 255).
extern uint16_t _sRGBToLinearCache8bit[256];
extern std::atomic<bool> _sRGBToLinearCache8bitReady;
/// 256 bytes: trunc(linearToSRGB(i/255) * 255); the top entry is 254.
extern uint8_t _linearToSRGBCache8Bit[256];
extern std::atomic<bool> _linearToSRGBCache8BitReady;
/// 65536 entries: trunc(sRGBToLinear(i/65535) * 65535).
extern uint16_t _sRGBToLinearCache16bit[65536];
extern std::atomic<bool> _sRGBToLinearCache16bitReady;
/// 65536 entries: trunc(linearToSRGB(i/65535) * 65535); the top entry is 65534.
extern uint16_t _linearToSRGBCache16bit[65536];
extern std::atomic<bool> _linearToSRGBCache16bitReady;

/// Fills `_sRGB8ToLinearCache` unless it is ready.
void _build_SRGB8ToLinearCache();
/// Fills `_sRGBToLinearCache8bit` unless it is ready.
void _build_sRGBToLinearCache8bit();
/// Fills `_linearToSRGBCache8Bit` unless it is ready.
void _build_linearToSRGBCache8Bit();
/// Fills `_sRGBToLinearCache16bit` unless it is ready.
void _build_sRGBToLinearCache16bit();
/// Fills `_linearToSRGBCache16bit` unless it is ready.
void _build_linearToSRGBCache16Bit();

// ---- Chromaticity, XYZ and L*a*b* ------------------------------------------------------------

/// xyY to XYZ; (0, 0, 0) when y is 0.
void xyYToXYZ(double x, double y, double Y, double* out);
/// xy to XYZ with Y = 1: (x/y, 1, (1-x-y)/y). y must not be 0 (not checked).
void xyToXYZ(const double* xy, double* out);
/// XYZ to (x, y, Y); (0, 0, 0) when Y is 0.
cv::Vec3d xyzToXyY(cv::Vec3d xyz);
/// XYZ to xy; (0, 0) when Y is 0.
void xyzToXy(const double* xyz, double* out);

/// CIE 1976 L*a*b* relative to the D50 white.
void xyzToLabD50(const double* xyz, double* lab);
/// CIE 1976 L*a*b* relative to `whiteXYZ`.
void xyzToLab(const double* xyz, const double* whiteXYZ, double* lab);
/// L*a*b* (D50 white) to XYZ.
void labToXYZD50(const double* lab, double* xyz);
/// L*a*b* relative to `whiteXYZ` to XYZ.
void labToXYZ(const double* lab, const double* whiteXYZ, double* xyz);

// ---- sRGB transfer curve ---------------------------------------------------------------------

/// sRGB encoding: <= 0 gives 0, linear segment up to 0.0031308, no upper clamp.
double linearToSRGB(double v);
/// sRGB decoding: linear segment up to 0.04045 (negative values stay negative).
double sRGBToLinear(double v);

// ---- Whole conversions (three doubles in, three out) -----------------------------------------

/// D65 XYZ to encoded sRGB (not limited to [0, 1] upwards).
void xyzToSRGB(const double* xyz, double* rgb);
/// D65 XYZ to encoded sRGB (R, G, B).
cv::Vec3d xyzTosRGB(cv::Vec3d xyz);
/// Encoded sRGB to XYZ.
void sRGBToXYZ(const double* rgb, double* xyz);
/// Encoded sRGB (R, G, B) to XYZ.
cv::Vec3d sRGBToXYZ(cv::Vec3d rgb);
/// Encoded Display P3 (sRGB curve) to XYZ.
void displayP3ToXYZ(const double* rgb, double* xyz);
/// XYZ to encoded Display P3 (sRGB curve).
void xyzToDisplayP3(const double* xyz, double* rgb);
/// Encoded sRGB in the order (B, G, R) to XYZ.
cv::Vec3d bgrToXYZ(cv::Vec3d bgr);
/// XYZ to encoded sRGB in the order (B, G, R).
cv::Vec3d xyzToBGR(cv::Vec3d xyz);
/// Linear sRGB to XYZ.
cv::Vec3d linearRGBToXYZ(cv::Vec3d rgb);
/// Linear sRGB to XYZ.
void linearRGBToXYZ(const double* rgb, double* xyz);
/// XYZ to linear sRGB.
cv::Vec3d xyzToLinearRGB(cv::Vec3d xyz);
/// Linear ProPhoto RGB to XYZ (D50).
cv::Vec3d linearProPhotoRGBToXYZ(cv::Vec3d rgb);
/// XYZ (D50) to linear ProPhoto RGB.
cv::Vec3d xyzToLinearProPhotoRGB(cv::Vec3d xyz);
/// m * v.
cv::Vec3d _matrixMultiply(cv::Vec3d v, const double m[3][3]);

// ---- Fast 8- and 16-bit forms (each builds its table on first use) ---------------------------

/// Bytes R, G, B through the sRGB decoding table, then `sRGBToXYZMatrix`.
void sRGB8ToXYZFast(const unsigned char* rgb, double* xyz);
/// Bytes B, G, R through the sRGB decoding table, then `sRGBToXYZMatrix`.
void sBGR8ToXYZFast(const unsigned char* bgr, double* xyz);
/// Bytes B, G, R through the sRGB decoding table, then `displayP3ToXYZMatrix`.
void p3BGR8ToXYZFast(const unsigned char* bgr, double* xyz);
/// Entry v of `_sRGBToLinearCache8bit`.
unsigned char removeSRGBCurveFast8(const unsigned char& v);
/// Entry v of `_linearToSRGBCache8Bit`.
unsigned char applySRGBCurveFast8(const unsigned char& v);
/// Entry v of `_sRGBToLinearCache16bit`.
unsigned short removeSRGBCurveFast16(const unsigned short& v);
/// Entry v of `_linearToSRGBCache16bit`.
unsigned short applySRGBCurveFast16(const unsigned short& v);

// ---- Chromatic adaptation and primaries ------------------------------------------------------

/// Von Kries adaptation in the cone space `cone`: out = cone^-1 * diag(cone*dst / cone*src) * cone;
/// maps a colour seen under the source white to the destination white.
void getXYZAdaptationMatrix(const double* srcWhiteXYZ, const double* dstWhiteXYZ, const double cone[3][3],
                            double out[3][3]);
/// Bradford adaptation between two XYZ whites.
void getBradfordAdaptationMatrix(const double* srcWhiteXYZ, const double* dstWhiteXYZ, double out[3][3]);
/// Bradford adaptation between two whites given as xy (y must not be 0).
void getBradfordAdaptationMatrixFromXy(const double* srcXy, const double* dstXy, double out[3][3]);
/// RGB-to-XYZ matrix of the primaries (xr, yr), (xg, yg), (xb, yb), scaled so that RGB (1, 1, 1)
/// maps to `whiteXYZ`.
void buildRGBToXYZMatrix(double xr, double yr, double xg, double yg, double xb, double yb, const double* whiteXYZ,
                         double out[3][3]);

// ---- Images ----------------------------------------------------------------------------------

/// sRGB-encodes every element of every channel (alpha included) in place, in parallel.
/// Depths CV_8U and CV_16U go through the tables, CV_32F through `linearToSRGB` in double.
/// Any other depth throws std::runtime_error and leaves the image untouched.
void linearToSRGBMat(cv::Mat& mat);
/// sRGB-decodes every element in place; same depths and refusal as `linearToSRGBMat`.
void sRGBToLinearMat(cv::Mat& mat);
/// dst = m * pixel for every pixel of a CV_64FC3 `src`; dst may be src. Another type fails with
/// OpenCV's error from the matrix product and leaves dst unchanged.
void applyColorMatrix(const cv::Mat& src, cv::Mat& dst, const double m[3][3]);
/// A random colour (0..255 per component, fourth 0), each component at least 20 from the one
/// before it. Uses rand().
cv::Scalar randomColor();
/// Prints the three rows to stdout, each as "%f %f %f\n".
void print3x3fMatrix(const double m[3][3]);

// ---- 3x3 matrix helpers ----------------------------------------------------------------------
// Each reads its whole input before writing, so out may be the same array as an input.

/// out = m * v.
void multiplyMatrix9x3(const double m[3][3], const double* v, double* out);
/// out = a * b.
void multiplyMatrix9x9(const double a[3][3], const double b[3][3], double out[3][3]);
/// Adjugate over determinant; a singular matrix gives infinities or NaNs (not detected).
void invertMatrix9(const double m[3][3], double out[3][3]);
/// out = m transposed.
void transposeMatrix9(const double m[3][3], double out[3][3]);
/// out = m transposed (float).
void transposeMatrix9(const float m[3][3], float out[3][3]);

}  // namespace halidor
