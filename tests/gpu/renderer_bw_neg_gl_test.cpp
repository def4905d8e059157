// "renderer.bw_neg.2023" drawn through GLRenderer and compared with a double-precision
// reference of its per-pixel model.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/programs.h"
#include "gpu/shaders.h"
#include "main_program_support.h"

namespace names = halidor::programs::bwNeg;
namespace common = halidor::programs::common;
namespace reference = halidor::test::reference;
using halidor::ColorSpace;

namespace {

const cv::Size kSize(16, 16);
constexpr int kRows = 256;

// `columns` S-shaped curves of base-2 print density over kRows rows of log exposure, steeper
// for higher grades; rounded to half floats as the texture stores them.
cv::Mat gradeCurves(int columns) {
  cv::Mat curves(kRows, columns, CV_32F);
  for (int row = 0; row < kRows; ++row)
    for (int grade = 0; grade < columns; ++grade) {
      double x = double(row) / (kRows - 1);
      curves.at<float>(row, grade) = float(0.1 + 6.5 / (1 + std::exp(-(x - 0.55) * (5 + 2.5 * grade))));
    }
  return halidor::test::roundToHalf(curves);
}

struct Case {
  std::string label;
  cv::Mat curves = gradeCurves(7);
  double logMin = -12, logMax = 2;
  double contrast = 3;
  double flare = 0, logExposure = 0;
  double highlightRecovery = 0, highlightStart = -2.3219280948873622;  // log2(0.1) + 1, as the process sets it
  double shadowRecovery = 0, shadowStart = -4.321928094887362;
  double B = 0.9772372209558107;  // 10^-0.01
  ColorSpace output = halidor::sRGBLinear;
  // The source is 2^-u per channel, u uniform in [uLo, uHi].
  double uLo = -3, uHi = 14;
};

void applyCase(halidor::GLRenderer& renderer, const Case& s) {
  renderer.setRendererProgram(names::name);
  renderer.set(common::sourceTexture_bgrOrder, 0);
  renderer.set(common::sourceTexture_hasSRGBGammaCurve, 0);
  renderer.set(common::hasFalloffCalibrationTexture, 0);
  renderer.setTexture(common::falloffCalibrationTexture, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
  renderer.set(names::scanningFlareCorrection, s.flare);
  renderer.set(names::logExposure, s.logExposure);
  renderer.set(names::B, s.B);
  renderer.set(names::logExposureToDensityMin, s.logMin);
  renderer.set(names::logExposureToDensityMax, s.logMax);
  renderer.set(names::highlightStart, s.highlightStart);
  renderer.set(names::shadowStart, s.shadowStart);
  renderer.set(names::contrast, s.contrast);
  renderer.setTexture(names::logExposureToDensityCurves, s.curves);
  renderer.set(names::highlightRecovery, s.highlightRecovery);
  renderer.set(names::shadowRecovery, s.shadowRecovery);
}

// Bilinear read of the curve table: rows over [logMin, logMax], columns by curve index, both
// clamped to the table.
double density(const Case& s, double curveIndex, double L) {
  const cv::Mat& t = s.curves;
  double row = (std::clamp(L, s.logMin, s.logMax) - s.logMin) / (s.logMax - s.logMin) * (t.rows - 1);
  double col = std::clamp(curveIndex, 0.0, double(t.cols - 1));
  int r0 = int(std::floor(row)), c0 = int(std::floor(col));
  int r1 = std::min(r0 + 1, t.rows - 1), c1 = std::min(c0 + 1, t.cols - 1);
  double wr = row - r0, wc = col - c0;
  auto at = [&](int r, int c) { return double(t.at<float>(r, c)); };
  return (1 - wr) * ((1 - wc) * at(r0, c0) + wc * at(r0, c1)) + wr * ((1 - wc) * at(r1, c0) + wc * at(r1, c1));
}

double bwNegReference(const Case& s, cv::Vec3f texel) {
  double e = (double(texel[0]) + texel[1] + texel[2]) / 3 - s.flare;
  double L = std::clamp(std::log2(std::max(e, 0.0000001)) + s.logExposure, s.logMin, s.logMax);
  double h = reference::compressShadows(s.highlightStart, s.logMin, s.logMax, L, s.highlightRecovery);
  double sh = reference::compressHighlights(s.shadowStart, s.logMin, s.logMax, L, s.shadowRecovery);
  L = L + (h - L) + (sh - L);
  double v = std::exp2(-density(s, s.contrast, L)) * s.B;
  if (s.output == halidor::sRGB || s.output == halidor::DisplayP3) v = reference::encodeSRGB(std::clamp(v, 0.0, 1.0));
  return std::clamp(v, 0.0, 1.0);
}

cv::Mat exposureSource(const Case& s) {
  cv::Mat u = halidor::test::gradientSource(kSize, s.uLo, s.uHi), source;
  cv::exp(u * -std::log(2.0), source);
  return halidor::test::roundToHalf(source);
}

cv::Mat render(const Case& s, const cv::Mat& source) {
  applyCase(*halidor::test::MainProgramTest::renderer, s);
  return halidor::test::renderSource(*halidor::test::MainProgramTest::renderer, source, s.output);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (double k : {0.0, 1.0, 3.0, 6.0, 2.5, 5.25, -1.0, 7.5}) {
    Case s;
    s.label = "grade " + std::to_string(k);
    s.contrast = k;
    all.push_back(s);
  }
  {
    // With the table reaching down to -30, the floor 1e-7 (log2 = -23.25) shows unclamped.
    Case s;
    s.label = "flare: values at or below it read as 1e-7";
    s.flare = 0.03;
    s.logExposure = 1.5;
    s.logMin = -30;
    s.uLo = 2, s.uHi = 8;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "exposures beyond both table ends";
    s.logExposure = 4;
    s.uLo = -5, s.uHi = 20;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "highlight and shadow recovery";
    s.highlightRecovery = 0.7;
    s.shadowRecovery = 0.5;
    all.push_back(s);
  }
  for (ColorSpace output : {halidor::sRGB, halidor::sRGBLinear}) {
    Case s;
    s.label = "output " + std::to_string(int(output)) + ", greys above 1 clamped";
    s.output = output;
    s.B = 1.5;
    all.push_back(s);
  }
  {
    // No neighbouring curve to interpolate with: the one column is read whatever the index.
    Case s;
    s.label = "single-curve table";
    s.curves = gradeCurves(1);
    s.contrast = 2;
    all.push_back(s);
  }
  return all;
}

class RendererBWNegProgram : public halidor::test::MainProgramTest {};

}  // namespace

TEST_F(RendererBWNegProgram, SourceOpensWithTheExtensionLinesAndDeclaresTheNamedUniforms) {
  halidor::test::expectMainProgramSource(halidor::shaderSource(names::name), names::uniforms);
}

TEST_F(RendererBWNegProgram, MatchesTheReferenceModelInGrey) {
  for (const Case& s : cases()) {
    cv::Mat source = exposureSource(s);
    cv::Mat rendered = render(s, source);
    std::vector<cv::Vec3d> expected;
    for (int i = 0; i < int(source.total()); ++i) {
      expected.push_back(cv::Vec3d::all(bwNegReference(s, source.at<cv::Vec3f>(i))));
      cv::Vec4f px = rendered.at<cv::Vec4f>(i);
      ASSERT_TRUE(px[0] == px[1] && px[1] == px[2]) << s.label << ": pixel " << i << " is not grey";
    }
    // Half-float table, source and output; the texture unit's filter weights.
    halidor::test::expectRenderNear(rendered, expected, 2e-3, s.label);
  }
}

TEST_F(RendererBWNegProgram, HalfWayGradeGivesTheMeanDensityOfTheTwoCurves) {
  // Independent of the reference: density = -log2(v / B) of three renders.
  Case s;
  s.uLo = 0, s.uHi = 9;  // grey levels well above 0, none clamped at 1
  cv::Mat source = exposureSource(s);
  for (int k = 0; k < 6; ++k) {
    std::vector<cv::Mat> densities;
    for (double grade : {double(k), k + 1.0, k + 0.5}) {
      s.contrast = grade;
      cv::Mat rendered = render(s, source), grey(kSize, CV_64F);
      for (int i = 0; i < int(source.total()); ++i) grey.at<double>(i) = -std::log2(rendered.at<cv::Vec4f>(i)[0] / s.B);
      densities.push_back(grey);
    }
    cv::Mat mean = (densities[0] + densities[1]) / 2;
    // Half-float output (density to about 1e-3) and the filter's weight precision.
    EXPECT_LT(cv::norm(densities[2], mean, cv::NORM_INF), 5e-3) << "grades " << k << " and " << k + 1;
  }
}
