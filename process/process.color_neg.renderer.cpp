// Renderer set-up of the colour-negative process: missing profiles, the refit decision and the
// uniforms of "renderer.color_neg.2023". Runs on the render thread.
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/color.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/messages.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"

namespace halidor {

using profiles::SystemProfileRegistry;
namespace names = programs::colorNeg;

namespace {

// Printing exposure (log2) below which the highlight recovery acts: log2 10^-0.4.
constexpr double kHighlightRecoveryStart = -1.328771237954945;
// Printing exposure (log2) above which the shadow recovery acts: log2 10^-1.1.
constexpr double kShadowRecoveryStart = -3.6541209043760987;
// -log2 0.24: with it the flare term of the density offset is log2((f + 0.24) / 0.24).
constexpr double kFlareOffset = 2.0588936890535687;
// Printing density about which exposure and filters move the density floor.
constexpr double kDensityPivot = 0.2;
// Adapted whites closer to D50 than this (in x and in y) count as D50.
constexpr double kD50Tolerance = 1e-4;

// The sensor for a camera make as the raw loader stores it (lower case), compared exactly.
const std::string& _sensorIdForMake(const std::string& make) {
  static const std::array<std::pair<std::string_view, const std::string*>, 6> table = {{
      {"sony", &SystemProfileRegistry::SENSOR_SONY},
      {"nikon", &SystemProfileRegistry::SENSOR_NIKON},
      {"canon", &SystemProfileRegistry::SENSOR_CANON},
      {"fujifilm", &SystemProfileRegistry::SENSOR_FUJI},
      {"pentax", &SystemProfileRegistry::SENSOR_PENTAX},
      {"apple", &SystemProfileRegistry::SENSOR_IOS_GENERIC_SONY},
  }};
  for (const auto& [name, id] : table)
    if (make == name) return *id;
  return SystemProfileRegistry::SENSOR_XYZ;
}

}  // namespace

bool ColorNegativeProcess2023::_usableColorRecord(const ColorSpaceData& record) const {
  if (sensor.id == SystemProfileRegistry::SENSOR_XYZ) {
    // The input is converted to XYZ through the record's inverse colour matrix.
    double nativeToXYZ[3][3];
    record.getNativeToXYZMatrix(nativeToXYZ);
    return cv::checkRange(cv::Mat(3, 3, CV_64F, nativeToXYZ));
  }
  // The fit takes the film-base density from the record's colour matrix.
  const double baseXYZ[3] = {1.0, 0.9, 0.5};
  double xyzToNative[3][3], native[3];
  record.getXYZToNativeMatrix(xyzToNative);
  multiplyMatrix9x3(xyzToNative, baseXYZ, native);
  for (double v : native)
    if (!(v > 0.0) || !std::isfinite(v)) return false;
  return true;
}

void ColorNegativeProcess2023::_chooseSensor(const ImageFormat& format) {
  const bool tooFewCurves = sensor.spectralSensitivities.size() < 3;
  if (!sensor.id.empty() && !tooFewCurves) return;
  // A stored sensor of fewer than three curves counts as no sensor: nothing can be fitted to it.
  if (!sensor.id.empty()) printf(processmsg::kSensorTooFewCurves, sensor.id.c_str(), sensor.spectralSensitivities.size());
  sensor = SystemProfileRegistry::instance()->getSensor(_sensorIdForMake(format.metadata.make));
  (*changed)();
}

void ColorNegativeProcess2023::getInputColorSpaceTransform(double out[3][3]) const {
  inputColorSpaceData.getNativeToXYZMatrix(out);
  const auto& white = inputColorSpaceData.adaptedWhitePointXY;
  if (std::fabs(white[0] - ILLUMINANT_D50_XY[0]) > kD50Tolerance ||
      std::fabs(white[1] - ILLUMINANT_D50_XY[1]) > kD50Tolerance) {
    double adaptation[3][3];
    getBradfordAdaptationMatrixFromXy(white.data(), ILLUMINANT_D50_XY, adaptation);
    multiplyMatrix9x9(adaptation, out, out);
  }
}

void ColorNegativeProcess2023::updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) {
  updateRendererBegin(format, renderer, names::name);

  _chooseSensor(format);
  auto registry = SystemProfileRegistry::instance();
  if (illuminant.id.empty()) illuminant = registry->getIlluminant(SystemProfileRegistry::ILLUMINANT_NEGATIVESUPPLY_CRI_95);
  if (filmProfile.id.empty())
    filmProfile = registry->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);

  const bool fitCurrent = sensor.id == lastSensorId && illuminant.id == lastIlluminantId &&
                          !std::isnan(inputColorSpaceData.illuminant[0]) &&
                          !std::isnan(inputColorSpaceData.illuminant[1]) && filmProfile.id == lastFilmId &&
                          !std::isnan(inputColorSpaceData.adaptedWhitePointXY[0]) &&
                          !std::isnan(inputColorSpaceData.adaptedWhitePointXY[1]);
  if (!fitCurrent) {
    double xyz[3], xy[2];
    curveToXYZ(illuminant.spectralDistribution, xyz);
    xyzToXy(xyz, xy);
    inputColorSpaceData = format.getColorSpaceData(xy);
    // A record without a usable colour matrix (an input without records, a zero matrix) would
    // make the whole image NaN; the sRGB record stands in for it.
    if (!_usableColorRecord(inputColorSpaceData)) {
      printf("%s", processmsg::kSingularInputMatrix);
      inputColorSpaceData = ImageFormat::SRGBFormat(rgb).colorSpaceRecords.front();
    }
    lastSensorId = sensor.id;
    lastIlluminantId = illuminant.id;
    lastFilmId = filmProfile.id;
    calculate();
  }

  double transform[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  cv::Vec3d whitePoint(1, 1, 1);
  if (sensor.id == SystemProfileRegistry::SENSOR_XYZ) {
    getInputColorSpaceTransform(transform);
    double inverse[3][3];
    invertMatrix9(transform, inverse);
    multiplyMatrix9x3(inverse, ILLUMINANT_D50_XYZ, whitePoint.val);
  }
  renderer->set(names::inputColorSpaceTransform, transform);
  renderer->set(names::inputWhitePoint, whitePoint);

  const double e = getAdjustmentValue("exposure");
  const double m = getAdjustmentValue("magentaFilter");
  const double y = getAdjustmentValue("yellowFilter");
  const double f = getAdjustmentValue("scanningFlareCorrection");
  renderer->set(names::scanningFlareCorrection, f);

  // The printing-density offset of exposure, filters and flare, turned into a scanner-density
  // floor through the inverse linear fit: dMin = base + (v - 0.2) pd2xd + 0.2.
  const double ePrime = e + (m + y) / 3.0 + std::log2(f + 0.24) + kFlareOffset;
  const double v[3] = {ePrime, ePrime - m, ePrime - y};
  cv::Vec3d dMin;
  for (int j = 0; j < 3; ++j) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) sum += (v[i] - kDensityPivot) * pd2xd(i, j);
    dMin[j] = scannerBaseDensity[j] + sum + kDensityPivot;
  }
  renderer->set(names::dMin, dMin);

  const char* const featureMatrices[6] = {names::xd2pd9A, names::xd2pd9B, names::xd2pd9C,
                                          names::xd2pd9D, names::xd2pd9E, names::xd2pd9F};
  for (int k = 0; k < 6; ++k) {
    double weights[3][3];
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 3; ++j) weights[c][j] = xd2pd9(3 * k + j, c);
    renderer->set(featureMatrices[k], weights);
  }
  renderer->set(names::xd2pd9G, cv::Vec3d(xd2pd9(18, 0), xd2pd9(18, 1), xd2pd9(18, 2)));

  renderer->set(names::B, B);
  renderer->set(names::sensiMin, sensiMin);
  renderer->set(names::sensiMax, sensiMax);
  renderer->setTexture(names::sensiC, sensiC);
  renderer->setTexture(names::sensiM, sensiM);
  renderer->setTexture(names::sensiY, sensiY);
  renderer->setTexture(names::dyeToLogY, dyeToLogY);
  renderer->set(names::ccm, ccm);
  renderer->set(names::pmat, pmat);

  const double denoise = getAdjustmentValue("denoising") * 0.1;
  renderer->setInputDenoising(denoise * denoise);
  renderer->setInputSharpening(getAdjustmentValue("sharpening"));

  renderer->set(names::highlightRecoveryStart, kHighlightRecoveryStart);
  renderer->set(names::highlightRecovery, getAdjustmentValue("highlightRecovery"));
  renderer->set(names::shadowRecoveryStart, kShadowRecoveryStart);
  renderer->set(names::shadowRecovery, -getAdjustmentValue("shadowRecovery"));
  renderer->set(names::outputBrightness, getAdjustmentValue("brightness"));
  renderer->set(names::outputContrast, (getAdjustmentValue("contrast") + 1.0) * 0.5);
}

}  // namespace halidor
