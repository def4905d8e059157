// The print stage of the colour-negative process replicated on the CPU, and the development
// tools built on it: the printing densities of the reference chart and a gamut picture.
// Nothing on the engine's roads calls these.
//
// The replica reads the dye-to-reflection-density curve at its own control points (dye amount
// 0.15 k), while the GPU table puts control point k at 4.95 k / 34; the two differ slightly by
// design.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <vector>

#include <nlopt.hpp>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "io/imagesaver.h"
#include "process/messages.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"
#include "profiles/spectral.h"

namespace halidor {

namespace {

// Dye-amount spacing of the dye-to-reflection-density control points.
constexpr float kDyeStep = 0.15f;
// The search box of printing densities, and its start.
constexpr double kDensityLow = 0.0;
constexpr double kDensityHigh = 4.0;
constexpr double kDensityStart = 1.5;
constexpr double kDensityInitialStep = 0.5;
constexpr double kRelativeTolerance = 1e-4;
constexpr int kMaximumEvaluations = 10000;
// Each chart patch becomes a block of this many pixels in both directions.
constexpr int kChartImageScale = 50;
// Gamut picture: dots of radius 2 for transmittances 1, 1/1.1, … down to 0.001 per channel.
constexpr int kGamutSteps = 73;
constexpr double kGamutRatio = 1.1;
constexpr int kGamutDotRadius = 2;

constexpr char kChartImageName[] = "dyeSamples.tiff";
constexpr char kGamutImageName[] = "colornegative-output-gamut.tiff";

// D50 (the model's white) to D65 (sRGB's), Bradford.
void _d50ToD65(const double* xyz, double* out) {
  double adaptation[3][3];
  getBradfordAdaptationMatrixFromXy(ILLUMINANT_D50_XY, ILLUMINANT_D65_XY, adaptation);
  multiplyMatrix9x3(adaptation, xyz, out);
}

std::string _outputPath(const std::string& directory, const char* name) {
  return (std::filesystem::path(directory) / name).string();
}

struct _SearchTarget {
  ColorNegativeProcess2023* process;
  double lab[3];
};

double _searchObjective(unsigned, const double* x, double*, void* data) {
  auto* target = static_cast<_SearchTarget*>(data);
  return target->process->_printingDensityObjective(x, target->lab);
}

}  // namespace

void ColorNegativeProcess2023::_buildReplicaSplines() {
  std::lock_guard<std::mutex> lock(cmySplinesMutex);
  if (!cmySplines.empty()) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const cv::Mat* table : {&sensiC, &sensiM, &sensiY}) {
    const float* values = table->ptr<float>();
    const float step = float((sensiMax - sensiMin) / (table->rows - 1));
    cmySplines.push_back(std::make_shared<FloatBSpline>(values, size_t(table->rows), float(sensiMin), step, nan, nan));
  }
  dyeToLogYSpline = std::make_shared<FloatBSpline>(dyeToLogYControlPoints.ptr<float>(),
                                                   size_t(dyeToLogYControlPoints.rows), 0.0f, kDyeStep, nan, nan);
}

cv::Vec3d ColorNegativeProcess2023::pdToXYZ(cv::Vec3d pd) {
  _buildReplicaSplines();
  double dyes[3];
  for (int c = 0; c < 3; ++c) {
    const double x = std::clamp(-pd[c], sensiMin, sensiMax);
    dyes[c] = (*cmySplines[c])(float(x));
  }
  multiplyMatrix9x3(ccm, dyes, dyes);
  double reflectance[3];
  for (int c = 0; c < 3; ++c) {
    // Not limited: dye amounts outside 0 … 4.95 read the spline's continuation.
    const double density = (*dyeToLogYSpline)(float(dyes[c]));
    reflectance[c] = std::pow(10.0, -density);
  }
  cv::Vec3d xyz;
  multiplyMatrix9x3(pmat, reflectance, xyz.val);
  return xyz * B;
}

double ColorNegativeProcess2023::_printingDensityObjective(const double* pd, const double* targetLab) {
  for (int c = 0; c < 3; ++c)
    if (pd[c] < 0.0) return DBL_MAX;
  const cv::Vec3d xyz = pdToXYZ({pd[0], pd[1], pd[2]});
  double lab[3];
  xyzToLabD50(xyz.val, lab);
  const double dl = lab[0] - targetLab[0], da = lab[1] - targetLab[1], db = lab[2] - targetLab[2];
  return std::sqrt(dl * dl + da * da + db * db);
}

cv::Vec3d ColorNegativeProcess2023::estimate_pdForXYZ(cv::Vec3d xyz, double) {
  _SearchTarget target{this, {}};
  xyzToLabD50(xyz.val, target.lab);
  // Debian's NLopt is built without AGS (it reports "AGS (NOT COMPILED)" and throws from
  // optimize), so the search uses DIRECT-L, the locally biased DIRECT, with the same box,
  // start, step, tolerance and evaluation limit.
  nlopt::opt optimizer(nlopt::GN_DIRECT_L, 3);
  optimizer.set_lower_bounds(std::vector<double>(3, kDensityLow));
  optimizer.set_upper_bounds(std::vector<double>(3, kDensityHigh));
  optimizer.set_ftol_rel(kRelativeTolerance);
  optimizer.set_maxeval(kMaximumEvaluations);
  optimizer.set_initial_step(std::vector<double>(3, kDensityInitialStep));
  optimizer.set_min_objective(_searchObjective, &target);
  std::vector<double> p(3, kDensityStart);
  double best = 0.0;
  try {
    optimizer.optimize(p, best);
  } catch (const std::exception& e) {
    printf(processmsg::kPrintingDensitySearchFailed, e.what());
  }
  printf("%s", processmsg::kSearchDone);
  return {p[0], p[1], p[2]};
}

Eigen::MatrixXd ColorNegativeProcess2023::calculateColorChartPrintDensities(const std::string& outputDirectory) {
  using profiles::SystemProfileRegistry;
  // The last-fit identifiers stay: the next renderer set-up refits when the film changed.
  filmProfile =
      SystemProfileRegistry::instance()->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  calculate();

  const int n = colorChartSamplesXYZ.rows;
  Eigen::MatrixXd densities(n, 3);
  cv::Mat image(n, 2, CV_16UC3);
  auto toPixel = [](const double* xyzD50) {
    double xyzD65[3];
    _d50ToD65(xyzD50, xyzD65);
    const cv::Vec3d rgb = xyzTosRGB({xyzD65[0], xyzD65[1], xyzD65[2]});
    cv::Vec3w pixel;
    for (int c = 0; c < 3; ++c) pixel[2 - c] = ushort(std::clamp(rgb[c], 0.0, 1.0) * 65535.0);  // BGR
    return pixel;
  };
  for (int i = 0; i < n; ++i) {
    const cv::Vec3d xyz(colorChartSamplesXYZ.at<float>(i, 0), colorChartSamplesXYZ.at<float>(i, 1),
                        colorChartSamplesXYZ.at<float>(i, 2));
    cv::Vec3d p = estimate_pdForXYZ(xyz);
    for (int c = 0; c < 3; ++c) p[c] = std::max(p[c], 0.0);
    for (int c = 0; c < 3; ++c) densities(i, c) = p[c];
    const cv::Vec3d reproduction = pdToXYZ(p);
    image.at<cv::Vec3w>(i, 0) = toPixel(xyz.val);
    image.at<cv::Vec3w>(i, 1) = toPixel(reproduction.val);
  }
  cv::Mat enlarged;
  cv::resize(image, enlarged, cv::Size(), kChartImageScale, kChartImageScale, cv::INTER_NEAREST);
  saveMat(enlarged, _outputPath(outputDirectory, kChartImageName), 16);
  return densities;
}

void ColorNegativeProcess2023::calculateAndPrintColorChartPrintDensities(const std::string& outputDirectory) {
  const Eigen::MatrixXd densities = calculateColorChartPrintDensities(outputDirectory);
  printf(processmsg::kColorChartPrintDensities, int(densities.rows()));
  for (Eigen::Index i = 0; i < densities.rows(); ++i)
    std::cout << densities(i, 0) << "," << densities(i, 1) << "," << densities(i, 2) << ",\n";
  std::cout.flush();
}

cv::Mat ColorNegativeProcess2023::makeGamutTestImage(const std::string& outputDirectory) {
  cv::Mat image = rgbGamutMat(sRGBToXYZMatrix);
  for (int i = 0; i < kGamutSteps; ++i) {
    const double a = std::pow(kGamutRatio, -i);
    for (int j = 0; j < kGamutSteps; ++j) {
      const double b = std::pow(kGamutRatio, -j);
      for (int k = 0; k < kGamutSteps; ++k) {
        const double c = std::pow(kGamutRatio, -k);
        const cv::Vec3d xyzD50 = pdToXYZ({-std::log2(a), -std::log2(b), -std::log2(c)});
        double xyz[3], rgb[3];
        _d50ToD65(xyzD50.val, xyz);
        const cv::Vec3d xyY = xyzToXyY({xyz[0], xyz[1], xyz[2]});
        xyzToSRGB(xyz, rgb);
        const cv::Point centre(int(std::lround(xyY[0] * image.cols)), int(std::lround((1.0 - xyY[1]) * image.rows)));
        cv::circle(image, centre, kGamutDotRadius, cv::Scalar(rgb[2], rgb[1], rgb[0]), cv::FILLED, cv::LINE_8);
      }
    }
  }
  saveMat(image, _outputPath(outputDirectory, kGamutImageName), 16);
  return image;
}

cv::Mat ColorNegativeProcess2023::makeXdToPdTestImage() { return cv::Mat(); }

}  // namespace halidor
