// The calibration fit of the colour-negative process: a simulated 140-patch chart on the film,
// seen once through the camera and once through the printing-density standard, gives the
// least-squares maps between the two kinds of density.
#include <cmath>
#include <iostream>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "core/color.h"
#include "process/messages.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"

namespace halidor {

namespace {

// Densities of channels whose response is not positive.
constexpr double kNoResponseDensity = 1021.0;

// Solves min |A X - B| through a divide-and-conquer SVD with thin factors (minimum norm for a
// rank-deficient A).
Eigen::MatrixXd _leastSquares(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  return svd.solve(b);
}

// Scales column c to sum 1. A column without a positive sum (a zero sensor channel) stays as it
// is, so that its responses read 0 rather than NaN.
void _normaliseColumn(Eigen::MatrixXd& m, int c) {
  const double sum = m.col(c).sum();
  if (sum > 0.0) m.col(c) /= sum;
}

}  // namespace

Eigen::VectorXd ColorNegativeProcess2023::filmBaseAndDyeTransmission(cv::Vec3d dyeAmounts, bool withBase) const {
  Eigen::VectorXd transmission(spectrumSize);
  for (int i = 0; i < spectrumSize; ++i) {
    double density = dyeAmounts[0] * filmProfile.dyeDensities[0][i] + dyeAmounts[1] * filmProfile.dyeDensities[1][i] +
                     dyeAmounts[2] * filmProfile.dyeDensities[2][i];
    if (withBase) density += filmProfile.baseDensity[i];
    transmission(i) = std::pow(10.0, -density);
  }
  return transmission;
}

Eigen::MatrixXd ColorNegativeProcess2023::printingDensitySensitivitiesWithFilmBase() const {
  const Eigen::VectorXd base = filmBaseAndDyeTransmission({0, 0, 0}, true);
  Eigen::MatrixXd weights = printingDensitySensitivities;
  for (int c = 0; c < 3; ++c) {
    weights.col(c) = weights.col(c).cwiseProduct(base);
    _normaliseColumn(weights, c);
  }
  return weights;
}

Eigen::MatrixXd ColorNegativeProcess2023::transmissionSamples(bool withBase) const {
  const Eigen::Index n = colorChartPrintDensities.rows();
  Eigen::MatrixXd samples(n, spectrumSize);
  for (Eigen::Index row = 0; row < n; ++row) {
    const double pd[3] = {colorChartPrintDensities(row, 0), colorChartPrintDensities(row, 1),
                          colorChartPrintDensities(row, 2)};
    double dyes[3];
    multiplyMatrix9x3(printingDensityToDye, pd, dyes);
    samples.row(row) = filmBaseAndDyeTransmission({dyes[0], dyes[1], dyes[2]}, withBase).transpose();
  }
  return samples;
}

Eigen::MatrixXd ColorNegativeProcess2023::responseSamples3(const Eigen::MatrixXd& weights, bool withBase,
                                                          const Eigen::MatrixXd& post) const {
  const Eigen::MatrixXd transmissions = transmissionSamples(withBase);
  const Eigen::Index n = transmissions.rows();
  Eigen::MatrixXd densities(3, n);
  for (Eigen::Index patch = 0; patch < n; ++patch) {
    Eigen::RowVectorXd response = transmissions.row(patch) * weights;
    if (post.size() != 0) response = response * post;
    for (int j = 0; j < 3; ++j) {
      const double v = response(j);
      if (!(v > 0.0)) {
        std::cout << processmsg::kNegativeResponseValue << v << processmsg::kAtIndex << patch << "," << j << "\n";
        densities(j, patch) = kNoResponseDensity;
      } else {
        densities(j, patch) = std::max(-std::log2(v), 0.0);
      }
    }
  }
  return densities;
}

Eigen::VectorXd ColorNegativeProcess2023::response3ToResponse9(const Eigen::Vector3d& r) {
  Eigen::VectorXd f(featureCount);
  f << r(0), r(1), r(2), r(0) * r(1), r(1) * r(2), r(2) * r(0), r(0) * r(0), r(1) * r(1), r(2) * r(2),
      r(0) * r(0) * r(1), r(0) * r(0) * r(2), r(1) * r(1) * r(0), r(1) * r(1) * r(2), r(2) * r(2) * r(0),
      r(2) * r(2) * r(1), r(0) * r(0) * r(0), r(1) * r(1) * r(1), r(2) * r(2) * r(2), 1.0;
  return f;
}

Eigen::MatrixXd ColorNegativeProcess2023::responseSamples9(const Eigen::MatrixXd& weights, bool withBase,
                                                          const Eigen::MatrixXd& post) const {
  const Eigen::MatrixXd r = responseSamples3(weights, withBase, post);
  Eigen::MatrixXd features(featureCount, r.cols());
  for (Eigen::Index n = 0; n < r.cols(); ++n) features.col(n) = response3ToResponse9(r.col(n));
  return features;
}

void ColorNegativeProcess2023::calculate() {
  ++fitCount_;
  // 1-3: printing density of one unit of each dye, and its inverse.
  const Eigen::MatrixXd printingWeights = printingDensitySensitivitiesWithFilmBase();
  for (int k = 0; k < 3; ++k) {
    cv::Vec3d unit(0, 0, 0);
    unit[k] = 1.0;
    const Eigen::RowVectorXd response = filmBaseAndDyeTransmission(unit, false).transpose() * printingWeights;
    for (int j = 0; j < 3; ++j) dyeToPrintingDensity[j][k] = -std::log2(response(j));
  }
  invertMatrix9(dyeToPrintingDensity, printingDensityToDye);

  // 4: the light and the camera over the fit's 38 samples. A stored sensor may carry fewer
  // than three curves: the missing channels are fitted as zero curves (no response, with the
  // warning of responseSamples3) rather than read out of range.
  Eigen::VectorXd light(spectrumSize);
  for (int i = 0; i < spectrumSize; ++i) light(i) = illuminant.spectralDistribution[i];
  const auto& curves = sensor.spectralSensitivities;
  if (curves.size() < 3) printf(processmsg::kFitSensorTooFewCurves, sensor.id.c_str(), curves.size());
  Eigen::MatrixXd camera = Eigen::MatrixXd::Zero(spectrumSize, 3);
  for (int c = 0; c < 3 && c < int(curves.size()); ++c)
    for (int i = 0; i < spectrumSize; ++i) camera(i, c) = curves[c][i];

  // 5: the scanner's density of a reference film-base colour, XYZ (1, 0.9, 0.5).
  const double baseXYZ[3] = {1.0, 0.9, 0.5};
  if (sensor.id == profiles::SystemProfileRegistry::SENSOR_XYZ) {
    for (int c = 0; c < 3; ++c) scannerBaseDensity[c] = -std::log2(baseXYZ[c]);
  } else {
    double xyzToNative[3][3], native[3];
    inputColorSpaceData.getXYZToNativeMatrix(xyzToNative);
    multiplyMatrix9x3(xyzToNative, baseXYZ, native);
    for (int c = 0; c < 3; ++c) scannerBaseDensity[c] = -std::log2(native[c]);
  }

  // 6: camera sensitivity through the light and the clear film base, normalised so that the
  // base itself reads density 0.
  const Eigen::VectorXd base = filmBaseAndDyeTransmission({0, 0, 0}, true);
  scannerSensitivitiesWithFilmBase.resize(spectrumSize, 3);
  for (int c = 0; c < 3; ++c) {
    scannerSensitivitiesWithFilmBase.col(c) = camera.col(c).cwiseProduct(light).cwiseProduct(base);
    _normaliseColumn(scannerSensitivitiesWithFilmBase, c);
  }

  // 7-8: both weights hold the base already, so the dyes alone are simulated: densities above base.
  const Eigen::MatrixXd none;
  const Eigen::MatrixXd scan = responseSamples3(scannerSensitivitiesWithFilmBase, false, none);
  const Eigen::MatrixXd printing = responseSamples3(printingWeights, false, none);
  Eigen::MatrixXd scanFeatures(featureCount, scan.cols()), printingFeatures(featureCount, printing.cols());
  for (Eigen::Index n = 0; n < scan.cols(); ++n) {
    scanFeatures.col(n) = response3ToResponse9(scan.col(n));
    printingFeatures.col(n) = response3ToResponse9(printing.col(n));
  }

  // 9-10: the least-squares maps.
  xd2pd = _leastSquares(scan.transpose(), printing.transpose());
  xd2pd9 = _leastSquares(scanFeatures.transpose(), printing.transpose());
  pd2xd9 = _leastSquares(printingFeatures.transpose(), scan.transpose());
  pd2xd = xd2pd.inverse();
}

}  // namespace halidor
