// The black-and-white negative process: its table of seven paper grades and its automatic
// values. Renderer set-up and renders are in process_bw_neg_gl_test.cpp.
#include "process/process.bw_neg.h"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_support.h"
#include "support/capture.h"

using namespace halidor;

namespace {

constexpr int kMid = 1625;                 // the largest crossing index of the seven grades
constexpr int kRows = kMid + 4096;         // 5721
constexpr double kStep = 2.4 / 4095;       // base-10 log exposure per sample
const double kLog2Of10 = std::log2(10.0);  // base-10 to base-2 density

// A base-10 paper density seen through the process's flare of -0.5 %.
double withFlare(double density) {
  const double t = std::pow(10.0, -density);
  return -std::log10(t + (1 - t) * -0.005);
}

}  // namespace

TEST(BWNegativeProcess, TableAlignsTheSevenGradesAtDensity07) {
  std::shared_ptr<BWNegativeProcess2023> process;
  const std::string out = test::captureStdout([&] { process = std::make_shared<BWNegativeProcess2023>(); });
  EXPECT_TRUE(std::regex_match(out, std::regex("Exposure mid is 1625th element with value [0-9.e+-]+\n"))) << out;

  const cv::Mat& table = process->logExposureToDensityCurves;
  ASSERT_EQ(table.type(), CV_32F);
  ASSERT_EQ(table.rows, kRows);
  ASSERT_EQ(table.cols, 7);

  // The range: from the first aligned sample to one sample past the last.
  const double first = -1.0 - kMid * kStep;
  EXPECT_NEAR(process->logExposureToDensityMin, first * kLog2Of10, 1e-12);
  EXPECT_NEAR(process->logExposureToDensityMax, (first + kRows * kStep) * kLog2Of10, 1e-12);
  EXPECT_DOUBLE_EQ(process->midLogExposure, -3.321928094887362);
  EXPECT_DOUBLE_EQ(process->B, 0.9772372209558107);

  const double align = 0.7 * kLog2Of10;  // 2.3253
  const double tolerance = 1e-5;         // float rounding of the resampled values
  for (int grade = 0; grade < 7; ++grade) {
    SCOPED_TRACE(grade);
    for (int row = 0; row < kMid; ++row) ASSERT_LT(table.at<float>(row, grade), align + tolerance) << row;
    EXPECT_GT(table.at<float>(kMid, grade), align - tolerance);
    // Every grade starts at base density 0.01 and ends at 2.08, both through the flare.
    EXPECT_NEAR(table.at<float>(0, grade), withFlare(0.01) * kLog2Of10, 1e-4);
    EXPECT_NEAR(table.at<float>(kRows - 1, grade), withFlare(2.08) * kLog2Of10, 1e-4);
  }
  // Higher grades are harder: a little above the mid exposure they print denser.
  for (int grade = 1; grade < 7; ++grade)
    EXPECT_GT(table.at<float>(kMid + 200, grade), table.at<float>(kMid + 200, grade - 1)) << grade;
}

TEST(BWNegativeProcess, AutomaticValuesAndClone) {
  auto process = test::makeQuietly<BWNegativeProcess2023>();
  const auto values = process->getSimpleAutoAdjustments(test::rawFormat());
  const std::unordered_map<std::string, double> expected = {{"contrast", 2.0}, {"brightness", 0.0}};
  EXPECT_EQ(values, expected);
  EXPECT_EQ(process->getSophisticatedAutoAdjustmentFields(ImageFormat::SRGBFormat(bgr)),
            std::vector<std::string>{"exposure"});
  // "brightness" is no field here: applying the values changes only the contrast.
  process->autoAdjustments = values;
  process->adjustments["contrast"] = 4.0;
  process->useAutoAdjustments();
  EXPECT_EQ(process->adjustments, (std::unordered_map<std::string, double>{{"contrast", 2.0}}));

  std::shared_ptr<Process> copy;
  test::captureStdout([&] { copy = process->clone(); });
  auto bwCopy = std::dynamic_pointer_cast<BWNegativeProcess2023>(copy);
  ASSERT_TRUE(bwCopy);
  EXPECT_EQ(bwCopy->logExposureToDensityCurves.data, process->logExposureToDensityCurves.data);
  EXPECT_EQ(bwCopy->logExposureToDensityMax, process->logExposureToDensityMax);
  EXPECT_EQ(copy->toJSON(), process->toJSON());
  EXPECT_NE(copy->changed, process->changed);
}
