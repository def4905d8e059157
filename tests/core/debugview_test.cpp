#include "core/debugview.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using namespace halidor;

TEST(UtilResize, NearestWhenEnlargingAreaWhenShrinking) {
  const cv::Mat image = (cv::Mat_<uchar>(2, 2) << 0, 100, 200, 40);
  const cv::Mat big = Util::resize(image, 2);
  ASSERT_EQ(big.size(), cv::Size(4, 4));
  EXPECT_EQ(cv::norm(big(cv::Rect(0, 0, 2, 2)), cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), cv::NORM_INF), 0);
  EXPECT_EQ(big.at<uchar>(3, 3), 40);
  EXPECT_EQ(big.at<uchar>(0, 2), 100);
  const cv::Mat small = Util::resize(image, 0.5f);
  ASSERT_EQ(small.size(), cv::Size(1, 1));
  EXPECT_EQ(small.at<uchar>(0, 0), 85);  // (0 + 100 + 200 + 40) / 4
}

TEST(UtilHistogram, FlatGreyImageDrawsOneSpikeToTheTop) {
  const cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(100));
  const cv::Mat plot = Util::histogramImage(grey, cv::Mat());
  ASSERT_EQ(plot.type(), CV_8UC3);
  ASSERT_EQ(plot.size(), cv::Size(1024, 800));
  EXPECT_EQ(plot.at<cv::Vec3b>(0, 400), cv::Vec3b(255, 255, 255));  // x = 4 * 100, the top row
  EXPECT_EQ(plot.at<cv::Vec3b>(0, 200), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(plot.at<cv::Vec3b>(400, 200), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(plot.at<cv::Vec3b>(799, 200), cv::Vec3b(255, 255, 255));  // the empty bins' baseline
  // Under a mask that hides the grey, the pixels of another value make the spike.
  cv::Mat mixed = grey.clone();
  mixed(cv::Rect(0, 0, 5, 5)).setTo(50);
  cv::Mat mask = cv::Mat::zeros(20, 20, CV_8UC1);
  mask(cv::Rect(0, 0, 5, 5)).setTo(1);
  const cv::Mat masked = Util::histogramImage(mixed, mask);
  EXPECT_EQ(masked.at<cv::Vec3b>(0, 200), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(masked.at<cv::Vec3b>(0, 400), cv::Vec3b(0, 0, 0));
}

TEST(UtilHistogram, OverlayDrawsEachChannelInItsColour) {
  // A black grey image: only bin 0 is full, so only the first column reaches the top.
  const cv::Mat black = cv::Mat::zeros(32, 64, CV_8UC1);
  const cv::Mat overlay = Util::overlayHistogram(black, cv::Mat());
  ASSERT_EQ(overlay.type(), CV_8UC3);
  EXPECT_EQ(overlay.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));  // channel 0 in the first (blue) colour
  EXPECT_EQ(overlay.at<cv::Vec3b>(10, 40), cv::Vec3b(0, 0, 0));

  // Three channels full at bin 0, 128 and 255: each reaches the top in its own colour.
  cv::Mat colour(32, 256, CV_8UC3, cv::Scalar(0, 128, 255));
  const cv::Mat drawn = Util::overlayHistogram(colour, cv::Mat());
  EXPECT_EQ(drawn.at<cv::Vec3b>(0, 0)[0], 255);
  EXPECT_EQ(drawn.at<cv::Vec3b>(0, 128)[1], 255);
  EXPECT_EQ(drawn.at<cv::Vec3b>(0, 255)[2], 255);  // the last column, its second bin clamped

  // 16-bit samples are binned over [0, 65536): 32768 lands in bin 128.
  const cv::Mat deep(16, 256, CV_16UC1, cv::Scalar(32768));
  const cv::Mat deepOverlay = Util::overlayHistogram(deep, cv::Mat());
  EXPECT_EQ(deepOverlay.at<cv::Vec3w>(0, 128), cv::Vec3w(65025, 0, 0));
  EXPECT_EQ(deepOverlay.at<cv::Vec3w>(10, 40), cv::Vec3w(32768, 32768, 32768));

  // With no counts under the mask nothing is drawn: the canvas is the image in BGR.
  const cv::Mat none = Util::overlayHistogram(colour, cv::Mat::zeros(32, 256, CV_8UC1));
  EXPECT_EQ(cv::norm(none, colour, cv::NORM_INF), 0);
}
