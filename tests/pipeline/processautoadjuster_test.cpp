// The grid search without a GPU: grid geometry, trial values and their order, the choice of
// the best cell, the read-back conversion, the adjuster's working copy, and the two checks
// that stop the program.
#include "pipeline/processautoadjuster.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/transform2d.h"
#include "pipeline/autooptimizers.h"
#include "process/process_support.h"
#include "support/capture.h"

using namespace halidor;
using Mode = ProcessAutoAdjuster::Mode;

namespace {

Image flatImage(cv::Size size, double level, ImageFormat format = test::rawFormat()) {
  return {cv::Mat(size, CV_16UC3, cv::Scalar::all(std::round(level * 65535))), format};
}

cv::Point2d apply(const cv::Mat& m, cv::Point2d p) { return transformPoint(p, m); }

}  // namespace

TEST(GridRenderer, GeometryPerModeAndFieldCount) {
  struct Case {
    Mode mode;
    size_t fields;
    int cellSize, rows, cols;
    cv::Size framebuffer;
  };
  const std::vector<Case> cases = {{ProcessAutoAdjuster::approximate, 1, 16, 32, 1, {16, 512}},
                                   {ProcessAutoAdjuster::approximate, 2, 16, 32, 32, {512, 512}},
                                   {ProcessAutoAdjuster::fineTune, 1, 192, 8, 1, {192, 1536}},
                                   {ProcessAutoAdjuster::fineTune, 2, 192, 8, 8, {1536, 1536}}};
  for (const Case& c : cases) {
    GridRenderer grid(flatImage({40, 30}, 0.5), cv::Mat::eye(3, 3, CV_64F), {40, 30});
    grid.setGeometry(c.mode, c.fields);
    EXPECT_EQ(grid.cellSize, c.cellSize);
    EXPECT_EQ(grid.rows, c.rows);
    EXPECT_EQ(grid.cols, c.cols);
    EXPECT_EQ(grid.framebufferSize(), c.framebuffer);
    // The last cell ends at the framebuffer's bottom right corner.
    const cv::Rect last = grid.cellRect(c.rows * c.cols - 1);
    EXPECT_EQ(last.br(), cv::Point(c.framebuffer.width, c.framebuffer.height));
  }
  GridRenderer grid(flatImage({40, 30}, 0.5), cv::Mat::eye(3, 3, CV_64F), {40, 30});
  EXPECT_THROW(grid.setGeometry(ProcessAutoAdjuster::approximate, 3), std::invalid_argument);
  EXPECT_THROW(grid.setGeometry(ProcessAutoAdjuster::approximate, 0), std::invalid_argument);
}

TEST(GridRenderer, CellQuadAndTransform) {
  // A 400 x 300 input cropped to the 200 x 100 rectangle at (50, 30).
  const cv::Mat crop = makeTranslationMatrix({-50, -30});
  GridRenderer grid(flatImage({400, 300}, 0.5), crop, {200, 100});
  grid.setGeometry(ProcessAutoAdjuster::approximate, 2);

  // Cell 33: row 1, column 1 of the 32 x 32 grid of 16-px cells.
  EXPECT_EQ(grid.cellRect(33), cv::Rect(16, 16, 16, 16));
  const std::vector<cv::Point2d> quad = grid.cellQuad(33);
  const std::vector<cv::Point2d> expected = {{15.5, 15.5}, {32, 15.5}, {32, 32.5}, {15.5, 32.5}};
  ASSERT_EQ(quad.size(), expected.size());
  for (size_t i = 0; i < quad.size(); ++i) {
    EXPECT_DOUBLE_EQ(quad[i].x, expected[i].x) << i;
    EXPECT_DOUBLE_EQ(quad[i].y, expected[i].y) << i;
  }

  // The crop's corners, as texture positions, land on the cell's corners.
  const cv::Mat F = grid.cellTransform(33);
  const cv::Point2d topLeft = apply(F, {50.0 / 400, 30.0 / 300});
  const cv::Point2d bottomRight = apply(F, {250.0 / 400, 130.0 / 300});
  EXPECT_NEAR(topLeft.x, 16, 1e-9);
  EXPECT_NEAR(topLeft.y, 16, 1e-9);
  EXPECT_NEAR(bottomRight.x, 32, 1e-9);
  EXPECT_NEAR(bottomRight.y, 32, 1e-9);
  // Cell 0 of a one-field fine grid: the whole input fills 192 x 192 pixels at the origin.
  GridRenderer fine(flatImage({400, 300}, 0.5), cv::Mat::eye(3, 3, CV_64F), {400, 300});
  fine.setGeometry(ProcessAutoAdjuster::fineTune, 1);
  const cv::Point2d corner = apply(fine.cellTransform(7), {1, 1});
  EXPECT_NEAR(corner.x, 192, 1e-9);
  EXPECT_NEAR(corner.y, 8 * 192, 1e-9);
}

TEST(BaseOptimizer, TrialValuesAndOrder) {
  // Exposure [-5, 5] in approximate mode: 32 values, both ends, rising from top to bottom.
  const ProcessAdjustmentField exposure{"exposure", halidor::exposure, -5, 5, 0, 0.1, 1.0};
  const cv::Vec2d coarse = BaseOptimizer::searchRange(exposure, ProcessAutoAdjuster::approximate, 3.0);
  EXPECT_EQ(coarse, cv::Vec2d(-5, 5));
  std::vector<double> values;
  for (int i = 0; i < 32; ++i) values.push_back(BaseOptimizer::trialValues({coarse}, 32, 1, i).at(0));
  EXPECT_EQ(values.front(), -5.0);
  EXPECT_DOUBLE_EQ(values[1], -5.0 + 10.0 / 31.0);
  EXPECT_EQ(values.back(), 5.0);
  for (int i = 1; i < 32; ++i) EXPECT_NEAR(values[i] - values[i - 1], 10.0 / 31.0, 1e-12) << i;

  // fineTune at 1.2 with unit 1: 8 values from -0.8 to 3.2.
  const cv::Vec2d fine = BaseOptimizer::searchRange(exposure, ProcessAutoAdjuster::fineTune, 1.2);
  EXPECT_NEAR(fine[0], -0.8, 1e-12);
  EXPECT_NEAR(fine[1], 3.2, 1e-12);
  EXPECT_NEAR(BaseOptimizer::trialValues({fine}, 8, 1, 0).at(0), -0.8, 1e-12);
  EXPECT_NEAR(BaseOptimizer::trialValues({fine}, 8, 1, 1).at(0), -0.8 + 4.0 / 7.0, 1e-12);
  EXPECT_NEAR(BaseOptimizer::trialValues({fine}, 8, 1, 7).at(0), 3.2, 1e-12);

  // Colour: field 0 ("tint", -150..150) by rows, field 1 ("temp", 2000..50000) by columns.
  const std::vector<cv::Vec2d> colour = {{-150, 150}, {2000, 50000}};
  const std::vector<double> cell33 = BaseOptimizer::trialValues(colour, 32, 32, 33);
  EXPECT_DOUBLE_EQ(cell33.at(0), -150 + 300.0 / 31.0);
  EXPECT_DOUBLE_EQ(cell33.at(1), 2000 + 48000.0 / 31.0);
  const std::vector<double> cell31 = BaseOptimizer::trialValues(colour, 32, 32, 31);  // end of row 0
  EXPECT_EQ(cell31.at(0), -150.0);
  EXPECT_EQ(cell31.at(1), 50000.0);
  const std::vector<double> lastCell = BaseOptimizer::trialValues(colour, 32, 32, 1023);
  EXPECT_EQ(lastCell.at(0), 150.0);
  EXPECT_EQ(lastCell.at(1), 50000.0);
}

TEST(BaseOptimizer, BestCellIsTheFirstStrictlyLowerFromDblMax) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> scores;
    size_t best;
  };
  const std::vector<Case> cases = {
      {{2, 2, 2, 2}, 0},          // all equal: cell 0
      {{3, 1, 2, 1}, 1},          // the first of two equal minima
      {{DBL_MAX, DBL_MAX}, 0},    // nothing below the start value
      {{DBL_MAX, 5}, 1},          //
      {{nan, 2, nan}, 1},         // NaN never wins
      {{inf, inf, 7}, 2},         // inf lies above DBL_MAX
      {{FLT_MAX, DBL_MAX, 1e30}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(BaseOptimizer::bestCell(c.scores), c.best);
}

TEST(BaseOptimizer, GridReadBackScalesHalfFloatsTo16Bit) {
  cv::Mat levels(1, 4, CV_32FC4);
  levels.at<cv::Vec4f>(0, 0) = {0.5f, 1.0f, 0.0f, 1.0f};
  levels.at<cv::Vec4f>(0, 1) = {2.0f, -0.5f, 0.25f, 1.0f};  // saturates at both ends
  levels.at<cv::Vec4f>(0, 2) = {0.2f, 0.2f, 0.2f, 1.0f};
  levels.at<cv::Vec4f>(0, 3) = {1e-4f, 0.75f, 0.125f, 0.0f};
  cv::Mat half;
  levels.convertTo(half, CV_16F);
  const cv::Mat pixels = BaseOptimizer::gridToUnsigned(Image{half, ImageFormat::SRGBFormat(rgb)});
  ASSERT_EQ(pixels.type(), CV_16UC4);
  EXPECT_EQ(pixels.at<cv::Vec4w>(0, 0), cv::Vec4w(32768, 65535, 0, 65535));  // 32767.5 rounds to even
  EXPECT_EQ(pixels.at<cv::Vec4w>(0, 1), cv::Vec4w(65535, 0, 16384, 65535));
  // 0.2 in half precision is 0.199951171875.
  EXPECT_EQ(pixels.at<cv::Vec4w>(0, 2)[0], 13104);
  EXPECT_EQ(pixels.at<cv::Vec4w>(0, 3), cv::Vec4w(7, 49151, 8192, 0));
}

TEST(BaseOptimizerDeathTest, ChecksStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Any depth but half float: a read-back that is not the renderer's.
  const Image floatGrid{cv::Mat(16, 16, CV_32FC4, cv::Scalar::all(0.5)), ImageFormat::SRGBFormat(rgb)};
  EXPECT_DEATH(BaseOptimizer::gridToUnsigned(floatGrid), "gridImage\\.mat\\.depth\\(\\) == CV_16F");

  auto process = test::makeQuietly<DigitalProcess>();
  const Image image = flatImage({32, 32}, 0.2);
  ExposureOptimizer none(process, nullptr, image, cv::Mat::eye(3, 3, CV_64F), {32, 32}, ProcessAutoAdjuster::approximate);
  none.fields.clear();
  EXPECT_DEATH(none.optimize(), "fields\\.size\\(\\) == 1 \\|\\| fields\\.size\\(\\) == 2");
  ColorBalanceOptimizer three(process, nullptr, image, cv::Mat::eye(3, 3, CV_64F), {32, 32},
                              ProcessAutoAdjuster::approximate);
  three.fields.push_back(process->getAdjustmentField("exposure"));
  EXPECT_DEATH(three.optimize(), "fields\\.size\\(\\) == 1 \\|\\| fields\\.size\\(\\) == 2");
}

TEST(BaseOptimizer, ScoresEveryCellInIndexOrder) {
  auto process = test::makeQuietly<DigitalProcess>();
  ExposureOptimizer optimizer(process, nullptr, flatImage({32, 32}, 0.2), cv::Mat::eye(3, 3, CV_64F), {32, 32},
                              ProcessAutoAdjuster::approximate);
  GridRenderer grid(optimizer.image, optimizer.settingsTransform, optimizer.outputSize);
  grid.setGeometry(ProcessAutoAdjuster::approximate, 1);

  // A flat grid: every cell scores the same, and cell 0 wins.
  cv::Mat pixels(grid.framebufferSize(), CV_16UC4, cv::Scalar::all(40000));
  std::vector<double> scores = optimizer.scoreCells(pixels, grid);
  ASSERT_EQ(scores.size(), 32u);
  for (double s : scores) EXPECT_EQ(s, scores[0]);
  EXPECT_EQ(BaseOptimizer::bestCell(scores), 0u);

  // Brightness falling cell by cell; cell 9 holds the target grey 10^-0.68 = 0.2089.
  for (int i = 0; i < 32; ++i) {
    const double level = 0.2089 * std::pow(10.0, -0.1 * (i - 9));
    pixels(grid.cellRect(i)).setTo(cv::Scalar(level * 65535, level * 65535, level * 65535, 65535));
  }
  scores = optimizer.scoreCells(pixels, grid);
  EXPECT_EQ(BaseOptimizer::bestCell(scores), 9u);
  EXPECT_LT(scores[9], 1e-4);
  EXPECT_NEAR(scores[10], 0.01, 1e-3);  // one tenth of a density off
}

TEST(ProcessAutoAdjuster, WorksOnAClonedWorkingCopy) {
  auto live = test::makeQuietly<DigitalProcess>();
  live->adjustments["exposure"] = 1.5;
  live->autoAdjustments["exposure"] = -0.5;
  const cv::Mat transform = makeTranslationMatrix({-2, -3});
  // A JPEG input: the simple values include exposure 0 and the white of the sRGB record.
  const Image jpeg = flatImage({20, 10}, 0.5, ImageFormat::SRGBFormat(bgr));

  std::shared_ptr<ProcessAutoAdjuster> adjuster;
  const std::string out = test::captureStdout(
      [&] { adjuster = std::make_shared<ProcessAutoAdjuster>(live, nullptr, jpeg, transform, cv::Size(16, 7)); });

  EXPECT_NE(adjuster->process.get(), live.get());
  EXPECT_NE(adjuster->process->changed, live->changed);
  EXPECT_EQ(adjuster->process->getAdjustmentValue("exposure"), 0.0);
  EXPECT_EQ(adjuster->process->getAdjustmentValue("contrast"), 0.0);
  EXPECT_NEAR(adjuster->process->getAdjustmentValue("temp"), 6504, 10);  // D65, the sRGB white
  EXPECT_EQ(adjuster->process->autoAdjustments.at("exposure"), -0.5);
  // The conversion's own process keeps every value.
  EXPECT_EQ(live->adjustments.size(), 1u);
  EXPECT_EQ(live->adjustments.at("exposure"), 1.5);
  EXPECT_EQ(live->autoAdjustments.size(), 1u);

  EXPECT_EQ(adjuster->outputSize, cv::Size(16, 7));
  EXPECT_EQ(adjuster->settingsTransform.type(), CV_64F);
  EXPECT_NE(out.find("Image settings transform: [1, 0, -2;\n 0, 1, -3;\n 0, 0, 1]\n"), std::string::npos) << out;
}

TEST(ProcessAutoAdjuster, RefusesWhatCannotBeSearched) {
  auto process = test::makeQuietly<DigitalProcess>();
  const Image image = flatImage({20, 10}, 0.5);
  const cv::Mat eye = cv::Mat::eye(3, 3, CV_64F);
  test::captureStdout([&] {
    EXPECT_THROW(ProcessAutoAdjuster(nullptr, nullptr, image, eye, {20, 10}), std::invalid_argument);
    EXPECT_THROW(ProcessAutoAdjuster(process, nullptr, Image{}, eye, {20, 10}), std::invalid_argument);
    EXPECT_THROW(ProcessAutoAdjuster(process, nullptr, image, cv::Mat::eye(2, 3, CV_64F), {20, 10}),
                 std::invalid_argument);
    EXPECT_THROW(ProcessAutoAdjuster(process, nullptr, image, eye, {0, 10}), std::invalid_argument);
    // Without a renderer the search itself refuses, before anything is set on the copy.
    ProcessAutoAdjuster adjuster(process, nullptr, image, eye, {20, 10});
    EXPECT_THROW(adjuster.calculateAutoExposure(ProcessAutoAdjuster::approximate), std::logic_error);
  });
  EXPECT_TRUE(process->adjustments.empty());
}
