#include "core/histogram.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::getCenterWeightedMask;
using halidor::Histogram;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A one-row 8-bit image holding `count[i]` pixels of level `level[i]`.
cv::Mat levels8(std::initializer_list<std::pair<int, int>> levelCounts) {
  std::vector<uchar> pixels;
  for (auto [level, count] : levelCounts) pixels.insert(pixels.end(), count, uchar(level));
  return cv::Mat(pixels, true).reshape(1, 1);
}

}  // namespace

TEST(Histogram, DefaultIsEmpty) {
  const Histogram h;
  EXPECT_TRUE(h.hist.empty());
  EXPECT_EQ(h.total, 0.0);
  EXPECT_EQ(h.binWidth, 1.0f);
  EXPECT_EQ(h.log10Avg(), -10.0f);
  EXPECT_EQ(h.log2Avg(), -32.0f);
  EXPECT_EQ(h.average(), 0.0f);
  EXPECT_EQ(h.whitePoint(0.1), 0.5);  // bin 0's centre
  EXPECT_EQ(h.blackPoint(0.1), 0.5);
  EXPECT_EQ(h.median(), 0.5);
  EXPECT_TRUE(h.getPeaks().empty());
  EXPECT_TRUE(h.getValleys().empty());
}

TEST(Histogram, ConstantImageSitsInOneBin) {
  // Channel 1 of a 3-channel image; the other channels hold other levels.
  const cv::Mat image(4, 5, CV_8UC3, cv::Scalar(10, 100, 200));
  const Histogram h(image, cv::Mat(), 1);
  EXPECT_EQ(h.hist.rows, 256);
  EXPECT_EQ(h.hist.cols, 1);
  EXPECT_EQ(h.hist.type(), CV_32F);
  EXPECT_EQ(h.total, 20.0);
  EXPECT_EQ(h.hist.at<float>(100), 20.0f);
  EXPECT_DOUBLE_EQ(h.blackPoint(0.01), 100.5);
  EXPECT_DOUBLE_EQ(h.whitePoint(0.01), 100.5);
  EXPECT_DOUBLE_EQ(h.median(), 100.5);
  EXPECT_FLOAT_EQ(h.average(), 100.5f);
  EXPECT_FALSE(h.is16Bit);
  EXPECT_FALSE(h.isFloat);
}

TEST(Histogram, StatisticsOfAKnownDistribution) {
  // Levels 10 (1 pixel), 50 (2) and 200 (7): bin centres 10.5, 50.5, 200.5.
  const Histogram h(levels8({{10, 1}, {50, 2}, {200, 7}}), cv::Mat(), 0);
  EXPECT_EQ(h.total, 10.0);
  EXPECT_DOUBLE_EQ(h.blackPoint(0.05), 10.5);
  EXPECT_DOUBLE_EQ(h.blackPoint(0.2), 50.5);   // 1 + 2 of 10 reaches 0.2 at level 50
  EXPECT_DOUBLE_EQ(h.blackPoint(1.5), 255.5);  // never reached: the last bin
  EXPECT_DOUBLE_EQ(h.median(), 200.5);
  EXPECT_DOUBLE_EQ(h.whitePoint(0.5), 200.5);
  EXPECT_DOUBLE_EQ(h.whitePoint(0.8), 50.5);   // 7 + 2 of 10 from the top
  EXPECT_DOUBLE_EQ(h.whitePoint(1.5), 0.5);    // never reached: bin 0
  EXPECT_FLOAT_EQ(h.average(), (10.5 + 2 * 50.5 + 7 * 200.5) / 10);
  // Single-precision sums.
  EXPECT_NEAR(h.log10Avg(), (std::log10(10.5) + 2 * std::log10(50.5) + 7 * std::log10(200.5)) / 10, 1e-6);
  EXPECT_NEAR(h.log2Avg(), (std::log2(10.5) + 2 * std::log2(50.5) + 7 * std::log2(200.5)) / 10, 1e-5);
  struct Count {
    double threshold;
    float low, high;
  };
  const Count counts[] = {{-5, 0, 10}, {10.5, 1, 10}, {50.5, 3, 9}, {255.5, 10, 0}, {1e9, 10, 0}};
  for (const Count& c : counts) {
    EXPECT_EQ(h.thresholdCountLow(c.threshold), c.low) << c.threshold;
    EXPECT_EQ(h.thresholdCountHigh(c.threshold), c.high) << c.threshold;
  }
}

TEST(Histogram, SixteenBitBins) {
  cv::Mat image(1, 4, CV_16UC1);
  image.at<ushort>(0) = 65535;
  image.at<ushort>(1) = 65535;
  image.at<ushort>(2) = 63;
  image.at<ushort>(3) = 64;
  const Histogram h(image, cv::Mat(), 0);
  EXPECT_TRUE(h.is16Bit);
  EXPECT_EQ(h.hist.rows, 1024);
  EXPECT_EQ(h.binWidth, 64.0f);
  EXPECT_EQ(h.hist.at<float>(1023), 2.0f);
  EXPECT_EQ(h.hist.at<float>(0), 1.0f);
  EXPECT_EQ(h.hist.at<float>(1), 1.0f);
  EXPECT_DOUBLE_EQ(h.whitePoint(0.5), 65504.0);  // 1023 * 64 + 32
}

TEST(Histogram, FloatRangeComesFromTheFirstImage) {
  cv::Mat image = (cv::Mat_<float>(1, 3) << 0.25f, 0.5f, 0.75f);
  Histogram h(image, cv::Mat(), 0);
  EXPECT_TRUE(h.isFloat);
  EXPECT_EQ(h.minValue, 0.25f);
  EXPECT_EQ(h.maxValue, std::nextafter(0.75f, 1.0f));
  EXPECT_NEAR(h.binWidth, 0.5 / 1024, 1e-9);  // about 0.000488
  EXPECT_EQ(h.hist.at<float>(1023), 1.0f);    // the maximum lies inside the last bin
  EXPECT_EQ(h.total, 3.0);

  // Later images keep the range: out-of-range values warn and are not counted.
  const cv::Mat wider = (cv::Mat_<float>(1, 3) << 0.0f, 0.5f, 2.0f);
  const std::string out = halidor::test::captureStdout([&] { h.add(wider, cv::Mat(), 0); });
  EXPECT_EQ(out,
            "WARNING: Adding mat to histogram with max value of 2.000000, which exceeeds previously set maximum of "
            "0.750000. Values will be clipped.\n"
            "WARNING: adding mat to histogram with min value of 0.000000, which is lower than previously set minimum of "
            "0.250000. Values will be clipped.\n");
  EXPECT_EQ(h.minValue, 0.25f);
  EXPECT_EQ(h.total, 4.0);  // only 0.5 was added
}

TEST(Histogram, WeightsReplaceTheBins) {
  const cv::Mat image = levels8({{10, 2}, {20, 1}, {30, 1}});
  const cv::Mat weights = (cv::Mat_<float>(1, 4) << 2.0f, 0.5f, -1.0f, kNaN);
  Histogram h(image, cv::Mat(), 0);
  h.add(image, cv::Mat(), 0);  // unweighted counts add up
  EXPECT_EQ(h.hist.at<float>(10), 4.0f);
  EXPECT_EQ(h.total, 8.0);
  h.add(image, weights, 0);  // a weighted add starts from zero bins
  EXPECT_EQ(h.hist.at<float>(10), 2.5f);
  EXPECT_EQ(h.hist.at<float>(20), 0.0f);  // weight -1 counts as 0
  EXPECT_EQ(h.hist.at<float>(30), 0.0f);  // a NaN weight counts as 0
  EXPECT_EQ(h.total, 2.5);

  // An 8-bit weight matrix is a selection mask.
  const cv::Mat mask = (cv::Mat_<uchar>(1, 4) << 0, 1, 1, 0);
  const Histogram masked(image, mask, 0);
  EXPECT_EQ(masked.hist.at<float>(10), 1.0f);
  EXPECT_EQ(masked.hist.at<float>(20), 1.0f);
  EXPECT_EQ(masked.total, 2.0);

  EXPECT_THROW(h.add(image, cv::Mat(1, 3, CV_32F, cv::Scalar(1)), 0), cv::Exception);  // weights of another size
  EXPECT_THROW(h.add(image, cv::Mat(), 1), cv::Exception);                                // no such channel
}

TEST(Histogram, RefusedAddLeavesTheBinsAsTheyWere) {
  // Each bad add must throw before any member changes; a later good add then counts on top.
  const cv::Mat image = levels8({{10, 2}, {20, 1}, {30, 1}});
  const cv::Mat floats = (cv::Mat_<float>(1, 4) << 0.25f, 0.5f, 0.5f, 0.75f);
  struct Case {
    const char* what;
    cv::Mat image, weights;
    int channel;
  };
  const Case cases[] = {
      {"64-bit weights", image, cv::Mat(1, 4, CV_64F, cv::Scalar(1)), 0},
      {"16-bit mask", image, cv::Mat(1, 4, CV_16U, cv::Scalar(1)), 0},
      {"three-channel float weights", image, cv::Mat(1, 4, CV_32FC3, cv::Scalar(1)), 0},
      {"mask of another size", image, cv::Mat(1, 3, CV_8U, cv::Scalar(1)), 0},
      {"weights of another size", image, cv::Mat(2, 4, CV_32F, cv::Scalar(1)), 0},
      {"no such channel", image, cv::Mat(), 1},
      {"float image, bad mask", floats, cv::Mat(1, 4, CV_8S, cv::Scalar(1)), 0},
  };
  for (const Case& c : cases) {
    Histogram h(image, cv::Mat(), 0);
    const cv::Mat before = h.hist.clone();
    EXPECT_THROW(h.add(c.image, c.weights, c.channel), cv::Exception) << c.what;
    EXPECT_EQ(cv::norm(h.hist, before, cv::NORM_INF), 0.0) << c.what;
    EXPECT_EQ(h.total, 4.0) << c.what;
    EXPECT_EQ(h.minValue, 0.0f) << c.what;
    EXPECT_EQ(h.maxValue, 256.0f) << c.what;
    EXPECT_EQ(h.binWidth, 1.0f) << c.what;
    EXPECT_FALSE(h.isFloat) << c.what;
    h.add(image, cv::Mat(), 0);
    EXPECT_EQ(h.hist.at<float>(10), 4.0f) << c.what;
    EXPECT_EQ(h.total, 8.0) << c.what;
  }
}

TEST(Histogram, NaNLevelsStayInsideTheBins) {
  // Weighted: a NaN level goes to the last bin; the range comes from the numbers.
  const cv::Mat image = (cv::Mat_<float>(1, 4) << 1.0f, kNaN, 3.0f, 2.0f);
  const cv::Mat weights(1, 4, CV_32F, cv::Scalar(1));
  const Histogram weighted(image, weights, 0);
  EXPECT_EQ(weighted.minValue, 1.0f);
  EXPECT_EQ(weighted.maxValue, std::nextafter(3.0f, 4.0f));
  EXPECT_EQ(weighted.hist.at<float>(1023), 2.0f);  // 3 and the NaN
  EXPECT_EQ(weighted.total, 4.0);

  // Unweighted: the image library bins every level, NaN included, inside the range.
  const Histogram counted(image, cv::Mat(), 0);
  EXPECT_EQ(counted.total, 4.0);

  // No number at all: every weight in the last bin, with finite levels.
  const Histogram allNaN(cv::Mat(2, 2, CV_32F, cv::Scalar(kNaN)), cv::Mat(2, 2, CV_32F, cv::Scalar(0.5)), 0);
  EXPECT_EQ(allNaN.hist.at<float>(1023), 2.0f);
  EXPECT_TRUE(std::isfinite(allNaN.whitePoint(0.5)));

  // Infinite levels land in the end bins.
  const cv::Mat extremes = (cv::Mat_<float>(1, 3) << -std::numeric_limits<float>::infinity(), 0.0f,
                            std::numeric_limits<float>::infinity());
  const Histogram infinite(extremes, cv::Mat(1, 3, CV_32F, cv::Scalar(1)), 0);
  EXPECT_EQ(infinite.total, 3.0);
}

TEST(Histogram, UnsupportedDepthThrowsCStringAndKeepsBins) {
  Histogram h(levels8({{7, 3}}), cv::Mat(), 0);
  const char* thrown = nullptr;
  const std::string out = halidor::test::captureStdout([&] {
    try {
      h.add(cv::Mat(2, 2, CV_64F, cv::Scalar(1)), cv::Mat(), 0);
    } catch (const char* e) {
      thrown = e;
    }
  });
  EXPECT_EQ(out, "Histogram Error: invalid image type!!!\n");
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Invalid image type!");
  EXPECT_EQ(h.total, 3.0);
  EXPECT_EQ(h.hist.at<float>(7), 3.0f);
  EXPECT_FALSE(h.isFloat);
}

TEST(Histogram, ZeroTotalScansRunToTheirEnds) {
  const Histogram h(levels8({{40, 2}}), cv::Mat(1, 2, CV_32F, cv::Scalar(0)), 0);
  EXPECT_EQ(h.total, 0.0);
  EXPECT_DOUBLE_EQ(h.whitePoint(0.1), 0.5);
  EXPECT_DOUBLE_EQ(h.blackPoint(0.1), 255.5);
  EXPECT_EQ(h.log10Avg(), -10.0f);
  EXPECT_EQ(h.log2Avg(), -32.0f);
  EXPECT_EQ(h.medianWeightedHistogram(2).total, 0.0);  // no NaN from the zero half-total
}

TEST(Histogram, LogAveragesIgnoreEmptyBinsBelowZero) {
  // The range reaches down to -1, but only the level 4 carries weight.
  const cv::Mat image = (cv::Mat_<float>(1, 2) << -1.0f, 4.0f);
  const cv::Mat weights = (cv::Mat_<float>(1, 2) << 0.0f, 1.0f);
  const Histogram h(image, weights, 0);
  const double centre = h.whitePoint(0.5);
  EXPECT_NEAR(centre, 4.0, h.binWidth);
  EXPECT_NEAR(h.log10Avg(), std::log10(centre), 1e-6);
  EXPECT_NEAR(h.log2Avg(), std::log2(centre), 1e-6);
}

TEST(Histogram, TwoHillsGiveTwoPeaksAndValleys) {
  // Gaussian hills of counts around levels 60 and 180, empty between and around them.
  std::vector<std::pair<int, int>> counts;
  for (int level = 0; level < 256; ++level) {
    const double a = std::exp(-0.5 * std::pow((level - 60) / 6.0, 2));
    const double b = std::exp(-0.5 * std::pow((level - 180) / 6.0, 2));
    counts.push_back({level, int(std::lround(1000 * (a + b)))});
  }
  std::vector<uchar> pixels;
  for (auto [level, count] : counts) pixels.insert(pixels.end(), count, uchar(level));
  const Histogram h(cv::Mat(pixels, true).reshape(1, 1), cv::Mat(), 0);

  const auto peaks = h.getPeaks();
  bool first = false, second = false;
  for (const auto& peak : peaks) {
    ASSERT_EQ(peak.size(), 2u);
    EXPECT_LE(peak[1] - peak[0], 0.3 * 256);
    const bool hasFirst = peak[0] <= 60 && 60 <= peak[1], hasSecond = peak[0] <= 180 && 180 <= peak[1];
    EXPECT_NE(hasFirst, hasSecond) << peak[0] << ".." << peak[1];  // each span covers exactly one hill
    first |= hasFirst;
    second |= hasSecond;
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);

  // A valley is where the simplified outline starts to climb: the foot of each hill.
  const auto valleys = h.getValleys();
  ASSERT_EQ(valleys.size(), 2u);
  EXPECT_LT(valleys[0], 60);
  EXPECT_GT(valleys[1], 60);
  EXPECT_LT(valleys[1], 180);
}

TEST(Histogram, ValidPeakNeedsNarrowSpanAndWeight) {
  const Histogram h;
  cv::Mat bins(100, 1, CV_32F, cv::Scalar(0.01));
  EXPECT_TRUE(h.isValidPeak(bins, 10, 12));    // 3 bins, 0.03
  EXPECT_FALSE(h.isValidPeak(bins, 10, 10));   // 0.01
  EXPECT_TRUE(h.isValidPeak(bins, 0, 30));     // 30 % exactly
  EXPECT_FALSE(h.isValidPeak(bins, 0, 31));    // wider than 30 %
  bins.setTo(1.0f);
  EXPECT_FALSE(h.isValidPeak(bins, 0, 31));    // whatever its weight
  EXPECT_FALSE(h.isValidPeak(bins, 12, 10));   // an empty span sums to 0
  EXPECT_TRUE(h.isValidPeak(bins, 95, 120));   // reads no further than the last bin
}

TEST(Histogram, MedianWeightedHistogram) {
  // Counts 1, 2, 1 at levels 0, 1, 2: half-total 2, accumulated 1, 3, 4.
  const Histogram h(levels8({{0, 1}, {1, 2}, {2, 1}}), cv::Mat(), 0);
  const Histogram w = h.medianWeightedHistogram(2);
  EXPECT_FLOAT_EQ(w.hist.at<float>(0), 1 * 0.25f);  // (1 - |2 - 1| / 2)^2
  EXPECT_FLOAT_EQ(w.hist.at<float>(1), 2 * 0.25f);  // (1 - |2 - 3| / 2)^2
  EXPECT_FLOAT_EQ(w.hist.at<float>(2), 0.0f);       // (1 - |2 - 4| / 2)^2
  EXPECT_DOUBLE_EQ(w.total, 0.75);
  EXPECT_EQ(w.binWidth, h.binWidth);
  EXPECT_EQ(w.hist.rows, 256);
  EXPECT_EQ(h.hist.at<float>(1), 2.0f);  // the source keeps its own bins
}

TEST(Histogram, HistogramLUTMovesRows) {
  const Histogram h;
  const cv::Mat bins = (cv::Mat_<float>(4, 1) << 1, 2, 3, 4);
  const cv::Mat moved = h.histogramLUT(bins, {3, 3, 0, 1});
  const cv::Mat expected = (cv::Mat_<float>(4, 1) << 3, 4, 0, 3);
  EXPECT_EQ(cv::norm(moved, expected, cv::NORM_INF), 0.0);
  EXPECT_THROW(h.histogramLUT(bins, {0, 1, 2, 4}), cv::Exception);  // entry beyond the rows
  EXPECT_THROW(h.histogramLUT(bins, {0, 1, 2}), cv::Exception);     // too few entries
}

TEST(CenterWeightedMask, GaussianProductScaledToRange) {
  struct Case {
    cv::Size size;
    double falloff;
  };
  // Odd lengths only: there the image library's kernels are the textbook ones.
  for (const Case& c : {Case{{5, 3}, 0.0}, Case{{15, 9}, 1.0}, Case{{21, 7}, 3.0}}) {
    const cv::Mat mask = getCenterWeightedMask(c.size, c.falloff, 0.25);
    ASSERT_EQ(mask.type(), CV_32F);
    ASSERT_EQ(mask.size(), c.size);
    // Reference: separable Gaussian with sigma = length / (falloff + 1)^2 about the centre,
    // mapped linearly so that its minimum is 0.01 and its maximum 1.
    const double s = (c.falloff + 1) * (c.falloff + 1);
    auto g = [&](int r, int col) {
      const double sy = c.size.height / s, sx = c.size.width / s;
      const double dy = r - (c.size.height - 1) / 2.0, dx = col - (c.size.width - 1) / 2.0;
      return std::exp(-dy * dy / (2 * sy * sy)) * std::exp(-dx * dx / (2 * sx * sx));
    };
    double lo = 1e300, hi = -1e300;
    for (int r = 0; r < c.size.height; ++r)
      for (int col = 0; col < c.size.width; ++col) lo = std::min(lo, g(r, col)), hi = std::max(hi, g(r, col));
    for (int r = 0; r < c.size.height; ++r)
      for (int col = 0; col < c.size.width; ++col)
        EXPECT_NEAR(mask.at<float>(r, col), 0.01 + 0.99 * (g(r, col) - lo) / (hi - lo), 1e-5)  // float kernels
            << r << "," << col;
  }
  const cv::Mat small = getCenterWeightedMask({5, 3}, 0, 0);
  EXPECT_NEAR(small.at<float>(1, 2), 1.0, 1e-6);
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(4, 0), cv::Point(0, 2), cv::Point(4, 2)})
    EXPECT_NEAR(small.at<float>(corner), 0.01, 1e-6);  // float scaling
}
