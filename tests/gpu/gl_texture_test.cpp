// The parts of the texture code that need no GL context: the pixel-format table and the
// preparation of pixels for upload (also run under the sanitizers).
#include "gpu/gl_texture.h"

#include <GLES3/gl3.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace halidor;

TEST(MatPixelFormat, FollowsChannelsAndDepth) {
  struct Case {
    int type;
    bool keepFloat32;
    GLPixelFormat expected;  // values from the GLES 3.0 headers' enumerations
  };
  const Case cases[] = {
      {CV_8UC1, false, {GL_RED, GL_RED, GL_UNSIGNED_BYTE}},   {CV_8UC3, false, {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE}},
      {CV_8UC4, true, {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE}},  {CV_16UC3, false, {GL_RGB16F, GL_RGB, GL_HALF_FLOAT}},
      {CV_16UC4, true, {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT}}, {CV_16FC1, false, {GL_R16F, GL_RED, GL_HALF_FLOAT}},
      {CV_32FC1, false, {GL_R16F, GL_RED, GL_HALF_FLOAT}},    {CV_32FC3, false, {GL_RGB16F, GL_RGB, GL_HALF_FLOAT}},
      {CV_32FC1, true, {GL_R32F, GL_RED, GL_FLOAT}},          {CV_32FC3, true, {GL_RGB32F, GL_RGB, GL_FLOAT}},
      {CV_32FC4, true, {GL_RGBA32F, GL_RGBA, GL_FLOAT}},
  };
  for (const Case& c : cases) {
    const GLPixelFormat got = matPixelFormat(cv::Mat(2, 2, c.type), c.keepFloat32);
    EXPECT_EQ(got.internalFormat, c.expected.internalFormat) << c.type;
    EXPECT_EQ(got.format, c.expected.format) << c.type;
    EXPECT_EQ(got.type, c.expected.type) << c.type;
  }
  for (int type : {CV_8UC2, CV_16FC2, CV_8UC(5), CV_64FC1, CV_8SC1, CV_16SC3, CV_32SC4}) {
    try {
      matPixelFormat(cv::Mat(2, 2, type), true);
      ADD_FAILURE() << "no exception for type " << type;
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported cv::Mat type can't be made into texture.");
    }
  }
}

TEST(PrepMatForGL, HalfFloatConversionClampsFiniteValuesToTheHalfRangeAndKeepsNonFiniteOnes) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // 65504 is the largest half float; 65519 still rounds to it, 65520 would round to infinity.
  struct Case {
    float in, out;
  };
  const Case cases[] = {{1e6f, 65504.0f},    {-1e6f, -65504.0f},   {65520.0f, 65504.0f},
                        {3.4e38f, 65504.0f}, {65504.0f, 65504.0f}, {0.25f, 0.25f},
                        {-2.0f, -2.0f},      {inf, inf},           {-inf, -inf}};
  // More elements than one conversion task takes, so that every task's share is checked;
  // a 3-channel region of a larger image, so that the copy of a non-continuous Mat is too.
  cv::Mat whole(200, 130, CV_32FC3, cv::Scalar::all(0.5));
  cv::Mat image = whole(cv::Rect(1, 0, 128, 200));
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < n; ++i) {
    image.at<cv::Vec3f>(i, 0)[i % 3] = cases[i].in;
    image.at<cv::Vec3f>(199 - i, 127)[i % 3] = cases[i].in;
  }
  image.at<cv::Vec3f>(100, 64)[1] = nan;
  GLPixelFormat format = matPixelFormat(image, false);
  cv::Mat half = prepMatForGL(image, format);
  ASSERT_EQ(half.type(), CV_16FC3);
  ASSERT_TRUE(half.isContinuous());
  cv::Mat back;
  half.convertTo(back, CV_32F);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(back.at<cv::Vec3f>(i, 0)[i % 3], cases[i].out) << cases[i].in;
    EXPECT_EQ(back.at<cv::Vec3f>(199 - i, 127)[i % 3], cases[i].out) << cases[i].in;
  }
  EXPECT_TRUE(std::isnan(back.at<cv::Vec3f>(100, 64)[1]));
  EXPECT_EQ(back.at<cv::Vec3f>(50, 50), cv::Vec3f(0.5f, 0.5f, 0.5f));
}
