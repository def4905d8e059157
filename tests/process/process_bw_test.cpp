// The variable-contrast black-and-white print process: its process-wide print table, the
// share of the hard emulsion and the automatic values. Renderer set-up is in
// process_bw_gl_test.cpp.
#include "process/process.bw.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/characteristiccurve.h"
#include "process_support.h"
#include "support/capture.h"

using namespace halidor;
using Print = VariableContrastBWPrintProcess;

namespace {

// The first two print processes of the run, made by two threads at once.
struct FirstBuild {
  bool filledBefore = false;
  std::string output;
};

const FirstBuild& firstBuild() {
  static const FirstBuild build = [] {
    FirstBuild b;
    b.filledBefore = Print::lut.populated > 0;
    b.output = test::captureStdout([] {
      std::thread other([] { Print process; });
      Print process;
      other.join();
    });
    return b;
  }();
  return build;
}

// The print's lightness for a density, written from the paper model: cube-root lightness
// between the hard paper's white (density 0.045) and black (2.15), cubed back.
double printLuminance(double density) {
  const double black = std::cbrt(std::pow(10.0, -2.15)), white = std::cbrt(std::pow(10.0, -0.045));
  const double v = std::pow((std::cbrt(std::pow(10.0, -density)) - black) / (white - black), 3.0);
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

TEST(VariableContrastPrintTable, FilledOnceAcrossConstructions) {
  const FirstBuild& build = firstBuild();
  EXPECT_EQ(build.output, build.filledBefore ? "" : "BW: populating.\n");
  EXPECT_EQ(Print::lut.populated, 1);
  EXPECT_EQ(test::captureStdout([] { Print again; }), "");
}

TEST(VariableContrastPrintTable, RangeComesFromTheSoftPaper) {
  firstBuild();
  EXPECT_EQ(Print::midInput, 0.028183829312644536);
  EXPECT_NEAR(Print::midInput, std::pow(10.0, -1.55), 1e-17);
  // 1 % above the soft paper's base density of 0.05 is reached just after its toe begins
  // (log exposure -3.0 to -2.4); 99 % of its 2.15 maximum just before -0.48.
  EXPECT_GT(Print::minInput, std::pow(10.0, -3.0));
  EXPECT_LT(Print::minInput, std::pow(10.0, -2.4));
  EXPECT_GT(Print::maxInput, std::pow(10.0, -0.6));
  EXPECT_LT(Print::maxInput, std::pow(10.0, -0.48));
  ASSERT_EQ(Print::lut.sampleCount, 64);
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_DOUBLE_EQ(Print::lut.minimums[axis], std::log2(Print::minInput));
    EXPECT_DOUBLE_EQ(Print::lut.maximums[axis], std::log2(Print::maxInput));
  }
}

TEST(VariableContrastPrintTable, HardShareFollowsTheBlueToGreenRatio) {
  firstBuild();
  const double lo = Print::lut.minimums[0], hi = Print::lut.maximums[0];
  for (double p : {lo, (lo + hi) / 2, hi}) EXPECT_DOUBLE_EQ(Print::hardShare(p, p), 0.5) << p;
  EXPECT_DOUBLE_EQ(Print::hardShare(lo, hi), 1.0);
  EXPECT_DOUBLE_EQ(Print::hardShare(hi, lo), 0.0);
  EXPECT_DOUBLE_EQ(Print::hardShare(lo, (lo + hi) / 2), 0.75);
}

TEST(VariableContrastPrintTable, CellsAreD65GreysOfThePrintsLightness) {
  firstBuild();
  const LUT3D& lut = Print::lut;
  const int n = lut.sampleCount;
  for (int x = 0; x < n; ++x)
    for (int y = 0; y < n; ++y)
      for (int z = 0; z < n; ++z) {
        const float* cell = lut.getSample(x, y, z);
        ASSERT_GE(cell[1], 0.0f);
        ASSERT_LE(cell[1], 1.0f);
        ASSERT_EQ(cell[0], float(cell[1] * 0.95047)) << x << " " << y << " " << z;
        ASSERT_EQ(cell[2], float(cell[1] * 1.08883)) << x << " " << y << " " << z;
        // Past both papers' toes (log10 exposure -1.8, where the hard paper's base density
        // dips), more green exposure gives a denser, darker print; red plays no part.
        const double previousLogE = (lut.minimums[1] + (y - 1) * lut.steps[1]) * std::log10(2.0);
        if (y > 0 && previousLogE > -1.8) {
          ASSERT_LE(cell[1], lut.getSample(x, y - 1, z)[1] + 1e-6f) << y;
        }
        if (x > 0) {
          ASSERT_EQ(cell[1], lut.getSample(x - 1, y, z)[1]);
        }
      }
  // Least green exposure: the paper's white; most: nearly its black.
  EXPECT_GT(lut.getSample(0, 0, 0)[1], 0.95f);
  EXPECT_LT(lut.getSample(0, n - 1, n - 1)[1], 0.01f);

  // A neutral cell mixes the two emulsions half and half.
  const CharacteristicCurve soft({{-3.0, 0.05}, {-2.5, 0.051}, {-2.4, 0.054}, {-2.35, 0.06}, {-0.48, 2.13},
                                  {-0.43, 2.14}, {-0.05, 2.15}, {0.0, 2.15}});
  const CharacteristicCurve hard({{-3.0, 0.045}, {-2.5, 0.048}, {-2.0, 0.045}, {-1.83, 0.12}, {-1.15, 2.0},
                                  {-0.9, 2.14}, {-0.5, 2.145}, {0.0, 2.15}});
  for (int y : {10, 32, 50}) {
    const double log2Exposure = lut.minimums[1] + y * (lut.maximums[1] - lut.minimums[1]) / (n - 1);
    const double logE = log2Exposure * std::log10(2.0);
    const double expected = printLuminance(0.5 * soft.getY(logE) + 0.5 * hard.getY(logE));
    EXPECT_NEAR(lut.getSample(0, y, y)[1], expected, 1e-6) << y;
  }
}

TEST(VariableContrastPrintProcess, AutomaticValuesAndClone) {
  auto print = test::makeQuietly<Print>();
  const auto values = print->getSimpleAutoAdjustments(ImageFormat::SRGBFormat(bgr));
  const std::unordered_map<std::string, double> expected = {{"contrast", 3.0}, {"brightness", 0.0}};
  EXPECT_EQ(values, expected);
  EXPECT_TRUE(print->hasAdjustment("brightness"));
  EXPECT_EQ(print->getSophisticatedAutoAdjustmentFields(test::rawFormat()), std::vector<std::string>{"exposure"});

  print->adjustments["exposure"] = 1.5;
  EXPECT_DOUBLE_EQ(print->getLinearExposureMultiplier(), std::pow(2.0, 1.5));
  std::shared_ptr<Process> copy;
  EXPECT_EQ(test::captureStdout([&] { copy = print->clone(); }), "") << "the table is not filled again";
  EXPECT_EQ(copy->toJSON(), print->toJSON());
  EXPECT_NE(copy->changed, print->changed);
}
