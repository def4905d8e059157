// The exposure and colour-balance scores of single cells and the segment statistics, on
// cells made in code (CV_16UC4 linear RGBA, 65535 for 1.0, as the grid read-back gives them).
#include "pipeline/autooptimizers.h"

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "core/histogram.h"
#include "process/process_support.h"
#include "support/tempdir.h"

using namespace halidor;

namespace {

constexpr int kCoarse = 16, kFine = 192;

cv::Mat flatCell(int size, double r, double g, double b) {
  return cv::Mat(size, size, CV_16UC4, cv::Scalar(r * 65535, g * 65535, b * 65535, 65535));
}

// 16-bit level v as a 16-bit histogram's bin centre sees it (bins 64 wide), in full scale.
double binCentre(double v) { return (std::floor(std::round(v * 65535) / 64) * 64 + 32) / 65535; }

struct Optimizers {
  std::shared_ptr<DigitalProcess> process = test::makeQuietly<DigitalProcess>();
  Image image{cv::Mat(32, 32, CV_16UC3, cv::Scalar::all(10000)), test::rawFormat()};
  ExposureOptimizer exposure(ProcessAutoAdjuster::Mode mode) {
    return {process, nullptr, image, cv::Mat::eye(3, 3, CV_64F), {32, 32}, mode};
  }
  ColorBalanceOptimizer colour(ProcessAutoAdjuster::Mode mode) {
    return {process, nullptr, image, cv::Mat::eye(3, 3, CV_64F), {32, 32}, mode};
  }
};

// The exposure score of a mean level, the level first stored in 16 bits.
double densityScore(double level) {
  const double density = -std::log10(std::round(level * 65535) / 65535);
  return (density - 0.68) * (density - 0.68);
}

}  // namespace

TEST(ExposureOptimizer, FieldsAndMask) {
  Optimizers o;
  ExposureOptimizer coarse = o.exposure(ProcessAutoAdjuster::approximate);
  ASSERT_EQ(coarse.fields.size(), 1u);
  EXPECT_EQ(coarse.fields[0].name, "exposure");
  EXPECT_EQ(coarse.mask.size(), cv::Size(kCoarse, kCoarse));
  EXPECT_EQ(coarse.mask.type(), CV_32F);
  EXPECT_EQ(o.exposure(ProcessAutoAdjuster::fineTune).mask.size(), cv::Size(kFine, kFine));
  EXPECT_FALSE(coarse.logger);

  // Another name for the exposure field: the invalid record, searched under "".
  o.process->fields[0].name = "gain";
  EXPECT_EQ(o.exposure(ProcessAutoAdjuster::approximate).fields[0].name, "");
  EXPECT_EQ(o.exposure(ProcessAutoAdjuster::approximate).fields[0].paradigm, -1);
}

TEST(ExposureOptimizer, ApproximateScoreOfTheCentreWeightedGrey) {
  Optimizers o;
  ExposureOptimizer optimizer = o.exposure(ProcessAutoAdjuster::approximate);
  // 10^-0.68 = 0.2089: a grey at the target scores about 0.
  EXPECT_LT(optimizer.score(flatCell(kCoarse, 0.209, 0.209, 0.209)), 1e-5);
  struct Case {
    double r, g, b, grey;  // grey: the RGB-order luma 0.299 R + 0.587 G + 0.114 B
  };
  const std::vector<Case> cases = {{0.5, 0.5, 0.5, 0.5},
                                   {1.0, 0.0, 0.0, 0.299},  // red first, as the renderer reads back
                                   {0.0, 0.0, 1.0, 0.114},
                                   {0.05, 0.05, 0.05, 0.05}};
  for (const Case& c : cases) {
    EXPECT_NEAR(optimizer.score(flatCell(kCoarse, c.r, c.g, c.b)), densityScore(binCentre(c.grey)), 2e-4) << c.grey;
  }
  // The centre decides: the target grey in the middle and white at the rim beats the reverse.
  cv::Mat centred = flatCell(kCoarse, 1, 1, 1), rim = flatCell(kCoarse, 0.209, 0.209, 0.209);
  centred(cv::Rect(4, 4, 8, 8)).setTo(cv::Scalar(0.209 * 65535, 0.209 * 65535, 0.209 * 65535, 65535));
  rim(cv::Rect(4, 4, 8, 8)).setTo(cv::Scalar::all(65535));
  EXPECT_LT(optimizer.score(centred), optimizer.score(rim));
  EXPECT_EQ(optimizer.score(cv::Mat()), DBL_MAX);
}

TEST(ExposureOptimizer, FineScoreWeighsSegmentsAndDiscountsClippedOnes) {
  Optimizers o;
  {
    // One flat colour: one segment, the 199 other records empty and without effect.
    ExposureOptimizer optimizer = o.exposure(ProcessAutoAdjuster::fineTune);
    EXPECT_NEAR(optimizer.score(flatCell(kFine, 0.3, 0.3, 0.3)), densityScore(0.3), 1e-5);
    ASSERT_EQ(optimizer.segments.size(), cv::Size(kFine, kFine));
    double lo, hi;
    cv::minMaxLoc(optimizer.segments, &lo, &hi);
    EXPECT_EQ(lo, hi);
    // The labels stay for the rest of the search: a second cell is read through them.
    EXPECT_NEAR(optimizer.score(flatCell(kFine, 0.1, 0.1, 0.1)), densityScore(0.1), 1e-5);
  }
  {
    // Left half clipped white, right half at the target: the clipped half weighs 0.01 and
    // barely moves the mean. Weighted by size alone it would be (0.99 + 0.2089) / 2.
    cv::Mat cell = flatCell(kFine, 0.2089, 0.2089, 0.2089);
    cell(cv::Rect(0, 0, kFine / 2, kFine)).setTo(cv::Scalar(0.99 * 65535, 0.99 * 65535, 0.99 * 65535, 65535));
    ExposureOptimizer optimizer = o.exposure(ProcessAutoAdjuster::fineTune);
    EXPECT_LT(optimizer.score(cell), 1e-5);
    double lo, hi;
    cv::minMaxLoc(optimizer.segments, &lo, &hi);
    EXPECT_NE(lo, hi);
  }
  {
    // Two unclipped halves count by size and centre weight alike: the mean of the two.
    cv::Mat cell = flatCell(kFine, 0.1, 0.1, 0.1);
    cell(cv::Rect(0, 0, kFine / 2, kFine)).setTo(cv::Scalar(0.5 * 65535, 0.5 * 65535, 0.5 * 65535, 65535));
    ExposureOptimizer optimizer = o.exposure(ProcessAutoAdjuster::fineTune);
    EXPECT_NEAR(optimizer.score(cell), densityScore(0.3), 1e-4);
  }
}

TEST(BaseOptimizer, SegmentSizesAndAverages) {
  Optimizers o;
  ExposureOptimizer optimizer = o.exposure(ProcessAutoAdjuster::fineTune);
  // Three labels across a 20 x 10 image, one of them above 199, which grows the list.
  cv::Mat image(10, 20, CV_16UC2, cv::Scalar(100, 7)), labels(10, 20, CV_32S, cv::Scalar(0));
  labels(cv::Rect(10, 0, 10, 10)).setTo(5);
  image(cv::Rect(10, 0, 10, 10)).setTo(cv::Scalar(300, 9));
  labels(cv::Rect(19, 9, 1, 1)).setTo(250);
  image(cv::Rect(19, 9, 1, 1)).setTo(cv::Scalar(65535, 1));

  const std::vector<SegmentStatistics> stats = optimizer.getSegmentSizesAndAverages(image, labels);
  ASSERT_EQ(stats.size(), 251u);
  EXPECT_EQ(stats[0].pixelCount, 100u);
  EXPECT_EQ(stats[5].pixelCount, 99u);
  EXPECT_EQ(stats[250].pixelCount, 1u);
  EXPECT_DOUBLE_EQ(stats[0].channelMeans[0], 100);
  EXPECT_DOUBLE_EQ(stats[0].channelMeans[1], 7);
  EXPECT_EQ(stats[0].channelMeans[2], 0);  // no third channel
  EXPECT_DOUBLE_EQ(stats[5].channelMeans[0], 300);
  EXPECT_DOUBLE_EQ(stats[250].channelMeans[0], 65535);
  for (int l : {1, 4, 6, 199, 249}) {
    EXPECT_EQ(stats[l].pixelCount, 0u) << l;
    EXPECT_EQ(stats[l].meanWeight, 0.0) << l;
    EXPECT_EQ(stats[l].channelMeans[0], 0.0) << l;
  }
  // The corner pixel carries the mask's minimum; the mask is symmetric, so both halves weigh alike.
  EXPECT_NEAR(stats[250].meanWeight, 0.01, 1e-6);
  const cv::Mat mask = getCenterWeightedMask(image.size(), 1.0, 0.0);
  EXPECT_NEAR(stats[0].meanWeight, cv::mean(mask(cv::Rect(0, 0, 10, 10)))[0], 1e-6);

  // A single-channel image with one label: 200 records, record 0 the whole image.
  cv::Mat grey(8, 8, CV_16U, cv::Scalar(1234)), zero(8, 8, CV_32S, cv::Scalar(0));
  const std::vector<SegmentStatistics> one = optimizer.getSegmentSizesAndAverages(grey, zero);
  ASSERT_EQ(one.size(), 200u);
  EXPECT_EQ(one[0].pixelCount, 64u);
  EXPECT_NEAR(one[0].meanWeight, cv::mean(getCenterWeightedMask({8, 8}, 1.0, 0.0))[0], 1e-6);

  cv::Mat negative = zero.clone();
  negative.at<int>(3, 3) = -1;
  EXPECT_THROW(optimizer.getSegmentSizesAndAverages(grey, negative), std::invalid_argument);
  cv::Mat floats(8, 8, CV_32F, cv::Scalar(0)), smaller(4, 4, CV_32S, cv::Scalar(0));
  EXPECT_THROW(optimizer.getSegmentSizesAndAverages(floats, zero), std::invalid_argument);
  EXPECT_THROW(optimizer.getSegmentSizesAndAverages(grey, smaller), std::invalid_argument);
  cv::Mat four(8, 8, CV_16UC4, cv::Scalar::all(1));
  EXPECT_THROW(optimizer.getSegmentSizesAndAverages(four, zero), std::invalid_argument);
}

TEST(ColorBalanceOptimizer, FieldsByParadigm) {
  Optimizers o;
  ColorBalanceOptimizer optimizer = o.colour(ProcessAutoAdjuster::approximate);
  ASSERT_EQ(optimizer.fields.size(), 2u);
  EXPECT_EQ(optimizer.fields[0].name, "tint");  // magentaGreen: along the rows
  EXPECT_EQ(optimizer.fields[1].name, "temp");  // yellowBlue: along the columns
  EXPECT_EQ(optimizer.mask.size(), cv::Size(kCoarse, kCoarse));

  // A process without a magenta-green field searches the invalid record in its place.
  o.process->fields[2].paradigm = other;
  ColorBalanceOptimizer missing = o.colour(ProcessAutoAdjuster::approximate);
  EXPECT_EQ(missing.fields[0].name, "");
  EXPECT_EQ(missing.fields[0].minimum, -1);
  EXPECT_EQ(missing.fields[1].name, "temp");
}

TEST(ColorBalanceOptimizer, FineRangesCentreOnTheCurrentValues) {
  Optimizers o;
  EXPECT_EQ(o.colour(ProcessAutoAdjuster::approximate).searchRanges(),
            (std::vector<cv::Vec2d>{{-150, 150}, {2000, 50000}}));
  // Nothing stored: around the defaults (tint 0, 5500 K), two units (50 and 100 K) either side.
  EXPECT_EQ(o.colour(ProcessAutoAdjuster::fineTune).searchRanges(), (std::vector<cv::Vec2d>{{-100, 100}, {5300, 5700}}));
  o.process->adjustments["temp"] = 6500;
  o.process->adjustments["tint"] = 10;
  EXPECT_EQ(o.colour(ProcessAutoAdjuster::fineTune).searchRanges(), (std::vector<cv::Vec2d>{{-90, 110}, {6300, 6700}}));
}

TEST(ColorBalanceOptimizer, ScoreTable) {
  Optimizers o;
  struct Case {
    ProcessAutoAdjuster::Mode mode;
    int size;
    double r, g, b;
    double expected, tolerance;
  };
  // Fine grey: Cr and Cb sit at 32768 / 65535 = 0.5 + 7.6e-6, so the score is 2 + 3e-5.
  const std::vector<Case> cases = {
      {ProcessAutoAdjuster::approximate, kCoarse, 0.4, 0.4, 0.4, 1.0, 1e-12},
      // All black: bin centres of 32 / 65535 each, so 1 (a tie that the earlier cell wins), not 0.
      {ProcessAutoAdjuster::approximate, kCoarse, 0, 0, 0, 1.0, 1e-12},
      {ProcessAutoAdjuster::approximate, kCoarse, 0.5, 0.25, 0.25, binCentre(0.5) / binCentre(0.25), 1e-9},
      {ProcessAutoAdjuster::approximate, kCoarse, 0.2, 0.2, 0.6, binCentre(0.6) / binCentre(0.2), 1e-9},
      {ProcessAutoAdjuster::fineTune, kFine, 0.4, 0.4, 0.4, 2.0, 1e-4},
      {ProcessAutoAdjuster::fineTune, kFine, 0.9, 0.9, 0.9, 2.0, 1e-4},
  };
  for (const Case& c : cases) {
    ColorBalanceOptimizer optimizer = o.colour(c.mode);
    EXPECT_NEAR(optimizer.score(flatCell(c.size, c.r, c.g, c.b)), c.expected, c.tolerance)
        << c.mode << " " << c.r << " " << c.g << " " << c.b;
  }

  // Fine colour of a warm flat cell, from OpenCV's YCrCb definition: Y = .299 R + .587 G +
  // .114 B, Cr = (R - Y) .713 + .5, Cb = (B - Y) .564 + .5.
  const double r = 0.6, g = 0.4, b = 0.2;
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  const double cr = std::abs((r - y) * 0.713) + 1, cb = std::abs((b - y) * 0.564) + 1;
  ColorBalanceOptimizer warm = o.colour(ProcessAutoAdjuster::fineTune);
  EXPECT_NEAR(warm.score(flatCell(kFine, r, g, b)), cr * cr + cb * cb, 1e-3);

  // Clipped regions count little: a bright blue half hardly moves a grey half off neutral.
  cv::Mat cell = flatCell(kFine, 0.3, 0.3, 0.3);
  cell(cv::Rect(0, 0, kFine / 2, kFine)).setTo(cv::Scalar(0.96 * 65535, 0.96 * 65535, 65535, 65535));
  ColorBalanceOptimizer clipped = o.colour(ProcessAutoAdjuster::fineTune);
  EXPECT_LT(clipped.score(cell), 2.001);

  EXPECT_EQ(o.colour(ProcessAutoAdjuster::approximate).score(cv::Mat()), DBL_MAX);
  EXPECT_EQ(o.colour(ProcessAutoAdjuster::fineTune).score(cv::Mat()), DBL_MAX);
}

TEST(ColorBalanceOptimizer, FineScoreLogsItsChromaWhenADirectoryIsSet) {
  Optimizers o;
  test::TempDir dir("autocolor-log");
  ProcessAutoAdjuster::debugPath = dir.path().string();
  double score = 0;
  {
    ColorBalanceOptimizer optimizer = o.colour(ProcessAutoAdjuster::fineTune);
    score = optimizer.score(flatCell(kFine, 0.4, 0.4, 0.4));
  }
  ProcessAutoAdjuster::debugPath.clear();
  std::string html;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() != ".html") continue;
    EXPECT_EQ(entry.path().filename().string().rfind("AutoColor_", 0), 0u);
    std::ifstream in(entry.path());
    html.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(html.find("<div>Weighted mask</div>"), std::string::npos) << html;
  // Cr and Cb of a grey: 32768 / 65535.
  EXPECT_NE(html.find("<div>CrCb averages: 0.500008 0.500008 channel score: " + std::to_string(score) + "</div>"),
            std::string::npos)
      << html;
}
