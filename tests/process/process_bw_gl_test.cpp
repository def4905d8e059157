// The variable-contrast print process on the renderer (llvmpipe, through the render queue):
// its uniforms of "renderer.legacy" and a render of a negative grey ramp.
#include "process/process.bw.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/programs.h"
#include "process_support.h"

using namespace halidor;
using Print = VariableContrastBWPrintProcess;
namespace legacy = halidor::programs::legacy;

namespace {

// Sets up the renderer without drawing and reads back the matrix it recorded. Both happen in one
// render-thread job, so no other job can change the uniforms in between. The job writes to a local
// by reference and must have finished before the return.
cv::Matx33d inputMatrixFor(Print& print) {
  cv::Matx33d m;
  test::onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    print.updateRenderer(test::rawFormat(), renderer);
    m = test::recordedMatrix(*renderer, legacy::inputColorSpaceToWorkingColorSpaceMatrix);
  });
  return m;
}

}  // namespace

TEST(VariableContrastPrintRenderer, InputMatrixScalesExposureAndBlueForContrast) {
  auto print = test::makeQuietly<Print>();
  const double scale = 0.028183829312644536 / 0.18;  // about 0.15658
  const cv::Matx33d neutral = inputMatrixFor(*print);
  // The matrix is diagonal: each channel is scaled on its own, with no mixing between them.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(float(neutral(r, c)), r == c ? float(scale) : 0.0f) << r << c;

  // Exposure counts in stops: 1.0 doubles all three channels, from about 0.157 to 0.313.
  print->adjustments["exposure"] = 1.0;
  const cv::Matx33d exposed = inputMatrixFor(*print);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(float(exposed(i, i)), float(2 * scale));

  // Contrast 1 and 5 move the blue channel by the table's whole range g, so that a neutral
  // input gets hard share 0 and 1.
  const double g = std::log2(Print::maxInput / Print::minInput);
  // Assigning the whole map also drops the exposure set above, so the expected values start from
  // the plain scale again.
  print->adjustments = {{"contrast", 1.0}};
  EXPECT_FLOAT_EQ(float(inputMatrixFor(*print)(2, 2)), float(scale * std::exp2(-g)));
  print->adjustments = {{"contrast", 5.0}};
  const cv::Matx33d hard = inputMatrixFor(*print);
  EXPECT_FLOAT_EQ(float(hard(2, 2)), float(scale * std::exp2(g)));
  EXPECT_FLOAT_EQ(float(hard(1, 1)), float(scale));
  // Any grey would do in place of 0.1: it cancels in the difference of the two logarithms, which
  // is g because only blue was raised.
  const double log2Green = std::log2(0.1 * hard(1, 1)), log2Blue = std::log2(0.1 * hard(2, 2));
  EXPECT_NEAR(Print::hardShare(log2Green, log2Blue), 1.0, 1e-6);
}

// Uniform values stay in a program between renders, so one that the print process failed to set
// would silently carry over from the process that ran before it.
TEST(VariableContrastPrintRenderer, EveryUniformIsSetOnEveryRender) {
  auto print = test::makeQuietly<Print>();
  print->adjustments["brightness"] = 0.25;
  test::onRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
    // Another process's values on the same program first, and input passes of its own.
    auto digital = std::make_shared<DigitalProcess>();
    digital->adjustments = {{"contrast", 1.0}, {"brightness", -1.0}};
    digital->updateRenderer(test::rawFormat(), renderer);
    // 99 and the nines below differ from every value expected later, so a leftover cannot pass for
    // a proper setting.
    renderer->set(legacy::inputLUT_inputColorSpace, 99);
    renderer->set(legacy::workingColorSpaceToXYZLUT_inputColorSpace, 99);
    const double garbage[3][3] = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
    renderer->set(legacy::colorBalanceMultiplierMatrix, garbage);
    renderer->setInputDenoising(0.01);
    renderer->setInputSharpening(0.7);

    print->updateRenderer(test::rawFormat(), renderer);
    GLShader& program = *renderer->mainProgram();
    EXPECT_EQ(renderer->programName(), "renderer.legacy");
    EXPECT_EQ(test::recordedMatrix(*renderer, legacy::colorBalanceMultiplierMatrix), cv::Matx33d::eye());
    const cv::Matx33d input = test::recordedMatrix(*renderer, legacy::inputColorSpaceToWorkingColorSpaceMatrix);
    EXPECT_FLOAT_EQ(float(input(0, 0)), float(0.028183829312644536 / 0.18));
    // The print has no contrast adjustment here and still has to write this uniform. Brightness
    // goes through unchanged and replaces the -1 left by the digital process.
    EXPECT_FLOAT_EQ(program.floatUniforms.at(legacy::outputContrast), 0.5f);
    EXPECT_FLOAT_EQ(program.floatUniforms.at(legacy::outputBrightness), 0.25f);
    // Comparing data pointers shows that the uniform refers to the shared table itself and not to
    // a copy with equal contents.
    EXPECT_EQ(program.matTextureUniforms.at(legacy::workingColorSpaceToXYZLUT).data, Print::lut.cells.data);
    const cv::Vec3f lo = program.vec3Uniforms.at(legacy::workingColorSpaceToXYZLUT_minimums);
    const cv::Vec3f hi = program.vec3Uniforms.at(legacy::workingColorSpaceToXYZLUT_maximums);
    for (int c = 0; c < 3; ++c) {
      // The table's bounds are passed as base-2 logarithms, the same for all three channels.
      EXPECT_FLOAT_EQ(lo[c], float(std::log2(Print::minInput)));
      EXPECT_FLOAT_EQ(hi[c], float(std::log2(Print::maxInput)));
    }
    EXPECT_EQ(program.intUniforms.at(legacy::workingColorSpaceToXYZLUT_inputColorSpace), 5);
    EXPECT_EQ(program.matTextureUniforms.at(legacy::inputLUT).data, DigitalProcess::noopLUT.cells.data);
    EXPECT_EQ(program.intUniforms.at(legacy::inputLUT_inputColorSpace), 4);
    // The input passes are left as they were.
    EXPECT_EQ(renderer->inputDenoising(), 0.01);
    EXPECT_EQ(renderer->inputSharpening(), 0.7);
  });
}

TEST(VariableContrastPrintRenderer, DenserNegativeGivesALighterPrint) {
  auto print = test::makeQuietly<Print>();
  // Film density 0 to 2.4 left to right, linear camera values.
  const int width = 128;
  const cv::Mat ramp = test::negativeRamp(width, 2.4);
  const cv::Mat out = test::renderThrough(*print, test::rawFormat(), ramp, sRGB);
  for (int x = 1; x < width; ++x) {
    const cv::Vec4f a = out.at<cv::Vec4f>(0, x - 1), b = out.at<cv::Vec4f>(0, x);
    // Half floats between 0.5 and 1 lie 2^-11, about 4.88e-4, apart, so the tolerance lets through
    // one step down but not two. The neutrality checks below allow about four steps.
    ASSERT_GE(b[1], a[1] - 4.9e-4f) << x;  // one step of the half-float read-back near 1
    ASSERT_NEAR(b[0], b[1], 2e-3) << "a neutral print " << x;
    ASSERT_NEAR(b[2], b[1], 2e-3) << "a neutral print " << x;
  }
  // The loop alone would accept a flat grey picture. These two limits also demand a nearly full
  // range, from dark under clear film to light under the densest part.
  EXPECT_LT(out.at<cv::Vec4f>(0, 0)[1], 0.1f);
  EXPECT_GT(out.at<cv::Vec4f>(0, width - 1)[1], 0.9f);
}
