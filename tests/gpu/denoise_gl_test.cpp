// The denoise pass (gpu/shaders/denoise.glsl) against a double-precision reference of the full
// filter, on the images that matter to it, at the processes' default threshold and up to the
// top of its range.
#include <GLES3/gl3.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shaders.h"
#include "support/gl_test_support.h"

using namespace halidor;

namespace {

constexpr double kThresholds[] = {6.4e-5, 1e-3, 1e-2, 0.1};

struct TestImage {
  std::string name;
  cv::Mat pixels;  // CV_32FC4, values already at half precision
};

// Deterministic noise of standard deviation `sigma` per channel.
void addNoise(cv::Mat& image, double sigma, int seed) {
  cv::Mat noise(image.size(), image.type());
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
  image += noise;
}

std::vector<TestImage> testImages() {
  const cv::Size size(56, 48);
  std::vector<TestImage> images;
  auto finish = [&](std::string name, cv::Mat pixels) {
    pixels.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) { p[3] = 1.0f; });
    images.push_back({std::move(name), test::toHalfPrecision(pixels)});
  };
  {  // noise on a flat field, at the level of a scan's grain
    cv::Mat field(size, CV_32FC4, cv::Scalar(0.3, 0.25, 0.2, 1));
    addNoise(field, 0.01, 1);
    finish("noisy flat field", field);
  }
  {  // a noisy gradient from deep shadow to white, where half-float steps shrink 500 times
    cv::Mat ramp(size, CV_32FC4);
    ramp.forEach<cv::Vec4f>([&](cv::Vec4f& p, const int* at) {
      const float v = 0.002f * std::pow(500.0f, float(at[1]) / float(size.width - 1));
      p = cv::Vec4f(v, 0.8f * v, 0.6f * v + 0.001f, 1);
    });
    cv::Mat noise(size, CV_32FC4);
    cv::RNG(2).fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    ramp += noise.mul(ramp * 0.02);
    finish("noisy gradient", ramp);
  }
  {  // hard edges: blocks of dark and bright, with a little noise
    cv::Mat blocks(size, CV_32FC4);
    blocks.forEach<cv::Vec4f>([](cv::Vec4f& p, const int* at) {
      const bool bright = ((at[1] / 9) + (at[0] / 7)) % 2 == 0;
      p = bright ? cv::Vec4f(0.8f, 0.7f, 0.9f, 1) : cv::Vec4f(0.05f, 0.06f, 0.04f, 1);
    });
    addNoise(blocks, 0.002, 3);
    finish("hard edges", blocks);
  }
  {  // one bright pixel on a dim noisy field
    cv::Mat field(size, CV_32FC4, cv::Scalar(0.1, 0.1, 0.1, 1));
    addNoise(field, 0.003, 4);
    field.at<cv::Vec4f>(20, 25) = cv::Vec4f(40.0f, 30.0f, 20.0f, 1);
    finish("single bright pixel", field);
  }
  {  // non-finite pixels: NaN, an infinity in one channel, a negative infinity, side by side
    cv::Mat field(size, CV_32FC4, cv::Scalar(0.4, 0.45, 0.5, 1));
    addNoise(field, 0.01, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    field.at<cv::Vec4f>(20, 20)[0] = nan;
    field.at<cv::Vec4f>(21, 21)[1] = inf;
    field.at<cv::Vec4f>(30, 35) = cv::Vec4f(-inf, -inf, -inf, 1);
    finish("non-finite pixels", field);
  }
  {  // an image smaller than the disc: every tap beyond an edge reads the edge texel
    cv::Mat tiny(3, 5, CV_32FC4);
    cv::RNG(7).fill(tiny, cv::RNG::UNIFORM, 0.0, 1.0);
    finish("tiny image", tiny);
  }
  return images;
}

// Today's measure, taken of the pass as first built (test::FULL_DENOISE_FRAGMENT: every tap
// through linear filtering) on testImages() at kThresholds, rendered into a float target: its
// largest difference from the reference was 0.158 half-float steps (the tiny image; 0.134 on
// hard edges at the default threshold: llvmpipe's filtering at texel centres mixes in a trace
// of the neighbours), apart from the non-finite pixels, beside which it gave NaN at the
// default threshold (every sample of a neighbour of a NaN, its own centre too, picks up a
// trace of it and is dropped, leaving no weight at all) and up to 12 steps at 1e-3. Into the
// renderer's RGBA16F target add one step: llvmpipe converts to half floats toward zero
// (1.0016 steps measured).
constexpr double kFirstPassSteps = 0.158;

class DenoiseProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    test::ensureGLContext();
    glLoadResources();
  }
};

}  // namespace

TEST_F(DenoiseProgramTest, MatchesTheFullFilterAtLeastAsCloselyAsThePassFirstBuilt) {
  ASSERT_EQ(test::denoiseTaps().size(), 1397u);
  for (const TestImage& image : testImages()) {
    for (double threshold : kThresholds) {
      const cv::Mat expected = test::referenceDenoiseExact(image.pixels, threshold);
      // "denoise", one row per fragment, and the renderer's "denoise.rows" with its
      // interleaving, two rows per fragment.
      for (bool rows : {false, true}) {
        auto steps = [&](GLenum target) {
          const cv::Mat out = rows ? test::runRowsPass(image.pixels, threshold, target)
                                   : test::runPass("denoise", image.pixels, "denoisingThreshold", threshold, target);
          return test::maxHalfFloatSteps(out, expected);
        };
        // Measured: at most 0.0123 steps into float (hard edges at 1e-3), 1.0037 into RGBA16F
        // (noisy flat field at 1e-2); the taps left out account for less than half a step by
        // construction, float arithmetic for the rest.
        EXPECT_LE(steps(GL_RGBA32F), kFirstPassSteps) << image.name << ", threshold " << threshold << ", rows " << rows;
        EXPECT_LE(steps(GL_RGBA16F), 1.0 + kFirstPassSteps)
            << image.name << ", threshold " << threshold << ", rows " << rows;
      }
    }
  }
}

TEST_F(DenoiseProgramTest, NonFiniteAndOutOfRangeInputs) {
  // NaN, an infinity in one channel, a negative infinity, and a finite value beyond the
  // half-float range, which the upload clamps to 65504 instead of turning it into an infinity.
  // Without weight 0 for non-finite samples each of them made the whole disc around it NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  cv::Mat image(41, 44, CV_32FC4, cv::Scalar(0.5, 0.3, 0.6, 1));  // odd: the two-row pass's last pair is half outside
  addNoise(image, 0.01, 6);
  image.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) { p[3] = 1.0f; });
  image.at<cv::Vec4f>(10, 12)[0] = nan;
  image.at<cv::Vec4f>(25, 30)[1] = inf;
  image.at<cv::Vec4f>(30, 8) = cv::Vec4f(-inf, -inf, -inf, 1.0f);
  image.at<cv::Vec4f>(14, 32)[2] = 1e6f;
  cv::Mat uploaded = test::toHalfPrecision(image);
  uploaded.at<cv::Vec4f>(14, 32)[2] = 65504.0f;
  for (double threshold : {6.4e-5, 0.05}) {
    for (bool rows : {false, true}) {
      const cv::Mat out =
          rows ? test::runRowsPass(image, threshold) : test::runPass("denoise", image, "denoisingThreshold", threshold);
      EXPECT_TRUE(cv::checkRange(out)) << threshold;
      EXPECT_EQ(out.at<cv::Vec4f>(10, 12), cv::Vec4f(0, 0, 0, 1));
      EXPECT_EQ(out.at<cv::Vec4f>(25, 30), cv::Vec4f(0, 0, 0, 1));
      EXPECT_EQ(out.at<cv::Vec4f>(30, 8), cv::Vec4f(0, 0, 0, 1));
      // The bright pixel is far from every neighbour: it keeps its own colour, and no neighbour
      // takes any of it.
      EXPECT_NEAR(out.at<cv::Vec4f>(14, 32)[2], 65504.0f, 65504 * 1e-5);
      EXPECT_LE(test::maxHalfFloatSteps(out, test::referenceDenoiseExact(uploaded, threshold)), kFirstPassSteps)
          << threshold << ", rows " << rows;
    }
  }
}

TEST_F(DenoiseProgramTest, OffCopiesItsInputWithOpaqueAlpha) {
  cv::Mat image(7, 9, CV_32FC4);
  cv::RNG(8).fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
  image.at<cv::Vec4f>(3, 4)[1] = std::numeric_limits<float>::quiet_NaN();  // copied as it is
  image = test::toHalfPrecision(image);
  cv::Mat opaque = image.clone();
  opaque.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) { p[3] = 1.0f; });
  // A threshold at or below 1e-12 counts as off too: below about 1e-19 the filter's weights
  // would overflow into NaN over the whole image; NaN is off.
  for (double threshold : {0.0, -0.5, 1e-20, std::numeric_limits<double>::quiet_NaN()}) {
    for (bool rows : {false, true}) {
      const cv::Mat out =
          rows ? test::runRowsPass(image, threshold) : test::runPass("denoise", image, "denoisingThreshold", threshold);
      EXPECT_TRUE(std::isnan(out.at<cv::Vec4f>(3, 4)[1])) << threshold;
      cv::Mat compared = out.clone(), expected = opaque.clone();
      compared.at<cv::Vec4f>(3, 4)[1] = expected.at<cv::Vec4f>(3, 4)[1] = 0;
      EXPECT_EQ(cv::norm(compared, expected, cv::NORM_INF), 0.0) << threshold;  // texels fetched exactly
    }
  }
}

TEST_F(DenoiseProgramTest, TailTableIsTheSpatialWeightOutsideEachRadius) {
  // The program's kTail[R], against the sum over the taps outside radius R computed here.
  const std::string& source = shaderSource("denoise");
  std::smatch table;
  ASSERT_TRUE(std::regex_search(source, table, std::regex(R"(kTail\[22\]\s*=\s*float\[22\]\(([^)]*)\))")));
  std::vector<double> tails;
  std::istringstream values(std::regex_replace(table[1].str(), std::regex(","), " "));
  for (double v; values >> v;) tails.push_back(v);
  ASSERT_EQ(tails.size(), 22u);
  for (int R = 0; R <= 21; ++R) {
    double outside = 0;
    for (const cv::Point2d& tap : test::denoiseTaps()) {
      const double r2 = tap.x * tap.x + tap.y * tap.y;
      // The 0.01 counts taps on the disc's edge, which float rounding may leave out, as outside.
      if (r2 > R * R - 0.01 && R < 21) outside += std::exp(-r2 / 18.0);
    }
    EXPECT_GE(tails[R], outside) << R;               // an upper bound...
    EXPECT_LE(tails[R], outside * (1 + 1e-4)) << R;  // ...and a close one
  }
}
