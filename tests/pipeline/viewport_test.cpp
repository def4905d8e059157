#include "pipeline/viewport.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

using halidor::Viewport;

namespace {

// A 4000 x 3000 image in a 1000 x 1000 view: fitted by the width (0.25), at y 125 to 875.
Viewport landscapeInSquare() {
  Viewport v;
  v.setViewSize({1000, 1000});
  v.setImageSize({4000, 3000});
  return v;
}

void expectPointNear(const cv::Point2d& got, const cv::Point2d& expected, double tolerance = 1e-9) {
  EXPECT_NEAR(got.x, expected.x, tolerance);
  EXPECT_NEAR(got.y, expected.y, tolerance);
}

}  // namespace

TEST(Viewport, AspectFitZoom) {
  EXPECT_DOUBLE_EQ(halidor::getAspectFitZoom({4000, 3000}, {1000, 1000}), 0.25);
  EXPECT_DOUBLE_EQ(halidor::getAspectFitZoom({3000, 4000}, {1000, 1000}), 0.25);
  EXPECT_DOUBLE_EQ(halidor::getAspectFitZoom({2000, 1000}, {1000, 500}), 0.5);
  EXPECT_DOUBLE_EQ(halidor::getAspectFitZoom({1000, 1000}, {500, 2000}), 0.5);
}

TEST(Viewport, DefaultsAndSizes) {
  Viewport v;
  EXPECT_EQ(v.getZoom(), 1);
  EXPECT_EQ(v.centerPoint, cv::Point2d(0.5, 0.5));
  EXPECT_EQ(v.maxPixelScale, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(v.allowOutOfBounds);
  v.setViewSize({800, 600});
  EXPECT_EQ(v.getViewSize(), cv::Size2d(800, 600));
  EXPECT_EQ(v.getViewSafeArea(), cv::Rect2d(0, 0, 800, 600));
  v.setViewSafeArea({10, 20, 0, 100});
  v.setViewSafeArea({10, 20, 100, 0});
  EXPECT_EQ(v.getViewSafeArea(), cv::Rect2d(0, 0, 800, 600));
  v.setViewSafeArea({10, 20, 300, 200});
  EXPECT_EQ(v.getViewSafeArea(), cv::Rect2d(10, 20, 300, 200));
  v.setImageSize({40, 30});
  EXPECT_EQ(v.getImageSize(), cv::Size2d(40, 30));
  // An image with a zero side fits as the identity.
  Viewport empty;
  empty.setViewSize({100, 100});
  EXPECT_EQ(cv::norm(empty.getAspectFitImageToViewTransform(), cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0);
}

TEST(Viewport, FittedImageIsCentredInTheSafeArea) {
  const Viewport v = landscapeInSquare();
  const std::vector<cv::Point2d> corners = v.getImageCornersInView();
  ASSERT_EQ(corners.size(), 4u);
  expectPointNear(corners[0], {0, 125});
  expectPointNear(corners[1], {1000, 125});
  expectPointNear(corners[2], {1000, 875});
  expectPointNear(corners[3], {0, 875});
  expectPointNear(v.imagePixelPointToViewPixelPoint({2000, 1500}), {500, 500});
  expectPointNear(v.viewPixelPointToImagePixelPoint({0, 125}), {0, 0}, 1e-6);
  expectPointNear(v.getImagePointAtSafeAreaCenter(), {2000, 1500});
  expectPointNear(v.imageRelativePointToImagePixelPoint({0.25, 0.5}), {1000, 1500});
  expectPointNear(v.imagePixelPointToImageRelativePoint({1000, 1500}), {0.25, 0.5});
  // An offset safe area moves the image with it.
  Viewport offset = v;
  offset.setViewSafeArea({100, 0, 500, 1000});
  expectPointNear(offset.getImageCornersInView()[0], {100, 500 - 187.5});
}

TEST(Viewport, ZoomIsAtLeastOneAndWithinThePixelScale) {
  Viewport v = landscapeInSquare();
  v.setZoom(0.5);
  EXPECT_EQ(v.getZoom(), 1);
  v.setZoom(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(v.getZoom(), 1);
  v.setZoom(3);
  EXPECT_EQ(v.getZoom(), 3);
  v.zoom(2);
  EXPECT_EQ(v.getZoom(), 6);
  v.maxPixelScale = 1;  // fit 0.25: a zoom of 4 shows one view pixel per image pixel
  v.setZoom(10);
  EXPECT_EQ(v.getZoom(), 4);
  // The limit comes after the floor: a tiny image can end below 1.
  Viewport tiny;
  tiny.setViewSize({1000, 1000});
  tiny.setImageSize({100, 100});
  tiny.maxPixelScale = 5;
  tiny.setZoom(1);
  EXPECT_DOUBLE_EQ(tiny.getZoom(), 0.5);
}

TEST(Viewport, PanningStopsAtTheFittedBounds) {
  Viewport v = landscapeInSquare();
  // At zoom 1 the image snaps back to its fitted place.
  v.panImageInView({100, 50}, true);
  expectPointNear(v.centerPoint, {0.5, 0.5});
  v.panImageInView({100, 50}, false);
  expectPointNear(v.imagePixelPointToViewPixelPoint({0, 0}), {100, 175});
  v.keepImageInBounds();
  expectPointNear(v.centerPoint, {0.5, 0.5});
  v.allowOutOfBounds = true;
  v.panImageInView({100, 50}, true);
  expectPointNear(v.imagePixelPointToViewPixelPoint({0, 0}), {100, 175});

  // Zoomed 2x about the centre the image spans x -500 to 1500: it can move 500 px either way.
  Viewport zoomed = landscapeInSquare();
  zoomed.setZoom(2);
  expectPointNear(zoomed.imagePixelPointToViewPixelPoint({0, 0}), {-500, -250});
  zoomed.panImageInView({200, 0}, true);
  expectPointNear(zoomed.imagePixelPointToViewPixelPoint({0, 0}), {-300, -250});
  zoomed.panImageInView({700, 0}, true);
  expectPointNear(zoomed.imagePixelPointToViewPixelPoint({0, 0}), {0, -250});
  // Vertically it covers 125 to 875 when fitted: at 2x it may move up to 375 px.
  zoomed.panImageInView({0, -1000}, true);
  expectPointNear(zoomed.imagePixelPointToViewPixelPoint({0, 3000}), {0, 875});
}

TEST(Viewport, ZoomAboutAnAnchorKeepsThePointUnderIt) {
  Viewport v = landscapeInSquare();
  const cv::Point2d anchor(250, 500);
  const cv::Point2d under = v.viewPixelPointToImagePixelPoint(anchor);
  expectPointNear(under, {1000, 1500}, 1e-6);
  v.zoom(2, anchor);
  EXPECT_EQ(v.getZoom(), 2);
  expectPointNear(v.imagePixelPointToViewPixelPoint(under), anchor, 1e-6);
  // Towards a corner the bounds win: the image edge stays on the fitted edge.
  Viewport corner = landscapeInSquare();
  corner.zoom(2, {0, 0});
  expectPointNear(corner.imagePixelPointToViewPixelPoint({0, 0}), {0, 125}, 1e-6);
}

TEST(Viewport, ImagePointAtTheSafeAreaCentre) {
  Viewport v = landscapeInSquare();
  v.setZoom(4);
  v.setImagePointAtSafeAreaCenter({1000, 1000}, true);
  expectPointNear(v.getImagePointAtSafeAreaCenter(), {1000, 1000}, 1e-6);
  expectPointNear(v.imagePixelPointToViewPixelPoint({1000, 1000}), {500, 500}, 1e-6);
  v.setImagePointAtSafeAreaCenter({0, 0}, true);  // cannot come to the centre: pushed back
  expectPointNear(v.imagePixelPointToViewPixelPoint({0, 0}), {0, 125}, 1e-6);
}

TEST(Viewport, VisualizeDrawsTheSafeAreaTheImageAndItsBounds) {
  Viewport v;
  v.setViewSize({100, 80});
  v.setViewSafeArea({10, 10, 80, 60});
  v.setImageSize({300, 300});  // fit 0.2: 60 x 60 at x 20 to 80, y 10 to 70
  const cv::Mat picture = v.visualize();
  ASSERT_EQ(picture.type(), CV_8UC3);
  ASSERT_EQ(picture.size(), cv::Size(100, 80));
  EXPECT_EQ(picture.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));          // outside the safe area
  EXPECT_EQ(picture.at<cv::Vec3b>(40, 12), cv::Vec3b(100, 100, 100));  // safe area beside the image
  EXPECT_EQ(picture.at<cv::Vec3b>(40, 50), cv::Vec3b(0, 200, 100));    // the image
  EXPECT_EQ(picture.at<cv::Vec3b>(40, 20), cv::Vec3b(0, 0, 200));      // its outline
  EXPECT_TRUE(Viewport().visualize().empty());
}
