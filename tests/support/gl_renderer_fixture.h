// The fixture of the renderer's GL tests: a context current on the test thread and a fresh
// GLRenderer with the pass-through program as its main program.
#pragma once

#include <GLES3/gl3.h>

#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/transform2d.h"
#include "gpu/gl_renderer.h"
#include "gpu/shaders.h"
#include "support/capture.h"
#include "support/gl_programs.h"
#include "support/gl_test_support.h"

namespace halidor::test {

/// A pixel of a CV_16FC4 read-back as floats.
inline cv::Vec4f pixelAt(const cv::Mat& halfImage, int y, int x) {
  cv::Mat pixel;
  halfImage(cv::Rect(x, y, 1, 1)).convertTo(pixel, CV_32F);
  return pixel.at<cv::Vec4f>(0, 0);
}

/// A renderer drawing the pass-through program, made afresh for each test.
class GLRendererTest : public testing::Test {
 protected:
  void SetUp() override {
    ensureGLContext();
    registerShaderProgram(PASS_THROUGH_PROGRAM, PASS_THROUGH_FRAGMENT);
    renderer = std::make_unique<GLRenderer>();
    renderer->setRendererProgram(PASS_THROUGH_PROGRAM);
    // GL state outlives renderers in this shared context; start each test from the defaults.
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 0);
  }

  /// renderToImage of the whole input at its own size, quietly.
  Image renderWhole(cv::Mat& input) {
    renderer->setInputTexture(input);
    Image result;
    captureStdout([&] { result = renderer->renderToImage(input.size(), input.size(), makeIdentityMatrix(), sRGB); });
    return result;
  }

  /// Uniform noise in 0 to 1 (alpha 1 when `opaque`), the same for the same size.
  static cv::Mat randomImage(cv::Size size, bool opaque) {
    cv::Mat image(size, CV_32FC4);
    cv::RNG rng(size.area());
    rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
    if (opaque) image.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) { p[3] = 1.0f; });
    return image;
  }

  std::unique_ptr<GLRenderer> renderer;
};

}  // namespace halidor::test
