/*
 * Turns the density curves of seven paper grades into one texture and hands it to the renderer
 * with the settings. The constructor applies flare, samples each grade finely, shifts the grades
 * to meet at one density, then resamples them over base-2 log exposure, a row per exposure and a
 * column per grade. Each construction repeats this work, while clones share the finished pixels.
 * updateRenderer sends the table together with the exposure range its rows span.
 */
#include "process/process.bw_neg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>

#include <boost/math/interpolators/cardinal_cubic_b_spline.hpp>

#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "process/messages.h"

namespace halidor {

namespace bwNeg = programs::bwNeg;

namespace {

constexpr int kGrades = 7;
constexpr int kSamples = 4096;
// The grades' densities are given at base-10 log exposures 0, 0.15, ... 2.40.
constexpr double kKnotSpacing = 0.15;
constexpr double kSampleSpacing = 2.4 / (kSamples - 1);
// All grades share this density at one exposure, so a change of contrast pivots there instead of
// shifting the whole print.
constexpr double kAlignDensity = 0.7;
// Being negative, it lowers the transmittance and deepens the dark end: 2.08 becomes about 2.47,
// while 0.01 hardly moves. Table densities must stay below about 2.30, where the transmittance
// would reach zero and have no logarithm.
constexpr double kFlare = -0.005;

// Base-10 paper density of each grade, softest first.
constexpr std::array<std::array<double, 17>, kGrades> kGradeDensities = {{
    {0.01, 0.06, 0.15, 0.28, 0.44, 0.61, 0.78, 0.95, 1.12, 1.29, 1.45, 1.6, 1.74, 1.87, 1.99, 2.05, 2.08},
    {0.01, 0.03, 0.11, 0.26, 0.42, 0.59, 0.78, 0.99, 1.2, 1.42, 1.65, 1.86, 1.99, 2.04, 2.06, 2.08, 2.08},
    {0.01, 0.03, 0.1, 0.24, 0.43, 0.62, 0.85, 1.13, 1.49, 1.82, 2.0, 2.05, 2.06, 2.07, 2.08, 2.08, 2.08},
    {0.01, 0.02, 0.08, 0.21, 0.41, 0.67, 1.01, 1.47, 1.87, 2.01, 2.04, 2.06, 2.07, 2.08, 2.08, 2.08, 2.08},
    {0.01, 0.02, 0.06, 0.21, 0.46, 0.85, 1.4, 1.87, 2.01, 2.04, 2.06, 2.07, 2.07, 2.08, 2.08, 2.08, 2.08},
    {0.01, 0.01, 0.02, 0.03, 0.05, 0.2, 0.61, 1.25, 1.82, 2.03, 2.05, 2.07, 2.08, 2.08, 2.08, 2.08, 2.08},
    {0.01, 0.01, 0.01, 0.01, 0.02, 0.1, 0.47, 1.18, 1.79, 2.01, 2.05, 2.07, 2.08, 2.08, 2.08, 2.08, 2.08},
}};

using Spline = boost::math::interpolators::cardinal_cubic_b_spline<float>;
// NaN makes the Boost spline estimate the slope at that end from the data.
constexpr float kEstimateDerivative = std::numeric_limits<float>::quiet_NaN();

}  // namespace

BWNegativeProcess2023::BWNegativeProcess2023() {
  B = std::pow(10.0, -0.01);

  // Each grade, with flare, sampled 4096 times over its log exposure range 0 to 2.4.
  std::array<std::vector<double>, kGrades> samples;
  // Zero stands for not found yet. That works because each grade starts near density 0.01, so
  // sample 0 cannot be the crossing.
  std::array<int, kGrades> crossing{};
  for (int i = 0; i < kGrades; ++i) {
    std::vector<double> densities(kGradeDensities[i].begin(), kGradeDensities[i].end());
    for (double& d : densities) {
      const double t = std::pow(10.0, -d);
      d = -std::log10(t + (1.0 - t) * kFlare);
    }
    const Spline spline(densities.begin(), densities.end(), 0.0f, float(kKnotSpacing), kEstimateDerivative,
                        kEstimateDerivative);
    samples[i].resize(kSamples);
    for (int j = 0; j < kSamples; ++j) {
      const float x = float(double(float(j)) * kSampleSpacing);
      samples[i][j] = spline(x);
      // Keeps the first sample above the density; later ones are higher still but find the entry
      // already set.
      if (crossing[i] == 0 && samples[i][j] > kAlignDensity) crossing[i] = j;
    }
  }

  // Aligned so that every grade passes kAlignDensity at sample n: copies of the first sample
  // in front, copies of the last behind.
  int n = 0;
  for (int c : crossing) n = std::max(n, c);
  // Each grade gets n - crossing samples in front and crossing behind, so all have this length.
  // With n = 1600, a grade crossing at 1400 gets 200 in front, which moves its crossing to 1600,
  // and 1400 behind.
  const int rows = n + kSamples;
  std::array<std::vector<double>, kGrades> aligned;
  for (int i = 0; i < kGrades; ++i) {
    aligned[i].assign(n - crossing[i], samples[i].front());
    aligned[i].insert(aligned[i].end(), samples[i].begin(), samples[i].end());
    aligned[i].insert(aligned[i].end(), crossing[i], samples[i].back());
  }
  std::cout << processmsg::kExposureMidIs << n << processmsg::kExposureMidElement << aligned[0][n] << std::endl;

  // Base-10 log exposure of the first aligned sample, and one sample past the last (the
  // stored range keeps that extra sample, as stored settings were made with it).
  const double first = -1.0 - n * kSampleSpacing;
  // Sample n was placed at base-10 log exposure -1, an exposure of 0.1, which is also the value
  // behind midLogExposure. This end lies one step past the last sample.
  const double past = first + rows * kSampleSpacing;
  logExposureToDensityMin = std::log2(std::pow(10.0, first));
  logExposureToDensityMax = std::log2(std::pow(10.0, past));
  midLogExposure = std::log2(0.1);

  // Resampled evenly over base-2 log exposure, densities converted to base 2.
  logExposureToDensityCurves = cv::Mat(rows, kGrades, CV_32F);
  const double range = logExposureToDensityMax - logExposureToDensityMin;
  for (int i = 0; i < kGrades; ++i) {
    // The samples are spread from first to past, the same range the loop below covers, so k = 0
    // reads the first sample and k = rows - 1 the last.
    const Spline spline(aligned[i].begin(), aligned[i].end(), float(first), float((past - first) / (rows - 1)),
                        kEstimateDerivative, kEstimateDerivative);
    for (int k = 0; k < rows; ++k) {
      // Steps evenly in base 2; the spline is laid out in base 10, so the position is converted
      // back before each lookup.
      const double log2Exposure = logExposureToDensityMin + range * k / (rows - 1);
      const double value = spline(float(std::log10(std::exp2(log2Exposure))));
      // Multiplies the density by log2(10), about 3.32, so that 0.7 is stored as about 2.33 and
      // densities share the base of the exposures.
      logExposureToDensityCurves.at<float>(k, i) = float(std::log2(std::pow(10.0, value)));
    }
  }

  fields = {
      {"exposure", exposure, -4.0, 4.0, 0.0, 0.01, 0.1},
      {"contrast", contrast, -1.0, 5.0, 2.0, 0.1, 0.5},
      {"denoising", denoising, 0.0, 1.0, 0.08, 0.01, 0.05},
      {"sharpening", sharpening, 0.0, 2.0, 0.2, 0.01, 0.05},
      {"scanningFlareCorrection", other, 0.0, 0.05, 0.0, 0.001, 0.005},
      {"highlightRecovery", other, 0.0, 1.0, 0.0, 0.01, 0.1},
      {"shadowRecovery", other, 0.0, 1.0, 0.0, 0.01, 0.1},
  };
}

BWNegativeProcess2023::~BWNegativeProcess2023() = default;

std::string BWNegativeProcess2023::className() const { return "process.BWNegative.2023"; }

std::shared_ptr<Process> BWNegativeProcess2023::clone() const {
  return _cloneAs(*this);  // the table's pixels are shared
}

bool BWNegativeProcess2023::isNegative() const { return true; }

int BWNegativeProcess2023::currentImplementationVersion() const { return 1; }

std::unordered_map<std::string, double> BWNegativeProcess2023::getSimpleAutoAdjustments(ImageFormat) const {
  return {{"contrast", 2.0}, {"brightness", 0.0}};
}

std::vector<std::string> BWNegativeProcess2023::getSophisticatedAutoAdjustmentFields(ImageFormat) const {
  return {"exposure"};
}

void BWNegativeProcess2023::updateRenderer(ImageFormat format, std::shared_ptr<GLRenderer> renderer) {
  updateRendererBegin(format, renderer, bwNeg::name);
  // The setting is scaled and then squared, so doubling it quadruples the strength: 0.08 gives
  // 0.008 and then 0.000064.
  const double denoise = 0.1 * getAdjustmentValue("denoising");
  renderer->setInputDenoising(denoise * denoise);
  renderer->setInputSharpening(getAdjustmentValue("sharpening"));

  const double flare = getAdjustmentValue("scanningFlareCorrection");
  // log2((f + 0.24) / 0.24): 2.0588936890535687 is -log2(0.24).
  const double logExposure = getAdjustmentValue("exposure") + (std::log2(flare + 0.24) + 2.0588936890535687);
  // Without flare the added term is zero and the exposure passes unchanged; a flare of 0.05 adds
  // log2(0.29 / 0.24), about 0.27 stops.
  renderer->set(bwNeg::scanningFlareCorrection, flare);
  renderer->set(bwNeg::logExposure, logExposure);
  renderer->set(bwNeg::B, B);
  // These limits belong to the first and last rows of the texture set below; changing one without
  // the other would shift every density lookup.
  renderer->set(bwNeg::logExposureToDensityMin, logExposureToDensityMin);
  renderer->set(bwNeg::logExposureToDensityMax, logExposureToDensityMax);
  // The two recovery zones start one stop either side of the middle exposure 0.1, at 0.2 and 0.05.
  renderer->set(bwNeg::highlightStart, midLogExposure + 1.0);
  renderer->set(bwNeg::shadowStart, midLogExposure - 1.0);
  // The grade index: 0 to 6 over the field's range.
  renderer->set(bwNeg::contrast, getAdjustmentValue("contrast") + 1.0);
  renderer->setTexture(bwNeg::logExposureToDensityCurves, logExposureToDensityCurves);
  renderer->set(bwNeg::highlightRecovery, getAdjustmentValue("highlightRecovery"));
  renderer->set(bwNeg::shadowRecovery, getAdjustmentValue("shadowRecovery"));
}

}  // namespace halidor
