#include "profiles/colornegativepaper.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/color.h"
#include "profiles/spectral.h"
#include "support/capture.h"

using namespace halidor;

namespace {

// The list is built once per test binary: by several threads at once, so that the first
// build is also the test of its lock.
struct FirstBuild {
  std::string output;
  const std::vector<ColorPaper>* lists[4] = {};
};

const FirstBuild& firstBuild() {
  static const FirstBuild build = [] {
    FirstBuild b;
    b.output = test::captureStdout([&b] {
      std::vector<std::thread> threads;
      for (auto& list : b.lists) threads.emplace_back([&list] { list = &ColorPapers::getPapers(); });
      for (std::thread& t : threads) t.join();
    });
    return b;
  }();
  return build;
}

const std::vector<ColorPaper>& papers() { return *firstBuild().lists[0]; }

double statusADensityOfPrint(const ColorPaper& paper, double logExposure, int channel) {
  const double e = std::pow(10.0, logExposure);
  const double exposure[3] = {e, e, e};
  return curveToStatusADensity(paper.reflectanceCurveForLayerRGB(exposure, eCurve()))[channel];
}

}  // namespace

TEST(ColorPapers, FirstCallsBuildThreePapersOnceWithTheirLines) {
  const FirstBuild& build = firstBuild();
  for (const auto* list : build.lists) EXPECT_EQ(list, build.lists[0]);
  ASSERT_EQ(papers().size(), 3u);
  // Per paper in list order: the grey curve's slope line, then the table line.
  const std::regex lines("(Slope is -?[0-9]+\\.[0-9]{6}\nPOPULATING LUT!\n){3}");
  EXPECT_TRUE(std::regex_match(build.output, lines)) << build.output;

  const std::vector<ColorPaper>* again = nullptr;
  EXPECT_EQ(test::captureStdout([&again] { again = &ColorPapers::getPapers(); }), "");
  EXPECT_EQ(again, build.lists[0]);
}

TEST(ColorPapers, LayerCurvesAreTheMeasuredPoints) {
  struct Case {
    int paper, layer;
    size_t count;
    int index;
    double x, y;
  };
  // Point counts and sample points of the papers' published D-log E tables.
  const Case cases[] = {
      {0, 0, 9, 4, -1.47, 1.00},  {0, 1, 9, 8, 0.0, 2.77},    {0, 2, 9, 5, -1.2, 1.91},
      {1, 0, 11, 6, -1.51, 0.61}, {1, 1, 11, 9, -0.8, 2.55},  {1, 2, 11, 10, 0.0, 2.50},
      {2, 0, 12, 7, -1.17, 2.00}, {2, 1, 11, 7, -1.12, 2.07}, {2, 2, 12, 9, -0.5, 2.435},
  };
  for (const Case& c : cases) {
    const std::vector<cv::Point2d>& points = papers()[c.paper].layerDensityCurves[c.layer].points();
    ASSERT_EQ(points.size(), c.count) << c.paper << "/" << c.layer;
    EXPECT_EQ(points[c.index].x, c.x) << c.paper << "/" << c.layer;
    EXPECT_EQ(points[c.index].y, c.y) << c.paper << "/" << c.layer;
    EXPECT_EQ(points.front().x, -3.0);
  }
}

TEST(ColorPapers, SensitivitiesAndDyesHaveThePublishedPeaks) {
  struct Case {
    int paper, layer, peakNm;
    double logPeak;
  };
  const Case cases[] = {{0, 0, 710, 0.42},  {0, 1, 550, 1.7},  {0, 2, 480, 2.18},
                        {1, 0, 700, -0.15}, {1, 1, 550, 1.04}, {2, 2, 470, 1.7}};
  for (const Case& c : cases) {
    const Curve& s = papers()[c.paper].layerSensitivities[c.layer];
    EXPECT_EQ(s.peak(), c.peakNm);
    EXPECT_NEAR(std::log10(s.max()), c.logPeak, 1e-12);  // 10^v and back
  }
  // Dyes of the cyan, magenta and yellow layers (Fujifilm 640/550/450 nm).
  EXPECT_EQ(papers()[0].dyeDensities[0].peak(), 640);
  EXPECT_EQ(papers()[0].dyeDensities[1].peak(), 550);
  EXPECT_EQ(papers()[0].dyeDensities[2].peak(), 450);
  EXPECT_EQ(papers()[1].dyeDensities[0][0], 1.4);  // Endura ultraviolet absorption
}

TEST(ColorPaper, DerivedPaperDMaxStaysWellAboveTheGreyCurveLimit) {
  for (const ColorPaper& paper : papers()) {
    // The grey curve's second knot is (-D-max, 3). Its knots increase only for D-max > 1.5;
    // "comfortably" here is a margin of half a density.
    const std::vector<cv::Point2d>& knots = paper.grayscaleDensityCurve.points();
    ASSERT_EQ(knots.size(), 5u);
    EXPECT_GT(-knots[1].x, 2.0);
    for (size_t i = 1; i < knots.size(); ++i) EXPECT_LT(knots[i - 1].x, knots[i].x);
  }
}

TEST(ColorPaper, DyeAmountCurvesReproduceTheLayerDensities) {
  // The print's status A densities follow the paper's D-log E points. The 3x3 linear fit from
  // densities to dye amounts is not exact for overlapping dyes: 0.05 density allowed.
  for (const ColorPaper& paper : papers()) {
    ASSERT_EQ(paper.layerDyeAmountCurves[0].points().size(), 61u);
    EXPECT_EQ(paper.layerDyeAmountCurves[0].startX(), -3.0);
    EXPECT_NEAR(paper.layerDyeAmountCurves[0].endX(), 0.0, 1e-13);  // 60 accumulated steps of 0.05
    for (int c = 0; c < 3; ++c)
      for (const cv::Point2d& p : paper.layerDensityCurves[c].points()) {
        if (p.x >= 0.0) continue;  // beyond the last amount point
        EXPECT_NEAR(statusADensityOfPrint(paper, p.x, c), p.y, 0.05) << "layer " << c << " at " << p.x;
      }
  }
}

TEST(ColorPaper, FullExposureIsBlackAndNoExposureIsTheAdaptedWhite) {
  for (const ColorPaper& paper : papers()) {
    const double full[3] = {1, 1, 1};
    double xyz[3];
    paper.layerInputRGBToReflectanceXYZ(full, xyz);
    EXPECT_EQ(xyz[0], 0.0);
    EXPECT_EQ(xyz[1], 0.0);
    EXPECT_EQ(xyz[2], 0.0);

    // The least exposure is (within the spline's dip below the first point) the paper base:
    // D65 chromaticity (published 0.3127, 0.3290) at Y = 1.
    const double none[3] = {0, 0, 0};
    paper.layerInputRGBToReflectanceXYZ(none, xyz);
    double xy[2];
    xyzToXy(xyz, xy);
    EXPECT_NEAR(xy[0], 0.3127, 1e-3);
    EXPECT_NEAR(xy[1], 0.3290, 1e-3);
    EXPECT_NEAR(xyz[1], 1.0, 0.02);
  }
}

TEST(ColorPaper, ExposureAtOrBelowZeroIsTheFirstPointAmount) {
  const ColorPaper& paper = papers()[1];
  const Curve light = paper.viewingLight;
  const double exposures[][3] = {{0, 0, 0}, {-1, -0.5, -1e300}, {1e-30, 1e-20, 1e-5}};
  // Reference: the first points' amounts mixed by hand.
  double amounts[3];
  for (int k = 0; k < 3; ++k) amounts[k] = paper.layerDyeAmountCurves[k].points().front().y;
  for (const auto& e : exposures) {
    const Curve reflected = paper.reflectanceCurveForLayerRGB(e, light);
    for (size_t i = 0; i < Curve::sampleCount; ++i) {
      const double density = amounts[0] * paper.dyeDensities[0][i] + amounts[1] * paper.dyeDensities[1][i] +
                             amounts[2] * paper.dyeDensities[2][i];
      EXPECT_NEAR(reflected[i], std::pow(10.0, -std::max(density, 0.0)) * light[i], 1e-15);
    }
  }
}

TEST(ColorPaper, TableHoldsTheCellFunctionOverTheDyeAmountRange) {
  for (const ColorPaper& paper : papers()) {
    const LUT3D& lut = paper.lut;
    EXPECT_EQ(lut.populated, 1);
    EXPECT_EQ(lut.sampleCount, 64);
    EXPECT_EQ(lut.outputChannels, 3);
    EXPECT_EQ(lut.cells.type(), CV_32FC3);
    EXPECT_EQ(lut.cells.total(), 64u * 64u * 64u);
    for (int k = 0; k < 3; ++k) {
      const CharacteristicCurve& amount = paper.layerDyeAmountCurves[k];
      EXPECT_DOUBLE_EQ(lut.minimums[k], std::log2(std::pow(10.0, amount.getFirstX(amount.startY() * 1.3))));
      EXPECT_DOUBLE_EQ(lut.maximums[k], std::log2(std::pow(10.0, amount.getFirstX(amount.endY() * 0.95))));
      // Inside the log10 range -3 ... 0 of the points.
      EXPECT_GT(lut.minimums[k], std::log2(1e-3));
      EXPECT_LT(lut.minimums[k], lut.maximums[k]);
      EXPECT_LT(lut.maximums[k], 0.0);
    }
    const int grid[][3] = {{0, 0, 0}, {10, 33, 50}, {63, 63, 63}, {63, 0, 20}};
    for (const auto& g : grid) {
      double input[3], exposure[3], expected[3], value[3];
      for (int k = 0; k < 3; ++k) {
        input[k] = lut.minimums[k] + g[k] * lut.steps[k];
        exposure[k] = std::exp2(input[k]);
      }
      paper.layerInputRGBToReflectanceXYZ(exposure, expected);
      lut.getValue(input, value);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(value[c], expected[c], 2e-7 * std::fabs(expected[c]) + 1e-9);  // float cells
    }
    // More exposure, more dye, darker print.
    double first[3], last[3];
    lut.getValue(lut.minimums, first);
    lut.getValue(lut.maximums, last);
    EXPECT_GT(first[1], 10 * last[1]);
  }
}

TEST(ColorPaper, SecondPopulateDoesNothing) {
  ColorPaper copy = papers()[2];
  EXPECT_EQ(test::captureStdout([&copy] { copy.populateLUT(); }), "");
  EXPECT_EQ(copy.lut.populated, 1);
  EXPECT_EQ(copy.lut.cells.data, papers()[2].lut.cells.data);  // cells shared, not refilled
}

TEST(ColorPaper, DefaultIsUnadaptedWithAnEmptyTable) {
  const ColorPaper paper;
  EXPECT_EQ(paper.viewingLight, colorTemperatureCurve(5000));
  EXPECT_EQ(paper.viewingLight.max(), 1.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(paper.whiteAdaptation[i][j], i == j ? 1.0 : 0.0);
  EXPECT_EQ(paper.whiteYInverse, 1.0);
  EXPECT_EQ(paper.blackY, 0.0);
  EXPECT_EQ(paper.lut.sampleCount, 64);
  EXPECT_EQ(paper.lut.outputChannels, 3);
  EXPECT_EQ(paper.lut.populated, 0);
  EXPECT_TRUE(paper.lut.cells.empty());
  EXPECT_TRUE(paper.layerDensityCurves[0].points().empty());
  EXPECT_EQ(paper.dyeDensities[0], Curve());
}

TEST(FlareCompensatingGrayscaleDensityCurve, DigitalProcessCurveHasUnitSlope) {
  CharacteristicCurve curve;
  EXPECT_EQ(test::captureStdout([&curve] { curve = flareCompensatingGrayscaleDensityCurve(3, 3, 0); }),
            "Slope is 1.000000\n");
  // Knots (-3, 3), (-1, 1) and (0, 0); the spline passes through its knots.
  EXPECT_NEAR(curve.getY(-3.0), 3.0, 1e-12);
  EXPECT_NEAR(curve.getY(-1.0), 1.0, 1e-12);
  EXPECT_NEAR(curve.getY(0.0), 0.0, 1e-12);
  EXPECT_NEAR(curve.getY(-2.5), 0.97 * 3, 1e-12);
  EXPECT_NEAR(curve.getY(-3.5), 3.1, 1e-12);
}

TEST(FlareCompensatingGrayscaleDensityCurve, FlareLowersTheSlope) {
  // d = log10(0.0075 + 10^-2.5) = -1.972150; slope = 3 / 1.972150 = 1.521182.
  EXPECT_EQ(test::captureStdout([] { flareCompensatingGrayscaleDensityCurve(3, 2.5, 0.75); }), "Slope is 1.521182\n");
}

TEST(FlareCompensatingGrayscaleDensityCurve, KnotsOutOfOrderAreRefused) {
  // D-max 1.5 puts the knot 0.5 - b on -1; D-max 0 without flare has an infinite slope.
  const double cases[][3] = {{3, 1.5, 0.75}, {3, 1.0, 0.75}, {3, 0, 0}, {3, NAN, 0.75}, {3, INFINITY, 0}};
  for (const auto& c : cases) {
    std::string out = test::captureStdout(
        [&c] { EXPECT_THROW(flareCompensatingGrayscaleDensityCurve(c[0], c[1], c[2]), std::invalid_argument); });
    EXPECT_EQ(out, "");
  }
}
