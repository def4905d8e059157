#include "profiles/diagnostics.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/color.h"
#include "profiles/colornegativepaper.h"
#include "profiles/spectral.h"
#include "support/capture.h"

using namespace halidor;

namespace {

const cv::Vec3b kWhitePixel(255, 255, 255);
const cv::Vec3b kGridPixel(200, 200, 200);
const cv::Vec3b kRedPixel(0, 0, 255);

int sampleOf(int nm) { return (nm - Curve::startWavelength) / Curve::wavelengthInterval; }

}  // namespace

// ---- Band shapes -------------------------------------------------------------------------------

TEST(SensitivityCurve, RoundedPeakOfFullWidth) {
  const Curve c = sensitivityCurve(550, 100);
  struct Case {
    int nm;
    double value;
  };
  // 1 - (d / 50)^0.8 stored through float; FLT_MIN from the half width outwards.
  const Case cases[] = {{550, 1.0},
                        {540, double(float(1.0 - std::pow(0.2, 0.8)))},
                        {560, double(float(1.0 - std::pow(0.2, 0.8)))},
                        {510, double(float(1.0 - std::pow(0.8, 0.8)))},
                        {500, FLT_MIN},
                        {600, FLT_MIN},
                        {360, FLT_MIN},
                        {790, FLT_MIN}};
  for (const Case& k : cases) EXPECT_EQ(c[sampleOf(k.nm)], k.value) << k.nm;
  EXPECT_NEAR(c[sampleOf(540)], 0.724, 1e-3);
  // A width below 2 has no inside.
  EXPECT_EQ(sensitivityCurve(550, 1), Curve(double(FLT_MIN)));
}

TEST(BellCurve, ZeroAtTheEndsAndOneInTheMiddle) {
  EXPECT_NEAR(bellCurve(0.5f), 1.0f, 1e-6f);  // float sine
  EXPECT_NEAR(bellCurve(0.0f), 0.0f, 1e-6f);
  EXPECT_NEAR(bellCurve(1.0f), 0.0f, 1e-6f);
  EXPECT_NEAR(bellCurve(0.25f), 0.5f, 1e-6f);
}

TEST(GaussianCurve, TakesSigmaBeforeMean) {
  EXPECT_NEAR(gaussianCurve(3.0f, 2.0f, 3.0f), 0.3989423f / 2.0f, 1e-7f);
  // Float against the double normal density: within float precision.
  for (float x : {-2.0f, 0.5f, 4.0f})
    EXPECT_NEAR(gaussianCurve(x, 1.5f, 0.5f), gaussianDistribution(x, 0.5, 1.5), 1e-6) << x;
}

// ---- Equal-response spectrum -------------------------------------------------------------------

TEST(SensitivityCurveRGBOutputCurves, SeparateBandsGiveUnitSums) {
  std::array<Curve, 3> result;
  testing::internal::CaptureStderr();
  const std::string out = test::captureStdout(
      [&result] { result = sensitivityCurveRGBOutputCurves({block(450, 20), block(550, 20), block(650, 20) * 3.0}); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const Curve& c : result) {
    EXPECT_NEAR(c.sum(), 1.0, 1e-12);  // sums of 44 products
    EXPECT_GE(c.min(), 0.0);
  }
  // Each band normalised to sum 1 (five samples of 0.2) times a spectrum of 1 on it.
  EXPECT_NEAR(result[2][sampleOf(650)], 0.2, 1e-12);
  EXPECT_EQ(result[2][sampleOf(550)], 0.0);
  EXPECT_EQ(out.rfind("Input: \n1, 1, 1\nSolver results test: \n", 0), 0u) << out;
  EXPECT_NE(out.find("\nSanity check: 1 1 1\n"), std::string::npos) << out;
}

TEST(SensitivityCurveRGBOutputCurves, NegativeSamplesAreWarnedOnStderrAndCut) {
  // Overlapping bands whose minimum-norm solution dips below 0 at a few samples.
  std::array<Curve, 3> result;
  testing::internal::CaptureStderr();
  test::captureStdout(
      [&result] { result = sensitivityCurveRGBOutputCurves({block(520, 40), block(560, 30), spike(550, 60)}); });
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "Warning: calculated curve had some negative values, truncating.\n";
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.size() % line.size(), 0u);
  EXPECT_EQ(err.substr(0, line.size()), line);
  for (const Curve& c : result) EXPECT_GE(c.min(), 0.0);
}

// ---- Curve collections -------------------------------------------------------------------------

TEST(VisualizeCurveMatrices, ReadsColumnsOrRowsOf44Samples) {
  const cv::Scalar red(0, 0, 255);
  struct Case {
    int rows, cols;
    size_t curves;
    bool byColumns;
  };
  const Case cases[] = {{3, 44, 3, false}, {44, 3, 3, true}, {44, 44, 44, true}};
  for (const Case& c : cases) {
    Eigen::MatrixXd m(c.rows, c.cols);
    for (int i = 0; i < c.rows; ++i)
      for (int j = 0; j < c.cols; ++j) m(i, j) = 100 * i + j;
    CurveVisualization v;
    visualizeCurveMatrices(v, &m, red);
    ASSERT_EQ(v.curves.size(), c.curves);
    ASSERT_EQ(v.colors.size(), c.curves);
    EXPECT_EQ(v.colors[1], red);
    // Curve 1, sample 5: m(5, 1) by columns, m(1, 5) by rows.
    EXPECT_EQ(v.curves[1][5], c.byColumns ? 501.0 : 105.0);
  }
}

TEST(VisualizeCurveMatrices, OtherShapesAndNullAddNothing) {
  CurveVisualization v;
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(5, 7);
  EXPECT_EQ(test::captureStdout([&] { visualizeCurveMatrices(v, &m, cv::Scalar()); }),
            "Couldn't find curve in matrix!: 5, 7\n");
  EXPECT_EQ(test::captureStdout([&] { visualizeCurveMatrices(v, nullptr, cv::Scalar()); }), "");
  EXPECT_TRUE(v.curves.empty());
  EXPECT_TRUE(v.colors.empty());
}

TEST(CurveVisualizationImage, DrawsEachCurveInItsColourOverTheGrid) {
  CurveVisualization v;
  v.addCurve(Curve(1.0), cv::Scalar(0, 0, 255));
  v.addCurve(Curve(0.0), cv::Scalar(255, 0, 0));
  Curve withHole(0.6);
  withHole[20] = NAN;
  v.addCurve(withHole, cv::Scalar(0, 255, 0));
  // 431 columns: 10 pixels per sample; 101 rows: value 0 at row 100, 0.6 at row 40, 1 at row 0.
  const cv::Mat image = curveVisualizationImage(v, 431, 101);
  ASSERT_EQ(image.type(), CV_8UC3);
  ASSERT_EQ(image.size(), cv::Size(431, 101));
  EXPECT_EQ(image.at<cv::Vec3b>(0, 5), kRedPixel);
  EXPECT_EQ(image.at<cv::Vec3b>(0, 430), kRedPixel);
  EXPECT_EQ(image.at<cv::Vec3b>(100, 5), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(image.at<cv::Vec3b>(40, 5), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(image.at<cv::Vec3b>(40, 195), kWhitePixel);  // the segments next to the NaN are left out
  EXPECT_EQ(image.at<cv::Vec3b>(25, 5), kGridPixel);     // quarter line
  EXPECT_EQ(image.at<cv::Vec3b>(10, 40), kGridPixel);    // 400 nm
  EXPECT_EQ(image.at<cv::Vec3b>(10, 5), kWhitePixel);
  EXPECT_THROW(curveVisualizationImage(v, 1, 100), std::invalid_argument);
  // Nothing to draw: the grid alone.
  const cv::Mat empty = curveVisualizationImage(CurveVisualization(), 431, 101);
  EXPECT_EQ(empty.at<cv::Vec3b>(0, 5), kWhitePixel);
}

// ---- Gamut pictures ----------------------------------------------------------------------------

TEST(GamutPicture, TakesTheWhiteAsXYZ) {
  std::array<double[2], 3> primaries = {{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}};  // sRGB
  double white[3] = {2 * 0.95047, 2.0, 2 * 1.08883};  // D65 at Y = 2
  const cv::Mat picture = gamutPicture(primaries, white);
  ASSERT_EQ(picture.type(), CV_32FC3);
  ASSERT_EQ(picture.size(), cv::Size(500, 500));
  const double xy[2] = {0.95047 / 3.0393, 1.0 / 3.0393};  // D65 chromaticity, by hand
  EXPECT_EQ(cv::norm(picture, xyPrimariesGamutMat(primaries, xy), cv::NORM_INF), 0.0);
  // The cross marker in (1, 1, 1) at (int(x 500), int(499 - y 500)).
  EXPECT_EQ(picture.at<cv::Vec3f>(int(499 - xy[1] * 500), int(xy[0] * 500)), cv::Vec3f(1, 1, 1));
  EXPECT_THROW(gamutPicture(primaries, nullptr), std::invalid_argument);
  showGamut(primaries, white);  // the viewer hook does nothing
}

// ---- Paper density plot ------------------------------------------------------------------------

TEST(ColorPaperVisualization, PlotsStatusADensitiesOverTheGrid) {
  const std::vector<ColorPaper>* papers = nullptr;
  test::captureStdout([&papers] { papers = &ColorPapers::getPapers(); });
  const cv::Mat plot = papers->at(0).characteristicCurveVisualization();
  ASSERT_EQ(plot.type(), CV_8UC3);
  ASSERT_EQ(plot.size(), cv::Size(1600, 1600));
  EXPECT_EQ(plot.at<cv::Vec3b>(3, 266), kGridPixel);
  EXPECT_EQ(plot.at<cv::Vec3b>(1330, 100), kGridPixel);
  EXPECT_EQ(plot.at<cv::Vec3b>(3, 200), kWhitePixel);
  // The red density at log exposure -1 (x = 1066): the paper's point (-1.0, 2.52), to within
  // the dye fit (0.05 density, 27 pixels) and the marker's half size.
  int redRow = -1;
  for (int y = 0; y < plot.rows && redRow < 0; ++y)
    for (int x = 1062; x <= 1070; ++x)
      if (plot.at<cv::Vec3b>(y, x) == kRedPixel) redRow = y;
  ASSERT_GE(redRow, 0);
  EXPECT_NEAR(redRow, 1600 - 532 * 2.52, 30);
}
