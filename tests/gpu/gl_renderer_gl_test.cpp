#include "gpu/gl_renderer.h"

#include <GLES3/gl3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/transform2d.h"
#include "gpu/shaders.h"
#include "support/capture.h"
#include "support/gl_programs.h"
#include "support/gl_renderer_fixture.h"
#include "support/gl_test_support.h"

using namespace halidor;
using halidor::test::captureStdout;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr double kHalfStep = 1.0 / 2048;  // spacing of half floats in [0.5, 1); finer below

// `v` as the nearest half float.
float half(float v) { return float(cv::float16_t(v)); }

using test::GLRendererTest;
using test::pixelAt;

}  // namespace

TEST(ViewPointToGLPoint, MapsPixelCornersToDeviceCorners) {
  struct Case {
    cv::Point2d point;
    cv::Size2d size;
    cv::Point2f expected;
  };
  const Case cases[] = {
      {{0, 0}, {5, 3}, {-1, 1}},
      {{4, 2}, {5, 3}, {1, -1}},
      {{2, 1}, {5, 3}, {0, 0}},
      // One pixel wide or high: the divisor is 1, not 0.
      {{0, 0}, {1, 1}, {-1, 1}},
      {{1, 1}, {1, 1}, {1, -1}},
      {{1, 3}, {1, 7}, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewPointToGLPoint(c.point, c.size), c.expected) << c.point << " in " << c.size;
  }
}

TEST_F(GLRendererTest, PassThroughReturnsTheInputAtSeveralSizes) {
  renderer->setQualityMode(GLRenderQualityModeDraft);  // the passes would make alpha 1
  for (cv::Size size : {cv::Size(64, 48), cv::Size(37, 5), cv::Size(2, 2), cv::Size(1, 7), cv::Size(7, 1), cv::Size(1, 1)}) {
    cv::Mat input = randomImage(size, false);
    const Image out = renderWhole(input);
    ASSERT_EQ(out.mat.type(), CV_16FC4) << size;
    ASSERT_EQ(out.mat.size(), size);
    // Uploaded as half floats, drawn at texel centres, read back as half floats.
    EXPECT_LE(test::maxAbsDifference(out.mat, test::toHalfPrecision(input)), kHalfStep) << size;
    EXPECT_EQ(out.format.colorSpace, sRGB);
    EXPECT_EQ(out.format.pixelOrder, rgb);
  }
}

TEST_F(GLRendererTest, RenderToImageRunsDenoiseAndSharpenAndReadsTopRowFirst) {
  // Dark left half, bright right half, a vertical ramp in green: asymmetric both ways, and
  // edges at the image border, where the pass textures must clamp rather than wrap. Odd
  // heights leave the denoise pass's last pair of rows half outside the image.
  for (const cv::Size size : {cv::Size(16, 12), cv::Size(16, 11), cv::Size(5, 1)}) {
    renderer = std::make_unique<GLRenderer>();
    renderer->setRendererProgram(test::PASS_THROUGH_PROGRAM);
    cv::Mat input(size, CV_32FC4);
    cv::RNG rng(3);
    for (int y = 0; y < input.rows; ++y)
      for (int x = 0; x < input.cols; ++x)
        input.at<cv::Vec4f>(y, x) =
            cv::Vec4f(x < size.width / 2 ? 0.1f : 0.9f, 0.05f * float(y), float(rng.uniform(0.4, 0.6)), 1.0f);
    const cv::Mat halfInput = test::toHalfPrecision(input);

    renderer->setInputSharpening(1.0);
    Image out = renderWhole(input);
    ASSERT_EQ(out.mat.type(), CV_16FC4);
    const cv::Mat sharpened = test::referenceSharpen(halfInput, 1.0);
    // llvmpipe converts to half floats toward zero, so each half-float target may lose a whole
    // step: the denoised copy (a step that the sharpening doubles), then the sharpened result.
    // Steps are 2^-11 below 1 and 2^-10 up to 2 (the overshoot reaches 1.7).
    const double tolerance = 3.0 / 1024;
    EXPECT_LE(test::maxAbsDifference(out.mat, sharpened), tolerance) << size;
    EXPECT_LE(test::maxAbsDifference(out.mat.row(0), sharpened.row(0)), tolerance) << size;

    renderer->setInputDenoising(0.05);
    renderer->setInputSharpening(0.5);
    out = renderWhole(input);
    const cv::Mat expected =
        test::referenceSharpen(test::toHalfPrecision(test::referenceDenoise(halfInput, 0.05)), 0.5);
    // As above, with the denoised copy rounded in the reference and truncated on the GPU.
    EXPECT_LE(test::maxAbsDifference(out.mat, expected), tolerance) << size;
  }
}

TEST_F(GLRendererTest, PassesRunOnlyWhenTheInputOrTheirSettingsChange) {
  cv::Mat input = randomImage({8, 6}, true);
  renderWhole(input);
  EXPECT_EQ(renderer->inputPassRuns(), 1);
  renderWhole(input);  // setInputTexture marks the input changed
  EXPECT_EQ(renderer->inputPassRuns(), 2);

  auto renderAgain = [&] {
    captureStdout([&] { renderer->renderToImage(input.size(), input.size(), makeIdentityMatrix(), sRGB); });
  };
  renderAgain();
  EXPECT_EQ(renderer->inputPassRuns(), 2);
  renderer->setInputSharpening(0.0);  // the value already stored
  renderer->setInputDenoising(0.0);
  renderAgain();
  EXPECT_EQ(renderer->inputPassRuns(), 2);
  renderer->setInputSharpening(0.5);
  renderAgain();
  EXPECT_EQ(renderer->inputPassRuns(), 3);
  renderer->setInputDenoising(0.01);
  renderAgain();
  EXPECT_EQ(renderer->inputPassRuns(), 4);
  renderer->setQualityMode(GLRenderQualityModeDraft);
  renderAgain();
  EXPECT_EQ(renderer->inputPassRuns(), 4);  // draft renders skip the passes
  renderer->setQualityMode(GLRenderQualityModeDefault);
  renderAgain();
  EXPECT_EQ(renderer->inputPassRuns(), 5);
}

TEST_F(GLRendererTest, PassesThatWouldLeaveTheInputAsItIsAreLeftOut) {
  // Both passes off (the stored values start at 0). A half-float input is then read as it is:
  // the default render is the draft render bit for bit, its alpha of 0.5 included, where a pass
  // would have written alpha 1. An 8-bit input still goes through the denoise pass's copy into
  // half floats, so its colours keep the rounding they have always had: alpha 1.
  for (int depth : {CV_32F, CV_16U, CV_8U}) {
    cv::Mat input;
    randomImage({9, 7}, false).convertTo(input, depth, depth == CV_32F ? 1.0 : depth == CV_16U ? 65535.0 : 255.0);
    const double halfAlpha = depth == CV_32F ? 0.5 : depth == CV_16U ? 32768.0 : 128.0;
    std::vector<cv::Mat> channels;
    cv::split(input, channels);
    channels[3].setTo(halfAlpha);
    cv::merge(channels, input);

    renderer->setQualityMode(GLRenderQualityModeDraft);
    const cv::Mat draft = renderWhole(input).mat;
    renderer->setQualityMode(GLRenderQualityModeDefault);
    const cv::Mat full = renderWhole(input).mat;
    if (depth != CV_8U) {
      const cv::Mat draftBits(draft.size(), CV_16UC4, draft.data), fullBits(full.size(), CV_16UC4, full.data);
      EXPECT_EQ(cv::countNonZero(draftBits.reshape(1) != fullBits.reshape(1)), 0) << depth;
    } else {
      cv::Mat draftColour, fullColour;
      draft.convertTo(draftColour, CV_32F);
      full.convertTo(fullColour, CV_32F);
      cv::Mat colours[2][4];
      cv::split(draftColour, colours[0]);
      cv::split(fullColour, colours[1]);
      EXPECT_EQ(cv::countNonZero(colours[1][3] != 1.0f), 0);
      for (int c = 0; c < 3; ++c) EXPECT_LE(test::maxAbsDifference(colours[0][c], colours[1][c]), kHalfStep) << c;
    }
  }
}

TEST_F(GLRendererTest, SharpeningSpreadsANaNTexelOverItsWindowOnlyWhenOn) {
  // The unsharp mask takes the blur of the 5 x 5 window times the amount; at 0 the pass is left
  // out, so a NaN spreads no further than the main program's own filtering takes it (as in a
  // draft render), rather than becoming 0 NaN = NaN all around it.
  cv::Mat input = randomImage({11, 9}, true);
  input.at<cv::Vec4f>(4, 5)[1] = std::numeric_limits<float>::quiet_NaN();
  auto nanPixels = [&] {
    cv::Mat out;
    renderWhole(input).mat.convertTo(out, CV_32F);
    cv::Mat mask(out.size(), CV_8U, cv::Scalar(0));
    out.forEach<cv::Vec4f>([&](const cv::Vec4f& p, const int* at) {
      if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) mask.at<uchar>(at[0], at[1]) = 1;
    });
    return mask;
  };
  renderer->setQualityMode(GLRenderQualityModeDraft);
  const cv::Mat draft = nanPixels();
  ASSERT_EQ(draft.at<uchar>(4, 5), 1);
  ASSERT_LT(cv::countNonZero(draft), 9);  // the filter's footprint of at most 2 x 2 texels
  renderer->setQualityMode(GLRenderQualityModeDefault);
  EXPECT_EQ(cv::countNonZero(nanPixels() != draft), 0);
  renderer->setInputSharpening(1.0);
  const cv::Mat sharpened = nanPixels();
  EXPECT_EQ(cv::countNonZero(sharpened(cv::Rect(3, 2, 5, 5))), 25);
}

TEST_F(GLRendererTest, SharpenedTilesOfChangingSizesEachMatchTheReference) {
  // The pass textures are kept across inputs of alternating sizes (the row sums' texture only
  // grows): each tile must still see its own texels only, none left from a larger one.
  renderer->setInputSharpening(1.0);
  const cv::Size sizes[] = {{10, 8}, {13, 9}, {10, 8}, {7, 12}, {13, 9}, {10, 8}};
  cv::RNG rng(5);
  for (const cv::Size size : sizes) {
    cv::Mat input(size, CV_32FC4);
    rng.fill(input, cv::RNG::UNIFORM, 0.0, 1.0);
    const Image out = renderWhole(input);
    // As in RenderToImageRunsDenoiseAndSharpenAndReadsTopRowFirst, one step of each half-float
    // target (steps of 2^-10 up to 2).
    EXPECT_LE(test::maxAbsDifference(out.mat, test::referenceSharpen(test::toHalfPrecision(input), 1.0)), 3.0 / 1024)
        << size;
  }
}

TEST_F(GLRendererTest, ANewInputLetsGoOfTheTextureOfTheOneBeforeBeforeItsUpload) {
  // The texture cache prints its size at each upload: 1 for every new input, so the texture
  // of the one before (and the buffer its entry holds) was gone first, in both quality modes.
  // The same input again uploads nothing.
  GLTextureManager::instance().clearCaches();
  cv::Mat first = randomImage({6, 5}, true), second = randomImage({7, 5}, true), third = randomImage({6, 5}, true);
  for (GLRenderQualityMode mode : {GLRenderQualityModeDraft, GLRenderQualityModeDefault}) {
    renderer->setQualityMode(mode);
    renderer->setInputSharpening(mode == GLRenderQualityModeDefault ? 1.0 : 0.0);
    for (cv::Mat* input : {&first, &second, &third}) {
      renderer->setInputTexture(*input);
      const std::string out =
          captureStdout([&] { renderer->renderToImage(input->size(), input->size(), makeIdentityMatrix(), sRGB); });
      EXPECT_THAT(out, HasSubstr("Texture cache 2D size is now 1\n")) << mode;
      EXPECT_THAT(out, testing::Not(HasSubstr("size is now 2"))) << mode;
    }
    renderer->setInputTexture(third);
    const std::string again =
        captureStdout([&] { renderer->renderToImage(third.size(), third.size(), makeIdentityMatrix(), sRGB); });
    EXPECT_THAT(again, testing::Not(HasSubstr("Texture cache"))) << mode;
  }
}

TEST_F(GLRendererTest, OutsideTheInputIsTheBackground) {
  cv::Mat input = randomImage({4, 4}, true);
  renderer->setQualityMode(GLRenderQualityModeDraft);
  renderer->setInputTexture(input);
  // The 4x4 input mapped 1:1 into an 8x8 output covers its top-left quarter.
  Image out;
  captureStdout([&] { out = renderer->renderToImage({4, 4}, {8, 8}, makeIdentityMatrix(), sRGB); });
  cv::Mat pixels;
  out.mat.convertTo(pixels, CV_32F);
  EXPECT_LE(test::maxAbsDifference(pixels(cv::Rect(0, 0, 4, 4)), test::toHalfPrecision(input)), kHalfStep);
  EXPECT_EQ(pixels.at<cv::Vec4f>(0, 5), cv::Vec4f(half(0.2f), half(0.2f), half(0.2f), 1.0f));
  EXPECT_EQ(pixels.at<cv::Vec4f>(7, 0), cv::Vec4f(half(0.2f), half(0.2f), half(0.2f), 1.0f));

  // Without the opaque background: transparent black.
  renderer->useOffscreenFramebuffer({8, 8});
  const std::vector<cv::Point2d> corners = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
  renderer->render(corners, makeScaleMatrix(0.25), sRGB, false);
  renderer->readOffscreenFramebuffer().mat.convertTo(pixels, CV_32F);
  EXPECT_EQ(pixels.at<cv::Vec4f>(7, 7), cv::Vec4f(0, 0, 0, 0));
  EXPECT_EQ(pixels.at<cv::Vec4f>(7, 1), cv::Vec4f(0, 0, 0, 0));
  EXPECT_LE(test::maxAbsDifference(pixels(cv::Rect(0, 0, 4, 4)), test::toHalfPrecision(input)), kHalfStep);
}

TEST_F(GLRendererTest, PolygonIsAFanAroundItsCentroidAndNoCornersDrawNothing) {
  cv::Mat input = randomImage({4, 4}, true);
  renderer->setQualityMode(GLRenderQualityModeDraft);
  renderer->setInputTexture(input);
  renderer->useOffscreenFramebuffer({4, 4});
  captureStdout([&] { renderer->render({{0, 0}, {4, 0}, {4, 4}, {0, 4}}, makeScaleMatrix(0.25), sRGB, false); });
  EXPECT_EQ(renderer->mainProgram()->vertexData.size(), 12u * 2);  // 4 triangles of vec2

  renderer->useOffscreenFramebuffer({4, 4});  // same size: cleared, not reallocated
  renderer->render({}, makeScaleMatrix(0.25), sRGB, true);
  EXPECT_TRUE(renderer->mainProgram()->vertexData.empty());
  cv::Mat pixels;
  renderer->readOffscreenFramebuffer().mat.convertTo(pixels, CV_32F);
  EXPECT_EQ(cv::countNonZero(pixels.reshape(1)), 0);
}

TEST_F(GLRendererTest, ProgramSelectionKeepsUniformsForTheSameNameAndRefusesUnknownNames) {
  renderer->set("outputBrightness", 0.25);
  const auto program = renderer->mainProgram();
  renderer->setRendererProgram(test::PASS_THROUGH_PROGRAM);
  EXPECT_EQ(renderer->mainProgram(), program);
  EXPECT_EQ(program->floatUniforms.at("outputBrightness"), 0.25f);

  EXPECT_THROW(renderer->setRendererProgram("renderer.nonexistent"), std::runtime_error);
  EXPECT_EQ(renderer->mainProgram(), program);
  EXPECT_EQ(renderer->programName(), test::PASS_THROUGH_PROGRAM);

  GLRenderer fresh;
  EXPECT_THROW(fresh.set("x", 1), std::runtime_error);  // no program selected yet
}

TEST_F(GLRendererTest, TextureFormatFlagsFollowColourSpaceAndPixelOrder) {
  struct Case {
    ColorSpace colorSpace;
    ImagePixelOrder order;
    int srgbCurve, bgrOrder;
  };
  const Case cases[] = {{sRGB, bgr, 1, 1}, {DisplayP3, rgb, 1, 0}, {RAW, rgb, 0, 0}, {sRGBLinear, bgr, 0, 1}};
  for (const Case& c : cases) {
    ImageFormat format;
    format.colorSpace = c.colorSpace;
    format.pixelOrder = c.order;
    renderer->setTextureFormat("sourceTexture", format);
    EXPECT_EQ(renderer->mainProgram()->intUniforms.at("sourceTexture_hasSRGBGammaCurve"), c.srgbCurve);
    EXPECT_EQ(renderer->mainProgram()->intUniforms.at("sourceTexture_bgrOrder"), c.bgrOrder);
  }
}

TEST_F(GLRendererTest, LookupTableBecomesA3DTextureBesideThe2DSource) {
  LUT3D lut(2, 3);
  lut.init();
  lut.cells.setTo(cv::Scalar(0.125, 0.25, 0.375));
  lut.minimums[0] = -1;
  lut.maximums[2] = 4;
  const std::string out = captureStdout([&] { renderer->set("unusedLUT", lut); });
  EXPECT_EQ(out, "Setting lut unusedLUT with [2 x 2] entries\n");
  EXPECT_EQ(renderer->mainProgram()->vec3Uniforms.at("unusedLUT_minimums"), cv::Vec3f(-1, 0, 0));
  EXPECT_EQ(renderer->mainProgram()->vec3Uniforms.at("unusedLUT_maximums"), cv::Vec3f(1, 1, 4));

  // The program reads a sampler2D and the sampler3D: both need units of their own.
  renderer->set("readUnusedLUT", 1);
  renderer->setQualityMode(GLRenderQualityModeDraft);
  cv::Mat input(2, 2, CV_32FC4, cv::Scalar(0.5, 0.5, 0.5, 0.0));
  const Image image = renderWhole(input);
  const cv::Vec4f pixel = pixelAt(image.mat, 1, 1);
  EXPECT_EQ(pixel[0], 0.625f);  // 0.5 + 0.125, exact in half floats
  EXPECT_EQ(pixel[1], 0.75f);
  EXPECT_EQ(pixel[2], 0.875f);
}

TEST_F(GLRendererTest, GLErrorOfADrawThrowsInsteadOfReturningABlankImage) {
  // A 3-D texture's name handed over as a 2-D input texture: GL refuses to bind it.
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_3D, name);
  renderer->setQualityMode(GLRenderQualityModeDraft);
  renderer->setInputTexture(name, cv::Size(4, 4));
  try {
    captureStdout([&] { renderer->renderToImage({4, 4}, {4, 4}, makeIdentityMatrix(), sRGB); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("OpenGL error 0x0502 (GL_INVALID_OPERATION) after drawing program test.passthrough"));
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));  // drained
  glDeleteTextures(1, &name);
}

TEST_F(GLRendererTest, MissingEmptyOrOversizedInputIsRefusedBeforeAnyGLCall) {
  const cv::Size limit = renderer->maxTextureSize();
  cv::Mat tooWide(1, limit.width + 1, CV_8UC4, cv::Scalar::all(9));
  cv::Mat good = randomImage({4, 4}, true);
  struct Case {
    const char* what;
    std::function<void()> setInput;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no input", [] {},
       "GLRenderer has no input image to render (0 x 0 pixels): call setInputTexture with an image first"},
      {"an empty Mat after a good one",
       [&] {
         renderWhole(good);
         cv::Mat empty;
         renderer->setInputTexture(empty);
       },
       "GLRenderer has no input image to render (0 x 0 pixels): call setInputTexture with an image first"},
      {"wider than the texture limit", [&] { renderer->setInputTexture(tooWide); },
       "The input image of " + std::to_string(limit.width + 1) + " x 1 pixels is larger than the GL texture limit of " +
           std::to_string(limit.width) + " x " + std::to_string(limit.height)},
  };
  for (GLRenderQualityMode mode : {GLRenderQualityModeDefault, GLRenderQualityModeDraft}) {
    for (const Case& c : cases) {
      renderer = std::make_unique<GLRenderer>();
      renderer->setRendererProgram(test::PASS_THROUGH_PROGRAM);
      renderer->setQualityMode(mode);
      c.setInput();
      try {
        captureStdout([&] { renderer->renderToImage({4, 4}, {4, 4}, makeIdentityMatrix(), sRGB); });
        ADD_FAILURE() << "no exception for " << c.what;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.what << ", mode " << mode;
      }
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.what;
    }
  }
}

TEST_F(GLRendererTest, FramebufferMisuseThrows) {
  EXPECT_THROW(renderer->readOffscreenFramebuffer(), std::runtime_error);
  const cv::Size limit = renderer->maxFramebufferSize();
  EXPECT_EQ(limit.width, limit.height);
  EXPECT_GE(limit.width, 2048);
  EXPECT_EQ(renderer->maxTextureSize().width, renderer->maxTextureSize().height);
  EXPECT_THROW(renderer->useOffscreenFramebuffer({limit.width + 1, 4}), std::runtime_error);
  EXPECT_THROW(renderer->useOffscreenFramebuffer({0, 0}), std::runtime_error);
  renderer->useOffscreenFramebuffer({3, 2});
  EXPECT_EQ(renderer->readOffscreenFramebuffer().mat.size(), cv::Size(3, 2));
}

TEST_F(GLRendererTest, ClearFillsTheTargetWithTheBackgroundGrey) {
  renderer->useOffscreenFramebuffer({2, 2});
  renderer->backgroundGrey = 0.5f;
  renderer->clear();
  EXPECT_EQ(pixelAt(renderer->readOffscreenFramebuffer().mat, 1, 0), cv::Vec4f(0.5f, 0.5f, 0.5f, 1.0f));
}
