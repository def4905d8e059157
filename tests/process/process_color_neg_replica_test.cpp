// The CPU replica of the colour-negative print and the chart tools built on it: the replica
// against a reference written here from the model's published tables, the search objective,
// estimates that find their way back, the chart densities (against the reference rows) and
// the diagnostic images, written into a temporary directory.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <regex>

#include <boost/math/interpolators/cardinal_cubic_b_spline.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/color.h"
#include "profiles/spectral.h"
#include "process/process.color_neg.h"
#include "profiles/profileregistry.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace halidor {
namespace {

using profiles::SystemProfileRegistry;

// The print stage from its definition: dye amount over log10 exposure (21 points from -1.7 in
// steps of 0.15, read at log10 2^-pd), the cross-talk matrix, reflection density over dye
// amount (34 stretched points in steps of 0.15), 10^-density, the XYZ matrix and the scale.
class ReferencePrint {
 public:
  ReferencePrint() {
    const double cmy[3][21] = {
        {0, 0.0026, 0.0026, 0.0132, 0.0559, 0.1605, 0.3837, 0.7747, 1.3717, 2.2177, 3.0829, 3.7165, 4.0937, 4.3548,
         4.5397, 4.6651, 4.7357, 4.7744, 4.7989, 4.8188, 4.8389},
        {0, 0.0026, 0.0026, 0.0133, 0.0562, 0.1612, 0.3847, 0.7751, 1.369, 2.2099, 3.0675, 3.6851, 4.0642, 4.3174,
         4.4934, 4.6123, 4.6793, 4.716, 4.7394, 4.7582, 4.7772},
        {0, 0.0026, 0.0026, 0.0133, 0.0561, 0.161, 0.3843, 0.7747, 1.3694, 2.214, 3.0817, 3.7029, 4.0915, 4.3564,
         4.5356, 4.655, 4.7221, 4.759, 4.7825, 4.8015, 4.8207}};
    for (int c = 0; c < 3; ++c) curves.emplace_back(cmy[c], 21, -1.7, 0.15);
    const double raw[34] = {0.078,  0.2434, 0.3989, 0.5448, 0.6811, 0.8079, 0.9256, 1.0362, 1.1423, 1.2446, 1.3419, 1.4327,
                            1.5176, 1.5984, 1.6771, 1.7548, 1.8311, 1.9051, 1.9761, 2.0438, 2.1085, 2.1704, 2.2297, 2.2865,
                            2.341,  2.3928, 2.4419, 2.4881, 2.5316, 2.5722, 2.6098, 2.6444, 2.6763, 2.7058};
    double stretched[34];
    for (int i = 0; i < 34; ++i) {
      const double d = raw[i] - raw[0];
      stretched[i] = raw[0] + 1.1 * std::pow(d, d / 12 + 1);
    }
    dyeCurve = std::make_unique<Spline>(stretched, 34, 0.0, 0.15);
  }
  cv::Vec3d xyz(cv::Vec3d pd) const {
    const double lo = -1.7 * std::log2(10.0), hi = 1.3 * std::log2(10.0);
    double dye[3];
    for (int c = 0; c < 3; ++c) dye[c] = curves[c](std::log10(std::exp2(std::clamp(-pd[c], lo, hi))));
    const double ccm[3][3] = {{0.781581, 0.16902, 0.049399}, {0.249395, 0.618501, 0.132104}, {0.16115, 0.197818, 0.641032}};
    const double pmat[3][3] = {{0.631384, 0.23712, 0.095612}, {0.30956, 0.684353, 0.006087}, {-0.015296, 0.03742, 0.803415}};
    double reflectance[3];
    for (int r = 0; r < 3; ++r)
      reflectance[r] = std::pow(10.0, -(*dyeCurve)(ccm[r][0] * dye[0] + ccm[r][1] * dye[1] + ccm[r][2] * dye[2]));
    cv::Vec3d out;
    for (int r = 0; r < 3; ++r)
      out[r] = 1.23 * (pmat[r][0] * reflectance[0] + pmat[r][1] * reflectance[1] + pmat[r][2] * reflectance[2]);
    return out;
  }

 private:
  using Spline = boost::math::interpolators::cardinal_cubic_b_spline<double>;
  std::vector<Spline> curves;
  std::unique_ptr<Spline> dyeCurve;
};

// Rows (1-based) of the reference chart whose printing densities are published.
const struct {
  int row;
  double densities[3];
} kReferenceDensities[] = {
    {1, {3.78174, 3.8335, 3.62061}},    {2, {1.08545, 1.07568, 1.11182}}, {3, {2.23193, 2.22705, 2.21045}},
    {4, {3.78174, 3.83545, 3.62158}},   {12, {3.02979, 0.789551, 2.43115}}, {14, {2.51514, 0.952637, 3.99951}},
    {15, {1.62842, 2.42041, 3.99951}},
};

class ColorNegativeReplica : public ::testing::Test {
 protected:
  void SetUp() override {
    test::captureStdout([&] { process = std::make_shared<ColorNegativeProcess2023>(); });
  }
  std::shared_ptr<ColorNegativeProcess2023> process;
};

TEST_F(ColorNegativeReplica, PrintMatchesTheReferenceModel) {
  const ReferencePrint reference;
  const cv::Vec3d cases[] = {{0, 0, 0}, {1, 1, 1}, {3.7, 3.8, 3.6}, {0.5, 2.0, 3.5}, {2.2, 0.8, 1.4}, {-0.3, 4.5, 9.0}};
  for (const cv::Vec3d& pd : cases) {
    const cv::Vec3d got = process->pdToXYZ(pd), expected = reference.xyz(pd);
    // Float splines and the 4096-row resampling of the print curves: about 1e-5.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expected[c], 1e-4 + 1e-4 * expected[c]) << pd << " " << c;
  }
  // Light print for a dense negative, dark for a thin one.
  EXPECT_GT(process->pdToXYZ({3.8, 3.8, 3.8})[1], 0.85);
  EXPECT_LT(process->pdToXYZ({1.0, 1.0, 1.0})[1], 0.01);
}

TEST_F(ColorNegativeReplica, DensitiesBeyondTheCurvesAreHeldAtTheirEnds) {
  const double edge = process->sensiMax;
  EXPECT_EQ(process->pdToXYZ({-edge - 3, 1, 2}), process->pdToXYZ({-edge, 1, 2}));
  EXPECT_EQ(process->pdToXYZ({1, 2, 40}), process->pdToXYZ({1, 2, -process->sensiMin}));
  // The splines are built once and then shared by copies.
  ASSERT_EQ(process->cmySplines.size(), 3u);
  ColorNegativeProcess2023 copy;
  copy = *process;
  EXPECT_EQ(copy.cmySplines[0], process->cmySplines[0]);
  EXPECT_EQ(copy.dyeToLogYSpline, process->dyeToLogYSpline);
}

TEST_F(ColorNegativeReplica, ObjectiveRefusesNegativeDensities) {
  const double lab[3] = {50, 0, 0};
  EXPECT_EQ(process->_printingDensityObjective(cv::Vec3d(-1e-9, 2, 2).val, lab), DBL_MAX);
  EXPECT_EQ(process->_printingDensityObjective(cv::Vec3d(2, 2, -3).val, lab), DBL_MAX);
  const double p[3] = {2.2, 2.2, 2.2};
  const cv::Vec3d xyz = process->pdToXYZ({2.2, 2.2, 2.2});
  double own[3];
  xyzToLabD50(xyz.val, own);
  EXPECT_NEAR(process->_printingDensityObjective(p, own), 0.0, 1e-12);
  const double shifted[3] = {own[0] + 3, own[1], own[2] - 4};
  EXPECT_NEAR(process->_printingDensityObjective(p, shifted), 5.0, 1e-9);
}

// Printable colours are found again. DIRECT-L with the relative tolerance of 1e-4 ends a
// search after an iteration that brings no gain, so some end a few ΔE short of the match
// (about a quarter of this grid): the median is far below 0.5, none is off by more than 6.
TEST_F(ColorNegativeReplica, EstimateFindsPrintableColoursAgain) {
  std::vector<double> errors;
  for (double r : {0.5, 1.5, 2.5, 3.5})
    for (double g : {0.5, 1.5, 2.5, 3.5})
      for (double b : {0.5, 1.5, 2.5, 3.5}) {
        const cv::Vec3d target = process->pdToXYZ({r, g, b});
        cv::Vec3d found;
        const std::string out = test::captureStdout([&] { found = process->estimate_pdForXYZ(target, 0.0); });
        ASSERT_EQ(out, ".\n");
        for (int c = 0; c < 3; ++c) {
          EXPECT_GE(found[c], 0.0);
          EXPECT_LE(found[c], 4.0);
        }
        double a[3], p[3];
        xyzToLabD50(target.val, a);
        const cv::Vec3d print = process->pdToXYZ(found);
        xyzToLabD50(print.val, p);
        errors.push_back(std::sqrt((a[0] - p[0]) * (a[0] - p[0]) + (a[1] - p[1]) * (a[1] - p[1]) +
                                   (a[2] - p[2]) * (a[2] - p[2])));
        EXPECT_LT(errors.back(), 6.0) << cv::Vec3d(r, g, b) << " found " << found;
      }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.1);
}

// The reference chart's densities are the replica's estimates (the table is generated by
// tools/chart_print_densities.cpp) and come within 0.01 of every published row.
TEST_F(ColorNegativeReplica, ChartDensitiesMatchThePublishedRows) {
  const auto& table = ColorNegativeProcess2023::colorChartPrintDensities;
  double largest[3] = {0, 0, 0};
  for (const auto& reference : kReferenceDensities)
    for (int c = 0; c < 3; ++c) {
      const double difference = std::fabs(table(reference.row - 1, c) - reference.densities[c]);
      largest[c] = std::max(largest[c], difference);
      EXPECT_LT(difference, 0.01) << "row " << reference.row << " channel " << c;
    }
  std::printf("Largest difference from the published rows: %.5f %.5f %.5f\n", largest[0], largest[1], largest[2]);
}

TEST_F(ColorNegativeReplica, ChartToolWritesItsImageAndSetsTheFilm) {
  test::TempDir dir("chart");
  process->filmProfile =
      SystemProfileRegistry::instance()->getColorNegativeFilm(SystemProfileRegistry::COLOR_NEGATIVE_FILM_FUJI_PRO_400H);
  process->sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_XYZ);
  const int fitsBefore = process->fitCount();
  std::string out;
  out = test::captureStdout([&] { process->calculateAndPrintColorChartPrintDensities(dir.path().string()); });
  EXPECT_EQ(process->filmProfile.id, SystemProfileRegistry::COLOR_NEGATIVE_FILM_KODAK_PORTRA_400);
  EXPECT_EQ(process->fitCount(), fitsBefore + 1);
  EXPECT_TRUE(process->lastFilmId.empty());  // the next renderer set-up refits

  // 140 searches, the heading, and 140 lines "v,v,v," that are the committed table.
  const std::regex line(R"(\n([-0-9.e]+),([-0-9.e]+),([-0-9.e]+),)");
  int rows = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it, ++rows)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(std::stod((*it)[c + 1]), ColorNegativeProcess2023::colorChartPrintDensities(rows, c), 1e-5);
  EXPECT_EQ(rows, 140);
  EXPECT_NE(out.find("Color Chart Print Densities: (140)\n"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '.') >= 140, true);

  const cv::Mat image = cv::imread(dir / "dyeSamples.tiff", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.cols, 100);
  EXPECT_EQ(image.rows, 7000);
  EXPECT_EQ(image.type(), CV_16UC3);
  // The first patch (white) and its reproduction, each a 50 x 50 block of one colour.
  const cv::Vec3w target = image.at<cv::Vec3w>(10, 10), reproduction = image.at<cv::Vec3w>(10, 60);
  EXPECT_EQ(image.at<cv::Vec3w>(49, 49), target);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(target[c], 55000);
    EXPECT_NEAR(double(reproduction[c]), double(target[c]), 700.0);
  }
}

TEST_F(ColorNegativeReplica, GamutImageAndEmptyDensityImage) {
  test::TempDir dir("gamut");
  cv::Mat image;
  test::captureStdout([&] { image = process->makeGamutTestImage(dir.path().string()); });
  ASSERT_EQ(image.type(), CV_32FC3);
  EXPECT_EQ(image.size(), cv::Size(500, 500));
  const cv::Mat written = cv::imread(dir / "colornegative-output-gamut.tiff", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.depth(), CV_16U);
  EXPECT_EQ(written.size(), cv::Size(500, 500));
  // The dots cover part of the picture; the dot of a light neutral print (transmissions
  // 1/1.1^72 in every channel) lies near the white of D65.
  const cv::Mat plain = rgbGamutMat(sRGBToXYZMatrix);
  cv::Mat changedPixels;
  cv::compare(image.reshape(1), plain.reshape(1), changedPixels, cv::CMP_NE);
  EXPECT_GT(cv::countNonZero(changedPixels), 1000);
  const double density = 72 * std::log2(1.1);
  const cv::Vec3d light = process->pdToXYZ({density, density, density});
  double adaptation[3][3], d65[3];
  getBradfordAdaptationMatrixFromXy(ILLUMINANT_D50_XY, ILLUMINANT_D65_XY, adaptation);
  multiplyMatrix9x3(adaptation, light.val, d65);
  const cv::Vec3d xyY = xyzToXyY({d65[0], d65[1], d65[2]});
  EXPECT_NEAR(xyY[0], 0.3127, 0.02);
  EXPECT_NEAR(xyY[1], 0.329, 0.02);
  const cv::Point centre(int(std::lround(xyY[0] * 500)), int(std::lround((1 - xyY[1]) * 500)));
  EXPECT_NE(image.at<cv::Vec3f>(centre), plain.at<cv::Vec3f>(centre));
  EXPECT_TRUE(process->makeXdToPdTestImage().empty());
}

}  // namespace
}  // namespace halidor
