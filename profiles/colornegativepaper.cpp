#include "profiles/colornegativepaper.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/color.h"
#include "profiles/spectral.h"
#include "profiles/spectral_tables.h"

namespace halidor {

std::vector<ColorPaper> ColorPapers::_papers;
std::mutex ColorPapers::_initPapersLock;
std::mutex paperInitMutex;

namespace {

const char* const kSlopeFormat = "Slope is %f\n";
const char* const kPopulatingText = "POPULATING LUT!";
const char* const kGreyKnotsText =
    "flareCompensatingGrayscaleDensityCurve: the paper D-max must exceed 1.5 and the slope be finite";

constexpr int kLutSamples = 64;
// Dye amounts of the calibration grid: 0, 0.5, ..., 3.0 for each dye.
constexpr int kGridSteps = 7;
constexpr double kGridStep = 0.5;
// Viewing light of every paper, kelvin.
constexpr double kViewingKelvin = 5000.0;
// Grey curve of the paper model: maximum density and flare in percent.
constexpr double kGreyMaxDensity = 3.0;
constexpr double kGreyFlarePercent = 0.75;

Curve _curve(const double (&table)[SPECTRAL_SAMPLES]) {
  return Curve(std::vector<double>(table, table + SPECTRAL_SAMPLES));
}

CharacteristicCurve _points(std::initializer_list<cv::Point2d> points) {
  return CharacteristicCurve(std::vector<cv::Point2d>(points));
}

// A paper from its sensitivity and dye tables and its D-log E points (red, green, blue layer).
ColorPaper _paper(const double (&logSensitivityR)[SPECTRAL_SAMPLES], const double (&logSensitivityG)[SPECTRAL_SAMPLES],
                  const double (&logSensitivityB)[SPECTRAL_SAMPLES], const double (&densityC)[SPECTRAL_SAMPLES],
                  const double (&densityM)[SPECTRAL_SAMPLES], const double (&densityY)[SPECTRAL_SAMPLES],
                  std::array<CharacteristicCurve, 3> layerCurves) {
  ColorPaper paper;
  paper.layerSensitivities = {linearCurve(_curve(logSensitivityR)), linearCurve(_curve(logSensitivityG)),
                              linearCurve(_curve(logSensitivityB))};
  paper.dyeDensities = {_curve(densityC), _curve(densityM), _curve(densityY)};
  paper.layerDensityCurves = layerCurves;
  return paper;
}

// clang-format off
ColorPaper _fujiCrystalArchive() {
  using namespace profiles;
  return _paper(fujiCrystalArchiveLogSensitivityR, fujiCrystalArchiveLogSensitivityG, fujiCrystalArchiveLogSensitivityB,
                fujiCrystalArchiveDensityC, fujiCrystalArchiveDensityM, fujiCrystalArchiveDensityY,
                {_points({{-3.0, 0.09}, {-2.5, 0.10}, {-2.0, 0.26}, {-1.72, 0.50}, {-1.47, 1.00}, {-1.2, 2.10},
                          {-1.0, 2.52}, {-0.5, 2.83}, {0.0, 2.86}}),
                 _points({{-3.0, 0.11}, {-2.5, 0.12}, {-2.0, 0.27}, {-1.72, 0.50}, {-1.47, 0.98}, {-1.2, 2.05},
                          {-1.0, 2.44}, {-0.5, 2.75}, {0.0, 2.77}}),
                 _points({{-3.0, 0.12}, {-2.5, 0.13}, {-2.0, 0.27}, {-1.72, 0.50}, {-1.47, 0.97}, {-1.2, 1.91},
                          {-1.0, 2.24}, {-0.5, 2.50}, {0.0, 2.55}})});
}

ColorPaper _kodakEndura() {
  using namespace profiles;
  return _paper(kodakEnduraLogSensitivityR, kodakEnduraLogSensitivityG, kodakEnduraLogSensitivityB, kodakEnduraDensityC,
                kodakEnduraDensityM, kodakEnduraDensityY,
                {_points({{-3.0, 0.10}, {-2.7, 0.10}, {-2.4, 0.10}, {-2.2, 0.10}, {-2.0, 0.12}, {-1.75, 0.23},
                          {-1.51, 0.61}, {-1.38, 1.05}, {-1.18, 2.05}, {-0.9, 2.60}, {0.0, 2.61}}),
                 _points({{-3.0, 0.10}, {-2.7, 0.10}, {-2.4, 0.10}, {-2.2, 0.10}, {-2.0, 0.11}, {-1.75, 0.23},
                          {-1.5, 0.61}, {-1.38, 1.00}, {-1.2, 1.80}, {-0.8, 2.55}, {0.0, 2.58}}),
                 _points({{-3.0, 0.10}, {-2.7, 0.10}, {-2.4, 0.10}, {-2.2, 0.10}, {-2.0, 0.12}, {-1.75, 0.22},
                          {-1.5, 0.60}, {-1.38, 1.02}, {-1.2, 1.93}, {-0.8, 2.55}, {0.0, 2.50}})});
}

ColorPaper _kodakEnduraSecond() {
  using namespace profiles;
  return _paper(kodakEnduraLogSensitivityR, kodakEnduraLogSensitivityG, kodakEnduraLogSensitivityB, kodakEnduraDensityC,
                kodakEnduraDensityM, kodakEnduraDensityY,
                {_points({{-3.0, 0.073}, {-2.9, 0.073}, {-2.7, 0.074}, {-2.6, 0.078}, {-2.0, 0.19}, {-1.85, 0.30},
                          {-1.63, 0.65}, {-1.17, 2.00}, {-1.07, 2.25}, {-0.7, 2.61}, {-0.4, 2.65}, {0.0, 2.67}}),
                 _points({{-3.0, 0.073}, {-2.9, 0.073}, {-2.7, 0.074}, {-2.6, 0.078}, {-2.0, 0.19}, {-1.85, 0.30},
                          {-1.63, 0.64}, {-1.12, 2.07}, {-0.88, 2.46}, {-0.5, 2.63}, {0.0, 2.67}}),
                 _points({{-3.0, 0.073}, {-2.9, 0.073}, {-2.7, 0.074}, {-2.6, 0.078}, {-2.0, 0.19}, {-1.85, 0.30},
                          {-1.63, 0.64}, {-1.17, 1.96}, {-1.03, 2.20}, {-0.5, 2.435}, {-0.4, 2.44}, {0.0, 2.45}})});
}

// clang-format on

Curve _dyeMixture(const std::array<Curve, 3>& dyes, const double* amounts) {
  return dyes[0] * amounts[0] + dyes[1] * amounts[1] + dyes[2] * amounts[2];
}

}  // namespace

// ---- ColorPaper --------------------------------------------------------------------------------

ColorPaper::ColorPaper() : viewingLight(colorTemperatureCurve(kViewingKelvin)) {}

void ColorPaper::update() {
  // 1. Status A densities of a grid of dye mixtures (row 49 i + 7 j + k holds amounts
  //    (0.5 i, 0.5 j, 0.5 k)).
  constexpr int rows = kGridSteps * kGridSteps * kGridSteps;
  Eigen::Matrix<double, rows, 3> densities, amounts;
  for (int i = 0; i < kGridSteps; ++i)
    for (int j = 0; j < kGridSteps; ++j)
      for (int k = 0; k < kGridSteps; ++k) {
        const int row = kGridSteps * kGridSteps * i + kGridSteps * j + k;
        const double amount[3] = {kGridStep * i, kGridStep * j, kGridStep * k};
        const std::array<double, 3> d = curveToStatusADensity(reflectanceCurve(_dyeMixture(dyeDensities, amount)));
        for (int c = 0; c < 3; ++c) {
          densities(row, c) = d[c];
          amounts(row, c) = amount[c];
        }
      }

  // 2. Least squares without a constant term: a row of densities times X gives the amounts.
  const Eigen::Matrix3d X = (densities.transpose() * densities).inverse() * densities.transpose() * amounts;
  const auto toAmounts = [&X](const double* d, double* out) {
    for (int k = 0; k < 3; ++k) out[k] = d[0] * X(0, k) + d[1] * X(1, k) + d[2] * X(2, k);
  };

  // 3. Dye-amount curves at log exposures -3.0, -2.95, ... (61 points; the step is accumulated,
  //    the last point lies a rounding error below 0).
  std::array<std::vector<cv::Point2d>, 3> amountPoints;
  for (double h = -3.0; h <= 0.0; h += 0.05) {
    const double x = std::log10(std::pow(10.0, h));
    const double d[3] = {layerDensityCurves[0].getY(x), layerDensityCurves[1].getY(x), layerDensityCurves[2].getY(x)};
    double a[3];
    toAmounts(d, a);
    for (int k = 0; k < 3; ++k) amountPoints[k].emplace_back(x, a[k]);
  }
  for (int k = 0; k < 3; ++k) {
    layerDyeAmountCurves[k] = CharacteristicCurve(amountPoints[k]);
    layerDensityCurves[k].precalculate();
    layerDyeAmountCurves[k].precalculate();
  }

  // 4. Paper base: the smallest density of each layer over x = -3.0, -2.9, ... (30 values).
  double minimum[3] = {3.0, 3.0, 3.0};
  for (double x = -3.0; x <= 0.0; x += 0.1)
    for (int c = 0; c < 3; ++c) minimum[c] = std::min(minimum[c], layerDensityCurves[c].getY(x));
  double baseAmounts[3];
  toAmounts(minimum, baseAmounts);
  paperBaseDensity = _dyeMixture(dyeDensities, baseAmounts);

  // 5. White: the unexposed paper under the viewing light, adapted to D65. The cell values are
  //    already divided by the white's Y, so the adaptation starts from the white at Y = 1;
  //    from the unscaled white it would scale by 1 / Y a second time and put the paper white
  //    at Y = 1 / whiteY (about 1.3).
  curveToXYZ(viewingLight * reflectanceCurve(paperBaseDensity), whiteXYZ);
  whiteYInverse = 1.0 / whiteXYZ[1];
  const double unitWhite[3] = {whiteXYZ[0] * whiteYInverse, 1.0, whiteXYZ[2] * whiteYInverse};
  getBradfordAdaptationMatrix(unitWhite, ILLUMINANT_D65_XYZ, whiteAdaptation);

  // 6. Black: the fully exposed paper.
  const double full[3] = {1.0, 1.0, 1.0};
  curveToXYZ(reflectanceCurveForLayerRGB(full, viewingLight), blackXYZ);
  blackY = blackXYZ[1];

  // 7. Grey curve from the D-max that the black's ProPhoto green gives.
  double proPhoto[3];
  multiplyMatrix9x3(xyzToProPhotoRGBMatrix, blackXYZ, proPhoto);
  grayscaleDensityCurve =
      flareCompensatingGrayscaleDensityCurve(kGreyMaxDensity, -std::log10(proPhoto[1]), kGreyFlarePercent);
}

void ColorPaper::populateLUT() {
  if (lut.populated != 0) return;
  update();
  double lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    const CharacteristicCurve& curve = layerDyeAmountCurves[k];
    lo[k] = std::log2(std::pow(10.0, curve.getFirstX(curve.startY() * 1.3)));
    hi[k] = std::log2(std::pow(10.0, curve.getFirstX(curve.endY() * 0.95)));
  }
  puts(kPopulatingText);
  // The cell function only reads the paper; every curve it evaluates was solved by update().
  lut.populate<3>(
      [this](const double* logExposure, cv::Vec3f& cell) {
        const double exposure[3] = {std::exp2(logExposure[0]), std::exp2(logExposure[1]), std::exp2(logExposure[2])};
        double xyz[3];
        layerInputRGBToReflectanceXYZ(exposure, xyz);
        cell = cv::Vec3f(float(xyz[0]), float(xyz[1]), float(xyz[2]));
      },
      lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
}

Curve ColorPaper::reflectanceCurveForLayerRGB(const double* layerExposure, Curve light) const {
  double amounts[3];
  for (int k = 0; k < 3; ++k)
    amounts[k] = layerDyeAmountCurves[k].getY(std::log10(std::max(layerExposure[k], double(FLT_MIN))));
  Curve reflected;
  for (size_t i = 0; i < Curve::sampleCount; ++i) {
    const double density = std::max(
        amounts[0] * dyeDensities[0][i] + amounts[1] * dyeDensities[1][i] + amounts[2] * dyeDensities[2][i], 0.0);
    reflected[i] = std::pow(10.0, -density) * light[i];
  }
  return reflected;
}

void ColorPaper::layerInputRGBToReflectanceXYZ(const double* layerExposure, double* xyz) const {
  double XYZ[3];
  curveToXYZ(reflectanceCurveForLayerRGB(layerExposure, viewingLight), XYZ);
  // Black maps to 0 and the white's Y to about 1; the viewing light keeps Y above 0.
  const double s = (XYZ[1] - blackY) * whiteYInverse / (1.0 - blackY) / XYZ[1];
  for (double& v : XYZ) v *= s;
  multiplyMatrix9x3(whiteAdaptation, XYZ, xyz);
}

// ---- ColorPapers -------------------------------------------------------------------------------

const std::vector<ColorPaper>& ColorPapers::getPapers() {
  std::lock_guard<std::mutex> lock(paperInitMutex);
  if (_papers.empty()) _initPapers();
  return _papers;
}

void ColorPapers::_initPapers() {
  std::lock_guard<std::mutex> lock(_initPapersLock);
  try {
    {
      const ColorPaper fuji = _fujiCrystalArchive();
      const ColorPaper endura = _kodakEndura();
      const ColorPaper enduraSecond = _kodakEnduraSecond();
      _papers.reserve(3);
      _papers.push_back(fuji);
      _papers.push_back(endura);
      _papers.push_back(enduraSecond);
    }
    for (ColorPaper& paper : _papers) paper.populateLUT();
  } catch (...) {
    // A half-built list would hand out papers with unfilled tables.
    _papers.clear();
    throw;
  }
}

// ---- Grey curve --------------------------------------------------------------------------------

CharacteristicCurve flareCompensatingGrayscaleDensityCurve(double maxDensity, double paperDMax, double flarePercent) {
  const double a = maxDensity, b = paperDMax, c = flarePercent;
  const double d = std::log10(c * 0.01 + std::pow(10.0, -b));
  const double slope = a / -d;
  // With b <= 1.5 the knot 0.5 - b is not below -1 and the spline would be solved through
  // knots out of order.
  if (!(b > 1.5) || !std::isfinite(b) || !std::isfinite(a) || !std::isfinite(slope))
    throw std::invalid_argument(kGreyKnotsText);
  printf(kSlopeFormat, slope);
  CharacteristicCurve curve({{-0.5 - b, a + 0.1}, {-b, a}, {0.5 - b, 0.97 * a}, {-1.0, slope}, {0.0, 0.0}});
  curve.precalculate();
  return curve;
}

}  // namespace halidor
