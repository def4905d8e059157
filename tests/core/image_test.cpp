#include "core/image.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using halidor::Image;

Image imageOf(const cv::Mat& mat, halidor::ImagePixelOrder order = halidor::bgr) {
  Image image;
  image.mat = mat.clone();
  image.format = halidor::ImageFormat::SRGBFormat(order);
  return image;
}

bool identical(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Mat noise(int type, double high) {
  cv::Mat mat(12, 10, type);
  cv::RNG rng(7);
  rng.fill(mat, cv::RNG::UNIFORM, 0, high);
  return mat;
}

}  // namespace

TEST(Image, DefaultIsEmptyWithTheDefaultFormat) {
  const Image image;
  EXPECT_TRUE(image.mat.empty());
  EXPECT_EQ(image.format.colorSpace, halidor::sRGB);
  EXPECT_TRUE(image.format.colorSpaceRecords.empty());
}

TEST(ImageSharpen, AmountZeroAndUniformImagesChangeNothing) {
  const cv::Mat cases[] = {noise(CV_8UC3, 256), noise(CV_16UC1, 65536), noise(CV_16UC4, 65536)};
  for (const cv::Mat& mat : cases) {
    Image image = imageOf(mat);
    image.sharpen(3, 0, false);
    EXPECT_TRUE(identical(image.mat, mat)) << mat.type();
  }
  const cv::Mat uniform[] = {cv::Mat(9, 9, CV_8UC3, cv::Scalar(200, 10, 255)),
                             cv::Mat(9, 9, CV_16UC1, cv::Scalar(65535)),
                             cv::Mat(9, 9, CV_16UC1, cv::Scalar(12345))};
  for (const cv::Mat& mat : uniform) {
    Image image = imageOf(mat);
    image.sharpen(2, 1.5, false);
    EXPECT_TRUE(identical(image.mat, mat)) << mat.type();
  }
  // Other depths are not sharpened.
  const cv::Mat floats = noise(CV_32FC3, 1.0);
  Image image = imageOf(floats);
  image.sharpen(2, 1.5, false);
  EXPECT_TRUE(identical(image.mat, floats));
}

TEST(ImageSharpen, ImpulseFollowsTheGaussianOfTheKernelSize) {
  // size 2 is a kernel 4 wide: sigma = 0.3 * ((4 - 1) * 0.5 - 1) + 0.8 = 0.95. A 16-bit image
  // takes a 9-tap kernel at that sigma. The blurred impulse is V * g0 * g0 at its centre and
  // V * g0 * g1 beside it, with g the normalised Gaussian taps written out here.
  const double sigma = 0.95;
  double sum = 0;
  for (int k = -4; k <= 4; ++k) sum += std::exp(-k * k / (2 * sigma * sigma));
  const double g0 = 1 / sum;
  const double value = 10000, amount = 0.5;
  cv::Mat mat(21, 21, CV_16UC1, cv::Scalar(0));
  mat.at<ushort>(10, 10) = static_cast<ushort>(value);
  Image image = imageOf(mat);
  image.sharpen(2, amount, false);
  // OpenCV's 16-bit blur is fixed point: within 1 of the exact blur, so within 1 after the mix.
  EXPECT_NEAR(image.mat.at<ushort>(10, 10), value * (1 + amount) - amount * value * g0 * g0, 1.0);
  EXPECT_EQ(image.mat.at<ushort>(10, 11), 0);  // negative results clamp at 0
  EXPECT_EQ(image.mat.at<ushort>(0, 0), 0);
}

TEST(ImageSharpen, SaturatesInsteadOfWrapping) {
  // A bright sample beside dark ones overshoots the top and the dark ones undershoot 0, for
  // moderate and for huge amounts (the latter beyond the range of int before clamping).
  for (const double amount : {1.0, 4.0, 1e7}) {
    cv::Mat wide(8, 8, CV_16UC1, cv::Scalar(100));
    wide.at<ushort>(4, 4) = 65000;
    Image image = imageOf(wide);
    image.sharpen(2, amount, false);
    EXPECT_EQ(image.mat.at<ushort>(4, 4), 65535) << amount;
    EXPECT_EQ(image.mat.at<ushort>(4, 5), 0) << amount;

    cv::Mat narrow(8, 8, CV_8UC3, cv::Scalar(5, 5, 5));
    narrow.at<cv::Vec3b>(4, 4) = cv::Vec3b(250, 250, 5);
    Image small = imageOf(narrow);
    small.sharpen(2, amount, false);
    EXPECT_EQ(small.mat.at<cv::Vec3b>(4, 4), cv::Vec3b(255, 255, 5)) << amount;  // channels apart
    EXPECT_EQ(small.mat.at<cv::Vec3b>(4, 5)[0], 0) << amount;
  }
}

TEST(ImageSharpen, LumaOnlyFollowsThePixelOrder) {
  cv::Mat bgrPixels = noise(CV_8UC3, 256);
  cv::Mat rgbPixels;
  cv::cvtColor(bgrPixels, rgbPixels, cv::COLOR_BGR2RGB);
  Image asBGR = imageOf(bgrPixels, halidor::bgr);
  Image asRGB = imageOf(rgbPixels, halidor::rgb);
  asBGR.sharpen(1.5, 0.8, true);
  asRGB.sharpen(1.5, 0.8, true);
  cv::Mat rgbBack;
  cv::cvtColor(asRGB.mat, rgbBack, cv::COLOR_RGB2BGR);
  EXPECT_TRUE(identical(asBGR.mat, rgbBack));
  EXPECT_FALSE(identical(asBGR.mat, bgrPixels));

  // On a grey image the luma is the grey, so luma-only sharpening matches sharpening each channel
  // (within 1 for the two colour conversions); four channels come back as three.
  cv::Mat grey(10, 10, CV_8UC4, cv::Scalar(40, 40, 40, 255));
  grey(cv::Rect(5, 0, 5, 10)).setTo(cv::Scalar(180, 180, 180, 255));
  Image luma = imageOf(grey);
  luma.sharpen(2, 1, true);
  ASSERT_EQ(luma.mat.type(), CV_8UC3);
  cv::Mat greyThree;
  cv::cvtColor(grey, greyThree, cv::COLOR_BGRA2BGR);
  Image each = imageOf(greyThree);
  each.sharpen(2, 1, false);
  EXPECT_LE(cv::norm(luma.mat, each.mat, cv::NORM_INF), 1.0);
}

TEST(ImageSharpen, NonFiniteAmountIsRefusedAndEmptyImagesAreLeftAlone) {
  for (const bool lumaOnly : {false, true}) {
    for (const double amount : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
      Image image = imageOf(noise(CV_8UC3, 256));
      const cv::Mat before = image.mat.clone();
      EXPECT_THROW(image.sharpen(2, amount, lumaOnly), std::invalid_argument) << amount;
      EXPECT_TRUE(identical(image.mat, before)) << amount;
    }
    Image empty;
    EXPECT_NO_THROW(empty.sharpen(2, 1.0, lumaOnly));
    EXPECT_TRUE(empty.mat.empty());
    Image emptyColour = imageOf(cv::Mat(0, 0, CV_16UC3));
    EXPECT_NO_THROW(emptyColour.sharpen(2, 1.0, lumaOnly));
    EXPECT_TRUE(emptyColour.mat.empty());
  }
}
