// The black-and-white negative process on the renderer (llvmpipe, through the render queue):
// its uniforms of "renderer.bw_neg.2023" and a render of a negative grey ramp.
#include "process/process.bw_neg.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/programs.h"
#include "process_support.h"

using namespace halidor;
namespace bwNeg = halidor::programs::bwNeg;

namespace {

struct Recorded {
  std::string program;
  std::unordered_map<std::string, float> floats;
  const uchar* table = nullptr;
  double denoising = -1, sharpening = -1;
};

Recorded configure(BWNegativeProcess2023& process) {
  Recorded r;
  test::onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    process.updateRenderer(test::rawFormat(), renderer);
    r.program = renderer->programName();
    r.floats = renderer->mainProgram()->floatUniforms;
    r.table = renderer->mainProgram()->matTextureUniforms.at(bwNeg::logExposureToDensityCurves).data;
    r.denoising = renderer->inputDenoising();
    r.sharpening = renderer->inputSharpening();
  });
  return r;
}

}  // namespace

TEST(BWNegativeRenderer, UniformsFollowTheAdjustments) {
  auto process = test::makeQuietly<BWNegativeProcess2023>();
  const Recorded defaults = configure(*process);
  EXPECT_EQ(defaults.program, "renderer.bw_neg.2023");
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::contrast), 3.0f);
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::logExposure), 0.0f);
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::scanningFlareCorrection), 0.0f);
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::B), float(std::pow(10.0, -0.01)));
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::logExposureToDensityMin), float(process->logExposureToDensityMin));
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::logExposureToDensityMax), float(process->logExposureToDensityMax));
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::highlightStart), float(std::log2(0.1) + 1));
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::shadowStart), float(std::log2(0.1) - 1));
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::highlightRecovery), 0.0f);
  EXPECT_FLOAT_EQ(defaults.floats.at(bwNeg::shadowRecovery), 0.0f);
  EXPECT_EQ(defaults.table, process->logExposureToDensityCurves.data);
  EXPECT_NEAR(defaults.denoising, 0.000064, 1e-15);
  EXPECT_EQ(defaults.sharpening, 0.2);

  struct Case {
    double contrast, flare, exposure;
    float grade, logExposure;
  };
  const std::vector<Case> cases = {
      {-1, 0, 0.7, 0, 0.7f},
      {2, 0.05, 0, 3, float(std::log2(0.29 / 0.24))},
      {5, 0.05, -1.5, 6, float(-1.5 + std::log2(0.29 / 0.24))},
  };
  for (const Case& c : cases) {
    process->adjustments = {{"contrast", c.contrast},        {"scanningFlareCorrection", c.flare},
                            {"exposure", c.exposure},        {"highlightRecovery", 0.3},
                            {"shadowRecovery", 0.6},         {"denoising", 0.5},
                            {"sharpening", 1.5}};
    const Recorded r = configure(*process);
    EXPECT_FLOAT_EQ(r.floats.at(bwNeg::contrast), c.grade);
    EXPECT_FLOAT_EQ(r.floats.at(bwNeg::logExposure), c.logExposure);
    EXPECT_FLOAT_EQ(r.floats.at(bwNeg::scanningFlareCorrection), float(c.flare));
    EXPECT_FLOAT_EQ(r.floats.at(bwNeg::highlightRecovery), 0.3f);
    EXPECT_FLOAT_EQ(r.floats.at(bwNeg::shadowRecovery), 0.6f);
    EXPECT_NEAR(r.denoising, 0.0025, 1e-15);
    EXPECT_EQ(r.sharpening, 1.5);
  }
}

TEST(BWNegativeRenderer, DenserNegativeGivesALighterPrint) {
  auto process = test::makeQuietly<BWNegativeProcess2023>();
  // Film density 0 to 2.4 left to right, linear camera values.
  const int width = 256;
  const cv::Mat ramp = test::negativeRamp(width, 2.4);
  const cv::Mat out = test::renderThrough(*process, test::rawFormat(), ramp, sRGB);
  auto luminance = [&out](int x) { return out.at<cv::Vec4f>(0, x)[1]; };
  // The read-back is half floats: a step of 4.9e-4 just below 1. Past their toes the grades'
  // splines dip by about 2e-4 (sRGB) before they rise, which may show as one such step.
  const float halfStep = 4.9e-4f;
  for (int x = 1; x < width; ++x) {
    ASSERT_GE(luminance(x), luminance(x - 1) - halfStep) << x;
    ASSERT_EQ(out.at<cv::Vec4f>(0, x)[0], luminance(x)) << "a grey print " << x;
  }
  // Past film density 1.95 the exposure lies below the table's first row: the print is flat.
  const int clip = int(std::ceil(1.96 / 2.4 * (width - 1)));
  for (int x = clip; x < width; ++x) ASSERT_EQ(luminance(x), luminance(width - 1)) << x;
  EXPECT_GT(luminance(width - 1) - luminance(clip - 40), 0.01f) << "not flat before the clip";
  // Around the pivot (film density 1, log2 exposure log2(0.1)) the print rises steeply.
  const int pivot = int(std::lround((width - 1) / 2.4));
  EXPECT_GT(luminance(pivot + 32) - luminance(pivot - 32), 0.15f);
  EXPECT_LT(luminance(0), 0.1f);
  EXPECT_GT(luminance(width - 1), 0.8f);
}
