#include "pipeline/autooptimizers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/segmentation.hpp>

#include "core/color.h"
#include "core/histogram.h"
#include "pipeline/messages.h"
#include "pipeline/visuallogger.h"

namespace halidor {

namespace msg = pipelinemsg;

namespace {

// Full scale of a read-back cell.
constexpr double kFullScale = 65535.0;
// Segments brighter than this (in full scale) are clipped and count for little.
constexpr double kClipLevel = 0.95;
constexpr double kClippedWeight = 0.01;

// Labels the regions of like colour of the first cell of a fine search; every later cell of
// the search renders the same picture, so its labels serve for all. Sigma 0 (OpenCV takes it
// as 0.001: no blur), k 1 on 16-bit levels and regions of at least 3 pixels.
void _segmentOnce(const cv::Mat& cell, cv::Mat& segments) {
  if (!segments.empty()) return;
  cv::Ptr<cv::ximgproc::segmentation::GraphSegmentation> segmentation =
      cv::ximgproc::segmentation::createGraphSegmentation(0.0, 1.0, 3);
  segmentation->processImage(cell, segments);
}

ProcessAdjustmentField _firstFieldOf(const Process& process, ProcessAdjustmentFieldParadigm paradigm) {
  for (const ProcessAdjustmentField& field : process.fields)
    if (field.paradigm == paradigm) return field;
  return ProcessAdjustmentField::invalid();
}

}  // namespace

// ---- ExposureOptimizer ---------------------------------------------------------------------------

ExposureOptimizer::ExposureOptimizer(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer,
                                     const Image& image, cv::Mat settingsTransform, cv::Size outputSize,
                                     ProcessAutoAdjuster::Mode mode)
    : BaseOptimizer(std::move(process), std::move(renderer), image, std::move(settingsTransform), outputSize, mode) {
  fields = {this->process->getAdjustmentField("exposure")};
  if (!ProcessAutoAdjuster::debugPath.empty()) {
    logger = std::make_shared<VisualLogger>(ProcessAutoAdjuster::debugPath, msg::kLogExposure);
    logger->log(mask, msg::kLogMask);
  }
}

double ExposureOptimizer::score(cv::Mat cell) {
  if (cell.empty()) return DBL_MAX;
  cv::Mat gray;
  cv::cvtColor(cell, gray, cv::COLOR_RGB2GRAY);

  double density;
  if (mode == ProcessAutoAdjuster::fineTune) {
    _segmentOnce(cell, segments);
    double weighted = 0.0, total = 0.0;
    for (const SegmentStatistics& s : getSegmentSizesAndAverages(gray, segments)) {
      const double d = s.channelMeans[0] / kFullScale;
      // Labels that no pixel carries have neither size nor weight.
      const double weight = d > kClipLevel ? kClippedWeight : std::sqrt(double(s.pixelCount)) * s.meanWeight;
      weighted += d * weight;
      total += weight;
    }
    density = -std::log10(weighted / total);
  } else {
    const double average = Histogram(gray, mask, 0).average();
    density = -std::log10(average / kFullScale);
    if (logger) {
      logger->log(msg::kLogUnweightedDensity + std::to_string(-std::log10(cv::mean(gray)[0] / kFullScale)));
      logger->log(msg::kLogAverageDensity + std::to_string(density));
    }
  }
  const double score = (density - kTargetDensity) * (density - kTargetDensity);
  if (logger) {
    // Copies: the cell is a view of the grid that later cells are cut from.
    cv::Mat shownCell = cell.clone(), shownGray = gray.clone();
    linearToSRGBMat(shownCell);
    linearToSRGBMat(shownGray);
    logger->log(std::vector<cv::Mat>{shownCell, shownGray}, msg::kLogScore + std::to_string(score));
  }
  return score;
}

// ---- ColorBalanceOptimizer -----------------------------------------------------------------------

ColorBalanceOptimizer::ColorBalanceOptimizer(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer,
                                             const Image& image, cv::Mat settingsTransform, cv::Size outputSize,
                                             ProcessAutoAdjuster::Mode mode)
    : BaseOptimizer(std::move(process), std::move(renderer), image, std::move(settingsTransform), outputSize, mode) {
  fields = {_firstFieldOf(*this->process, magentaGreen), _firstFieldOf(*this->process, yellowBlue)};
  if (!ProcessAutoAdjuster::debugPath.empty()) {
    logger = std::make_shared<VisualLogger>(ProcessAutoAdjuster::debugPath, msg::kLogColor);
    logger->log(mask, msg::kLogWeightedMask);
  }
}

double ColorBalanceOptimizer::score(cv::Mat cell) {
  // An empty cell has means of 0 and would score 0, the best possible; it must never win.
  if (cell.empty()) return DBL_MAX;

  if (mode == ProcessAutoAdjuster::fineTune) {
    _segmentOnce(cell, segments);
    cv::Mat ycc;
    cv::cvtColor(cell, ycc, cv::COLOR_RGB2YCrCb);
    double total = 0.0, crSum = 0.0, cbSum = 0.0;
    for (const SegmentStatistics& s : getSegmentSizesAndAverages(ycc, segments)) {
      const double y = s.channelMeans[0] / kFullScale;
      const double cr = s.channelMeans[1] / kFullScale;
      const double cb = s.channelMeans[2] / kFullScale;
      // Strongly coloured regions count less: chroma distances reach at most 0.5, so the
      // factor stays in [0, 1].
      const double weight = std::sqrt(double(s.pixelCount)) * (y > kClipLevel ? kClippedWeight : 1.0) *
                            (1.0 - 2.0 * ((cr - 0.5) * (cr - 0.5) + (cb - 0.5) * (cb - 0.5)));
      total += weight;
      crSum += weight * cr;
      cbSum += weight * cb;
    }
    if (total == 0.0) return FLT_MAX;
    const double meanCr = crSum / total, meanCb = cbSum / total;
    const double cr = std::abs(meanCr - 0.5) + 1.0;
    const double cb = std::abs(meanCb - 0.5) + 1.0;
    const double score = cr * cr + cb * cb;
    if (logger) {
      cv::Mat shown = cell.clone();
      linearToSRGBMat(shown);
      cv::cvtColor(shown, shown, cv::COLOR_RGBA2BGR);
      logger->log(shown, msg::kLogCrCbAverages + std::to_string(meanCr) + " " + std::to_string(meanCb) +
                             msg::kLogChannelScore + std::to_string(score));
    }
    return score;
  }

  // Bin centres, not true means: a black cell averages 32 / 65535 per channel and scores 1,
  // like grey, so it never beats a neutral cell.
  double means[3];
  for (int c = 0; c < 3; ++c) means[c] = Histogram(cell, cv::Mat(), c).average() / kFullScale;
  const auto [lowest, highest] = std::minmax({means[0], means[1], means[2]});
  return highest / (lowest + 2.2250738585072014e-308);
}

}  // namespace halidor
