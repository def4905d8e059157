/*
 * Turns built-in tables and formulas into spectra on one fixed wavelength grid, measures spectra
 * as densities or XYZ, and draws chromaticity pictures. Measurements are plain sums of products
 * without the 10 nm step as a factor, because each result is either a ratio or uses curves scaled
 * to sum 1. The colour-matching curves are the one piece of shared state, built on first use and
 * only read afterwards. The pictures build on each other: rgbGamutMat finds chromaticities for
 * xyPrimariesGamutMat, which draws over the image from xyzGamutMat.
 */
#include "profiles/spectral.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "profiles/spectral_tables.h"

namespace halidor {
namespace {

// _curveFromTable copies Curve::sampleCount values from a bare pointer, so a shorter table would
// be read past its end, and a table on a shifted grid would silently put values at the wrong
// wavelengths.
static_assert(SPECTRAL_SAMPLES == static_cast<int>(Curve::sampleCount), "tables and Curve share one grid");
static_assert(SPECTRAL_START_NM == Curve::startWavelength && SPECTRAL_STEP_NM == Curve::wavelengthInterval,
              "tables and Curve share one grid");
static_assert(XYZ1931_5NM_START_NM == 380 && XYZ1931_5NM_STEP_NM == 5 && XYZ1931_5NM_ROWS == 81,
              "the colour-matching resampling below reads rows 380 to 780 nm");

constexpr double kPlanckC1 = 3.74183e-16;  // W m^2
constexpr double kPlanckC2 = 0.014388;     // m K
constexpr double kIlluminantAKelvin = 2856.0;
// D65 white of the gamut pictures: chromaticities are shown as colours seen under D65.
constexpr double kGamutWhiteX = 0.95047;
constexpr double kGamutWhiteZ = 1.08883;
constexpr int kPrimariesGamutSize = 500;

Curve _curveFromTable(const double* table) {
  Curve curve;
  std::copy(table, table + Curve::sampleCount, curve.begin());
  return curve;
}

// Sample i (360 + 10 i nm) of one colour-matching column of the 5 nm table, row k at 380 + 5 k nm.
// The ends are weighted (2 + 1) / 1.5 but the interior (2 + 1 + 1) / 3, so interior samples weigh
// 2/3 of the ends before normalising; kept, because stored sensors were built with it.
double _colorMatchSample(int column, int i) {
  const auto t = [column](int row) { return xyz1931_5nm[row][column]; };
  const int last = XYZ1931_5NM_ROWS - 1;
  if (i <= 1 || i >= static_cast<int>(Curve::sampleCount) - 1) return 0.0;
  if (i == 2) return (t(0) + 0.5 * t(1)) / 1.5;
  if (i == static_cast<int>(Curve::sampleCount) - 2) return (t(last) + 0.5 * t(last - 1)) / 1.5;
  // Row k has the wavelength of sample i: i = 20 is 560 nm and gives k = 36, since 380 + 5 * 36 =
  // 560, with neighbours at 555 and 565 nm. Here i runs from 3 to 41, so k - 1 and k + 1 stay
  // within rows 1 to 79.
  const int k = 2 * i - 4;
  return (t(k) + 0.5 * t(k - 1) + 0.5 * t(k + 1)) / 3.0;
}

std::array<Curve, 3> _buildColorMatchCurves() {
  std::array<Curve, 3> curves;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < static_cast<int>(Curve::sampleCount); ++i) curves[c][i] = _colorMatchSample(c, i);
    const double sum = curves[c].sum();
    for (double& v : curves[c]) v /= sum;
  }
  return curves;
}

// The curves read by every XYZ measurement; built on first use (thread-safe static).
const std::array<Curve, 3>& _colorMatchCurves() {
  static const std::array<Curve, 3> curves = _buildColorMatchCurves();
  return curves;
}

double _sumOfProducts(const Curve& a, const Curve& b) {
  double sum = 0.0;
  for (size_t i = 0; i < Curve::sampleCount; ++i) sum += a[i] * b[i];
  return sum;
}

// Pixel coordinate of a drawing position. Positions far outside the picture (from odd matrices)
// and NaN stay off the picture instead of overflowing the int conversion.
int _pixel(double v) {
  if (std::isnan(v)) return -1000000;
  return static_cast<int>(std::clamp(v, -1.0e6, 1.0e6));
}

// Image rows count downwards while y points up, so y is subtracted from the last row: in a 500-row
// picture y = 0.2 gives 499 - 100 = row 399.
cv::Point _xyToPixel(double x, double y, int cols, int rows) {
  return cv::Point(_pixel(x * cols), _pixel((rows - 1) - y * rows));
}

}  // namespace

// ---- Reference curves ------------------------------------------------------------------------

Curve frequencyCurve(double (*f)(double)) {
  Curve curve;
  for (size_t i = 0; i < Curve::sampleCount; ++i) curve[i] = f(Curve::wavelength(static_cast<int>(i)));
  return curve;
}

std::array<Curve, 3> cieColorMatchCurves() { return _colorMatchCurves(); }

double relativeBlackBodyEmittance(double wavelengthNm, double kelvin) {
  const double metres = wavelengthNm * 1e-9;
  return kPlanckC1 * std::pow(metres, -5.0) / (std::exp(kPlanckC2 / (metres * kelvin)) - 1.0);
}

// The divisor is the largest sample on the grid, not the physical peak: at 2856 K the true maximum
// lies near 1015 nm, so the curve reaches 1 at its last sample, 790 nm. The temperature must be
// high enough to leave a sample above 0 to divide by.
Curve colorTemperatureCurve(double kelvin) {
  Curve curve;
  double largest = -DBL_MAX;
  for (size_t i = 0; i < Curve::sampleCount; ++i) {
    curve[i] = relativeBlackBodyEmittance(Curve::wavelength(static_cast<int>(i)), kelvin);
    largest = std::max(largest, curve[i]);
  }
  for (double& v : curve) v /= largest;
  return curve;
}

Curve ACurve() { return colorTemperatureCurve(kIlluminantAKelvin); }

Curve eCurve() { return Curve(1.0); }

Curve d50Curve() { return _curveFromTable(d50Table) * 0.01; }

Curve d65Curve() { return _curveFromTable(d65Table) * 0.01; }

// ---- Density conversions ---------------------------------------------------------------------

Curve reflectanceCurve(Curve density) {
  for (double& d : density) d = std::pow(10.0, -d);
  return density;
}

Curve linearCurve(Curve v) {
  for (double& s : v) s = std::pow(10.0, s);
  return v;
}

Curve opacityCurve(Curve density) { return linearCurve(density); }

Curve logCurve(Curve v) {
  for (double& s : v) s = std::log10(s);
  return v;
}

Curve densityCurve(Curve transmittance, double floor) {
  // The floor must be above 0 and caps the density: 0.0001 allows at most 4. With the floor as
  // first argument, std::max also returns it for a NaN sample.
  for (double& t : transmittance) t = -std::log10(std::max(floor, t));
  return transmittance;
}

// ---- Band shapes -----------------------------------------------------------------------------

double gaussianDistribution(double x, double mean, double sigma) {
  const double d = x - mean;
  return 1.0 / (sigma * std::sqrt(2.0 * std::numbers::pi)) * std::exp(-(d * d) / (2.0 * sigma * sigma));
}

// Dividing by the largest sample rather than by the formula's peak gives 1 even when the centre
// falls between samples: for 455 nm, both 450 and 460 nm become 1. widthNm must not be 0, and the
// band must reach the grid, or there is nothing above 0 to divide by.
Curve pseudoOrganicCurve(int centreNm, int widthNm) {
  Curve curve;
  for (size_t i = 0; i < Curve::sampleCount; ++i) {
    curve[i] = gaussianDistribution(Curve::wavelength(static_cast<int>(i)), centreNm, widthNm);
  }
  const double largest = curve.max();
  for (double& v : curve) v /= largest;
  return curve;
}

Curve spike(int centreNm, int widthNm) {
  Curve curve;
  for (size_t i = 0; i < Curve::sampleCount; ++i) {
    const double distance = std::abs(Curve::wavelength(static_cast<int>(i)) - centreNm);
    // With centre 550 and width 20, 540 nm gives 0.5 and 530 nm gives 0; the min keeps farther
    // samples from going negative. widthNm must be above 0.
    curve[i] = 1.0 - std::min(distance / widthNm, 1.0);
  }
  return curve;
}

Curve block(int centreNm, int halfWidthNm) {
  Curve curve;
  for (size_t i = 0; i < Curve::sampleCount; ++i) {
    // Both edges count as inside: centre 550 with half-width 10 sets 540, 550 and 560 nm. A narrow
    // block between samples, such as centre 555 with half-width 4, sets none.
    curve[i] = std::abs(Curve::wavelength(static_cast<int>(i)) - centreNm) <= halfWidthNm ? 1.0 : 0.0;
  }
  return curve;
}

// ---- Densitometer responses ------------------------------------------------------------------

Curve _statusMRed() { return linearCurve(_curveFromTable(statusMRedLogTable)); }
Curve _statusMGreen() { return linearCurve(_curveFromTable(statusMGreenLogTable)); }
Curve _statusMBlue() { return linearCurve(_curveFromTable(statusMBlueLogTable)); }
Curve _statusARed() { return linearCurve(_curveFromTable(statusARedLogTable)); }
Curve _statusAGreen() { return linearCurve(_curveFromTable(statusAGreenLogTable)); }
Curve _statusABlue() { return linearCurve(_curveFromTable(statusABlueLogTable)); }

std::array<Curve, 3> statusMIlluminants() { return {_statusMRed(), _statusMGreen(), _statusMBlue()}; }

std::array<Curve, 3> statusAIlluminants() { return {_statusARed(), _statusAGreen(), _statusABlue()}; }

// ---- Measurements ----------------------------------------------------------------------------

double measureDensity(const Curve& sample, const Curve& illuminant, const Curve& response) {
  // The sample must already include the light. A constant factor in the response cancels in the
  // ratio, so the 10^5 peak of the status curves needs no scaling. A sample sum a tenth of the
  // illuminant's gives density 1, and a sample sum of 0 gives infinity.
  return -std::log10(_sumOfProducts(sample, response) / _sumOfProducts(illuminant, response));
}

std::array<double, 3> curveToStatusADensity(Curve transmittance) {
  const std::array<Curve, 3> responses = statusAIlluminants();
  const Curve light = colorTemperatureCurve(kIlluminantAKelvin);
  // Multiplying by the light first puts sample and reference under the same illumination, so a
  // transmittance of 1 throughout measures 0 and one of 0.1 throughout measures 1.
  const Curve lit = transmittance * light;
  return {measureDensity(lit, light, responses[0]), measureDensity(lit, light, responses[1]),
          measureDensity(lit, light, responses[2])};
}

void curveToXYZ(Curve spectrum, double* xyz) {
  const std::array<Curve, 3>& cmf = _colorMatchCurves();
  for (int c = 0; c < 3; ++c) xyz[c] = _sumOfProducts(spectrum, cmf[c]);
}

std::array<double, 3> curveToXYZ(Curve spectrum) {
  std::array<double, 3> xyz;
  curveToXYZ(spectrum, xyz.data());
  return xyz;
}

// ---- Matrices --------------------------------------------------------------------------------

SpectrumToRGBMatrix spectrumToRGBMatrix(std::array<Curve, 3> curves) {
  SpectrumToRGBMatrix m;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < static_cast<int>(Curve::sampleCount); ++i) m(c, i) = curves[c][i];
  }
  return m;
}

RGBToSpectrumMatrix rgbToSpectrumMatrix(std::array<Curve, 3> curves) {
  RGBToSpectrumMatrix m;
  for (int c = 0; c < 3; ++c) {
    // This is the transpose of spectrumToRGBMatrix for the same curves, not its inverse:
    // multiplying it by three amounts adds up the curves weighted by those amounts.
    for (int i = 0; i < static_cast<int>(Curve::sampleCount); ++i) m(i, c) = curves[c][i];
  }
  return m;
}

// ---- Gamut pictures --------------------------------------------------------------------------

cv::Mat xyzGamutMat(int width, int height) {
  if (width < 1 || height < 1) return cv::Mat();
  cv::Mat image(height, width, CV_32FC3);
  // A single column or row sits at chromaticity 0 (no spacing to divide by).
  const double xStep = width > 1 ? 1.0 / (width - 1) : 0.0;
  const double yStep = height > 1 ? 1.0 / (height - 1) : 0.0;
  for (int j = 0; j < height; ++j) {
    cv::Vec3f* row = image.ptr<cv::Vec3f>(height - 1 - j);
    for (int i = 0; i < width; ++i) {
      double xyz[3];
      xyYToXYZ(i * xStep, j * yStep, 1.0, xyz);
      // Under the usual xyY conversion, x = y = 1/3 at Y = 1 gives X = Y = Z = 1; these factors
      // move that point to the D65 white, so it displays as neutral. Y needs no factor because its
      // white value is 1.
      xyz[0] *= kGamutWhiteX;
      xyz[2] *= kGamutWhiteZ;
      double rgb[3];
      multiplyMatrix9x3(xyzToSRGBMatrix, xyz, rgb);
      // Colours outside sRGB have channels below 0 or above 1, which are cut to the range before
      // encoding.
      for (double& v : rgb) v = linearToSRGB(std::clamp(v, 0.0, 1.0));
      row[i] = cv::Vec3f(static_cast<float>(rgb[2]), static_cast<float>(rgb[1]), static_cast<float>(rgb[0]));
    }
  }
  // The spectral locus; 45 points, the last repeating the first. Samples with Y = 0 (360, 370
  // and 790 nm) land at chromaticity (0, 0).
  for (int k = 0; k <= static_cast<int>(Curve::sampleCount); ++k) {
    Curve monochromatic;
    monochromatic[k % Curve::sampleCount] = 1.0;
    // Vec3d copies the three values while the temporary array still exists.
    const cv::Vec3d xyY = xyzToXyY(cv::Vec3d(curveToXYZ(monochromatic).data()));
    cv::circle(image, _xyToPixel(xyY[0], xyY[1], width, height), 1, cv::Scalar(0, 0, 0), 1, cv::LINE_8);
  }
  return image;
}

cv::Mat xyPrimariesGamutMat(std::array<double[2], 3> primariesXY, const double* whiteXY) {
  cv::Mat image = xyzGamutMat(kPrimariesGamutSize, kPrimariesGamutSize);
  const auto pixel = [&image](const double* xy) { return _xyToPixel(xy[0], xy[1], image.cols, image.rows); };
  const cv::Scalar black(0, 0, 0);
  cv::line(image, pixel(primariesXY[0]), pixel(primariesXY[1]), black, 1, cv::LINE_8);
  cv::line(image, pixel(primariesXY[1]), pixel(primariesXY[2]), black, 1, cv::LINE_8);
  cv::line(image, pixel(primariesXY[2]), pixel(primariesXY[0]), black, 1, cv::LINE_8);
  // The image holds floats from 0 to 1, so white is 1 rather than 255. whiteXY must point to two
  // values.
  cv::drawMarker(image, pixel(whiteXY), cv::Scalar(1, 1, 1), cv::MARKER_CROSS, 20, 1, cv::LINE_8);
  return image;
}

cv::Mat rgbGamutMat(const double matrix[3][3]) {
  const double corners[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  double xy[4][2];
  for (int k = 0; k < 4; ++k) {
    double xyz[3];
    // The unit vectors give the XYZ of the three primaries and (1, 1, 1) gives that of white; a
    // common scale factor in the matrix cancels when chromaticities are taken.
    multiplyMatrix9x3(matrix, corners[k], xyz);
    xyzToXy(xyz, xy[k]);
  }
  std::array<double[2], 3> primaries;
  for (int k = 0; k < 3; ++k) std::copy(xy[k], xy[k] + 2, primaries[k]);
  return xyPrimariesGamutMat(primaries, xy[3]);
}

}  // namespace halidor
