// The digital process on the renderer (llvmpipe, through the render queue): the input flags of
// updateRendererBegin, the uniforms of "renderer.legacy", and renders of a grey.
#include "process/process.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/programs.h"
#include "process_support.h"

using namespace halidor;
namespace legacy = halidor::programs::legacy;
namespace common = halidor::programs::common;

namespace {

// The process comes with no stored adjustments, so each test starts from the field defaults, 5500
// K among them, and carries nothing over from another test.
std::shared_ptr<DigitalProcess> digital() { return test::makeQuietly<DigitalProcess>(); }

// What the digital process gives the renderer for one input format.
struct Recorded {
  std::string program;
  // The numbers start at -1, which no test here expects, so a value that configure() did not fill
  // in cannot pass for a recorded one.
  int hasSRGBGammaCurve = -1, bgrOrder = -1;
  cv::Matx33d inputMatrix, balance;
  float brightness = -1, contrast = -1;
  int inputCode = -1, xyzCode = -1;
  // Addresses of the tables' cells. They are compared with the process's static tables and never
  // read through, so this record owns nothing.
  const uchar* inputTable = nullptr;
  const uchar* xyzTable = nullptr;
  cv::Vec3f xyzMinimums, xyzMaximums;
  double denoising = -1, sharpening = -1;
  std::string output;
};

// Runs updateRenderer on the queue's thread without drawing and copies out what the renderer
// recorded. Everything is read inside the callback, while that thread holds the renderer; get()
// waits for it, so the captured references stay valid and the record is complete on return.
Recorded configure(DigitalProcess& process, const ImageFormat& format) {
  Recorded r;
  r.output = test::captureStdout([&] {
    HeadlessRenderQueue::defaultQueue()
        ->run(
            [&](std::shared_ptr<GLRenderer> renderer) {
              process.updateRenderer(format, renderer);
              GLShader& program = *renderer->mainProgram();
              r.program = renderer->programName();
              // at() throws for a uniform that was never set, where operator[] would insert a zero
              // and hide the omission.
              r.hasSRGBGammaCurve = program.intUniforms.at(common::sourceTexture_hasSRGBGammaCurve);
              r.bgrOrder = program.intUniforms.at(common::sourceTexture_bgrOrder);
              r.inputMatrix = test::recordedMatrix(*renderer, legacy::inputColorSpaceToWorkingColorSpaceMatrix);
              r.balance = test::recordedMatrix(*renderer, legacy::colorBalanceMultiplierMatrix);
              r.brightness = program.floatUniforms.at(legacy::outputBrightness);
              r.contrast = program.floatUniforms.at(legacy::outputContrast);
              r.inputCode = program.intUniforms.at(legacy::inputLUT_inputColorSpace);
              r.xyzCode = program.intUniforms.at(legacy::workingColorSpaceToXYZLUT_inputColorSpace);
              r.inputTable = program.matTextureUniforms.at(legacy::inputLUT).data;
              r.xyzTable = program.matTextureUniforms.at(legacy::workingColorSpaceToXYZLUT).data;
              r.xyzMinimums = program.vec3Uniforms.at(legacy::workingColorSpaceToXYZLUT_minimums);
              r.xyzMaximums = program.vec3Uniforms.at(legacy::workingColorSpaceToXYZLUT_maximums);
              r.denoising = renderer->inputDenoising();
              r.sharpening = renderer->inputSharpening();
            },
            0)
        .get();
  });
  return r;
}

// Stores the automatic values as the current ones. For an sRGB input that means zero exposure and
// the temperature and tint of its own white, so the white balance has nothing left to correct.
// Later changes to the process build on these stored values.
void useSimpleAutoAdjustments(Process& process, const ImageFormat& format) {
  test::captureStdout([&] { process.autoAdjustments = process.getSimpleAutoAdjustments(format); });
  process.useAutoAdjustments();
}

// Linear sRGB to the engine's linear Display P3 working space, from the two constant matrices.
cv::Matx33d sRGBToWorkingSpace() {
  cv::Matx33d toXYZ, toP3;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      toXYZ(r, c) = sRGBToXYZMatrix[r][c];
      toP3(r, c) = xyzToDisplayP3Matrix[r][c];
    }
  // Colours are column vectors, so the right-hand matrix acts first: sRGB to XYZ, then XYZ to P3.
  return toP3 * toXYZ;
}

}  // namespace

TEST(ProcessRenderer, BeginSelectsTheProgramAndTheInputFlags) {
  struct Case {
    ImageFormat format;
    int srgb, bgr;
  };
  // Display P3 shares the sRGB transfer curve, so it sets the gamma flag as well. The
  // camera-native format sets neither flag, being in rgb order with no curve to undo.
  const std::vector<Case> cases = {{ImageFormat::SRGBFormat(bgr), 1, 1},
                                   {ImageFormat::SRGBFormat(rgb), 1, 0},
                                   {ImageFormat::DisplayP3Format(bgr), 1, 1},
                                   {test::rawFormat(), 0, 0}};
  for (const Case& c : cases) {
    const Recorded r = configure(*digital(), c.format);
    EXPECT_EQ(r.program, "renderer.legacy");
    EXPECT_EQ(r.hasSRGBGammaCurve, c.srgb);
    EXPECT_EQ(r.bgrOrder, c.bgr);
  }
}

TEST(DigitalProcessRenderer, InputMatrixCarriesWhiteBalanceAndExposure) {
  const ImageFormat jpeg = ImageFormat::SRGBFormat(bgr);
  auto process = digital();
  useSimpleAutoAdjustments(*process, jpeg);
  const Recorded atD65 = configure(*process, jpeg);
  // At the sRGB white both adaptations vanish: the matrix is just linear sRGB to linear P3.
  const cv::Matx33d expected = sRGBToWorkingSpace();
  // Temperature and tint reproduce the white's chromaticity only approximately, which is why this
  // tolerance is far wider than the one for exposure below.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(atD65.inputMatrix.val[i], expected.val[i], 2e-3) << i;

  process->adjustments["exposure"] = 1.0;
  const Recorded exposed = configure(*process, jpeg);
  // Exposure counts in stops: 1.0 scales the whole matrix by 2^1 = 2, with the white balance
  // unchanged.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(exposed.inputMatrix.val[i], 2 * atD65.inputMatrix.val[i], 1e-6) << i;

  // The default 5500 K is warmer than the input's white: balancing it raises blue, lowers red.
  const Recorded warm = configure(*digital(), jpeg);
  // Multiplying by (1, 1, 1) gives the row sums, which are the working-space colour that a neutral
  // input turns into.
  const cv::Vec3d grey = warm.inputMatrix * cv::Vec3d(1, 1, 1);
  EXPECT_GT(grey[2], grey[1]);
  EXPECT_GT(grey[1], grey[0]);
}

TEST(DigitalProcessRenderer, UniformsAndTables) {
  struct Case {
    double contrast, brightness, denoising, sharpening;
    float expectedContrast;
    double expectedDenoising;
  };
  // Contrast reaches the shader as (c + 1) / 2, so -1, 0 and 1 become 0, 0.5 and 1. Denoising
  // becomes a hundredth of its square: 0.08 gives 0.01 * 0.0064 = 6.4e-5. Brightness and
  // sharpening pass through unchanged.
  const std::vector<Case> cases = {
      {-1, 0.25, 0.08, 1.0, 0.0f, 6.4e-5},
      {0, -0.5, 0.5, 0.3, 0.5f, 0.0025},
      {1, 0, 0, 2, 1.0f, 0},
  };
  const ImageFormat jpeg = ImageFormat::SRGBFormat(bgr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contrast);
    auto process = digital();
    process->adjustments = {
        {"contrast", c.contrast}, {"brightness", c.brightness}, {"denoising", c.denoising}, {"sharpening", c.sharpening}};
    const Recorded r = configure(*process, jpeg);
    EXPECT_FLOAT_EQ(r.contrast, c.expectedContrast);
    EXPECT_FLOAT_EQ(r.brightness, float(c.brightness));
    EXPECT_NEAR(r.denoising, c.expectedDenoising, 1e-15);
    EXPECT_EQ(r.sharpening, c.sharpening);
    // The digital process puts its white balance into the input matrix, so the separate balance
    // matrix stays the identity.
    EXPECT_EQ(r.balance, cv::Matx33d::eye());
    EXPECT_EQ(r.inputCode, 4);
    EXPECT_EQ(r.xyzCode, 2);
    // Equal addresses show that the renderer was handed the static table itself and not a copy of
    // its cells.
    EXPECT_EQ(r.inputTable, DigitalProcess::noopLUT.cells.data);
    EXPECT_EQ(r.xyzTable, DigitalProcess::P3ToXYZLUT.cells.data);
    EXPECT_EQ(r.xyzMinimums, cv::Vec3f(0, 0, 0));
    EXPECT_EQ(r.xyzMaximums, cv::Vec3f(1, 1, 1));
  }
  // Camera-native inputs get the table with the contrast boost.
  const Recorded raw = configure(*digital(), test::rawFormat());
  EXPECT_EQ(raw.xyzTable, DigitalProcess::P3ToXYZLUTWithRawContrastBoost.cells.data);
  EXPECT_EQ(raw.xyzCode, 2);
}

TEST(DigitalProcessRenderer, FormatsWithoutAUsableRecordConvertAsSRGB) {
  // Without records (or with a zero matrix) the record's matrix is singular.
  ImageFormat noRecords = test::rawFormat();
  noRecords.colorSpaceRecords.clear();
  ImageFormat zeroMatrix = ImageFormat::SRGBFormat(bgr);
  // An all-zero matrix has no inverse, so a record that is present can still be unusable.
  zeroMatrix.colorSpaceRecords[0].cm = {};
  const ImageFormat sRGBCamera = test::rawFormat();  // the sRGB record under colour space RAW

  auto process = digital();
  const Recorded reference = configure(*process, sRGBCamera);
  // The reference must take the normal path; otherwise the comparison below would set one fallback
  // against another.
  EXPECT_EQ(reference.output.find("Warning"), std::string::npos);
  const Recorded fallback = configure(*process, noRecords);
  EXPECT_NE(fallback.output.find("Warning: the input's colour record gives no usable matrix; converting it as sRGB\n"),
            std::string::npos);
  // The reference record holds the XYZ to linear sRGB matrix, so treating the input as sRGB has to
  // give the same input matrix.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(fallback.inputMatrix.val[i], reference.inputMatrix.val[i], 1e-6) << i;

  const Recorded zero = configure(*process, zeroMatrix);
  EXPECT_NE(zero.output.find("Warning: the input's colour record"), std::string::npos);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(zero.inputMatrix.val[i]));
}

TEST(DigitalProcessRenderer, GreyRendersBackToItselfAtTheInputsWhite) {
  const ImageFormat jpeg = ImageFormat::SRGBFormat(bgr);
  // A flat patch, read at its centre away from the edges. With three equal channels the bgr order
  // of the format cannot influence the result.
  const cv::Mat grey(8, 8, CV_32FC3, cv::Scalar::all(0.5));

  auto balanced = digital();
  useSimpleAutoAdjustments(*balanced, jpeg);
  const cv::Mat out = test::renderThrough(*balanced, jpeg, grey, sRGB);
  const cv::Vec4f centre = out.at<cv::Vec4f>(4, 4);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], 0.5, 0.01) << c;
  EXPECT_FLOAT_EQ(centre[3], 1.0f);

  // At the default 5500 K the white balance turns the grey blue.
  const cv::Mat warm = test::renderThrough(*digital(), jpeg, grey, sRGB);
  // The rendered channels are R, G, B, A, so the comparisons below say that red is lowest and blue
  // highest.
  const cv::Vec4f bluish = warm.at<cv::Vec4f>(4, 4);
  EXPECT_LT(bluish[0], bluish[1]);
  EXPECT_LT(bluish[1], bluish[2]);
  EXPECT_NEAR(bluish[0], 0.43, 0.03);
  EXPECT_NEAR(bluish[1], 0.51, 0.03);
  EXPECT_NEAR(bluish[2], 0.57, 0.03);
}

TEST(DigitalProcessRenderer, OneStopOfExposureDoublesTheLinearValue) {
  const ImageFormat jpeg = ImageFormat::SRGBFormat(bgr);
  const cv::Mat grey(8, 8, CV_32FC3, cv::Scalar::all(0.3));
  auto process = digital();
  useSimpleAutoAdjustments(*process, jpeg);
  // The output is linear so that one stop shows as a plain ratio of 2; in the sRGB encoding the
  // ratio would be smaller. The doubled value, about 0.146, is still far below 1, so clipping
  // cannot disturb the ratio.
  const cv::Vec4f base = test::renderThrough(*process, jpeg, grey, sRGBLinear).at<cv::Vec4f>(4, 4);
  process->adjustments["exposure"] = 1.0;
  const cv::Vec4f doubled = test::renderThrough(*process, jpeg, grey, sRGBLinear).at<cv::Vec4f>(4, 4);
  // sRGB 0.3 decodes to 0.0732; the tables interpolate in the sRGB encoding (16 samples).
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(base[c], 0.0732, 0.002) << c;
    EXPECT_NEAR(doubled[c] / base[c], 2.0, 0.02) << c;
  }
}
