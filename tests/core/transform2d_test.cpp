/*
 * Checks 3x3 transform matrices mostly by where they send points, not by their entries. A point is
 * treated as a column to the right of the matrix and divided by the resulting third coordinate,
 * with y pointing down as in images. The tests go from the eight EXIF orientations through
 * products, scales, flips and rotations to inverses, projective weights and the debug print.
 */
#include "core/transform2d.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/capture.h"

using namespace halidor;

namespace {

constexpr double kTol = 1e-9;  // quarter turns leave residuals of ~1e-16 per entry, times coordinates of ~4000

// Stores the point first so that the expression is evaluated once; the do/while makes the macro a
// single statement, and the message shows the expression that failed.
#define EXPECT_POINT_NEAR(actual, ex, ey)     \
  do {                                        \
    const cv::Point2d p_ = (actual);          \
    EXPECT_NEAR(p_.x, (ex), kTol) << #actual; \
    EXPECT_NEAR(p_.y, (ey), kTol) << #actual; \
  } while (0)

// The order matches the display array in the test below, which is indexed with these values.
enum Corner { TL, TR, BR, BL };

}  // namespace

// Where the stored image's corners appear once it is shown upright, read off the EXIF
// definition of each value (where the 0th row and the 0th column are displayed). An interior
// point follows from the corners, as the transforms are affine.
TEST(OrientationTransform, MapsCornersWhereExifPutsThem) {
  // Unequal sides, so that mixing up width and height cannot go unnoticed.
  const double w = 4000, h = 3000;
  struct Case {
    int orientation;
    Corner tl, tr, br, bl;  // display corners of the stored top-left, top-right, bottom-right, bottom-left
    bool quarterTurn;       // displayed size (h, w)
  };
  // In the row for 6, the stored top-left is shown at the top right and the stored top-right at
  // the bottom right, on a display of 3000 x 4000. The value 0 behaves like 1 and leaves the image
  // as it is.
  const Case cases[] = {
      {0, TL, TR, BR, BL, false}, {1, TL, TR, BR, BL, false}, {2, TR, TL, BL, BR, false},
      {3, BR, BL, TL, TR, false}, {4, BL, BR, TR, TL, false}, {5, TL, BL, BR, TR, true},
      {6, TR, BR, BL, TL, true},  {7, BR, TR, TL, BL, true},  {8, BL, TL, TR, BR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const cv::Mat m = makeOrientationTransform(Orientation(c.orientation), cv::Size2d(w, h));
    ASSERT_EQ(m.type(), CV_64F);
    ASSERT_EQ(m.size(), cv::Size(3, 3));
    const double dw = c.quarterTurn ? h : w, dh = c.quarterTurn ? w : h;
    const cv::Point2d display[] = {{0, 0}, {dw, 0}, {dw, dh}, {0, dh}};
    const cv::Point2d tl = display[c.tl], tr = display[c.tr], br = display[c.br], bl = display[c.bl];
    EXPECT_POINT_NEAR(transformPoint({0, 0}, m), tl.x, tl.y);
    EXPECT_POINT_NEAR(transformPoint({w, 0}, m), tr.x, tr.y);
    EXPECT_POINT_NEAR(transformPoint({w, h}, m), br.x, br.y);
    EXPECT_POINT_NEAR(transformPoint({0, h}, m), bl.x, bl.y);
    const double u = 1234.5 / w, v = 567.25 / h;
    // Blends the four displayed corners with weights that sum to 1, giving the expected position
    // without using the matrix under test.
    const cv::Point2d inside = (1 - u) * (1 - v) * tl + u * (1 - v) * tr + u * v * br + (1 - u) * v * bl;
    EXPECT_POINT_NEAR(transformPoint({1234.5, 567.25}, m), inside.x, inside.y);
    const cv::Size2d size = transformSize(cv::Size2d(w, h), m);
    EXPECT_NEAR(size.width, dw, kTol);
    EXPECT_NEAR(size.height, dh, kTol);
  }
  // The pixel at the end of the first row of a 4000 x 3000 image stored with orientation 6.
  EXPECT_POINT_NEAR(transformPoint({3999, 0}, makeOrientationTransform(Orientation(6), cv::Size2d(w, h))), 3000, 3999);
}

TEST(OrientationTransform, UnknownValuesThrow) {
  for (int o : {9, -1, 100}) {
    try {
      makeOrientationTransform(Orientation(o), cv::Size2d(10, 20));
      // Reached only when the call returns normally, which would otherwise let the test pass.
      ADD_FAILURE() << "no exception for " << o;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown Orientation");
    }
  }
}

TEST(TransformMatrices, ProductAppliesRightFactorFirst) {
  const cv::Mat t = makeTranslationMatrix({10, 0});
  const cv::Mat s = makeScaleMatrix(2);
  EXPECT_POINT_NEAR(transformPoint({1, 1}, t * s), 12, 2);  // scaled, then moved
  // The move gives (11, 1) and the scale doubles it to (22, 2); above, the scale gives (2, 2)
  // before 10 is added to x.
  EXPECT_POINT_NEAR(transformPoint({1, 1}, s * t), 22, 2);  // moved, then scaled
}

TEST(TransformMatrices, ScalesAndFlips) {
  // A second factor of 0 means that the first one is used for y too, so 4 becomes 8 and not 0.
  EXPECT_POINT_NEAR(transformPoint({3, 4}, makeScaleMatrix(2, 0)), 6, 8);
  EXPECT_POINT_NEAR(transformPoint({3, 4}, makeScaleMatrix(2, 3)), 6, 12);
  const cv::Mat about = makeScaleFromPointMatrix(2, {10, 20});
  EXPECT_POINT_NEAR(transformPoint({10, 20}, about), 10, 20);
  // One unit right of the fixed point (10, 20) becomes two units, hence 12.
  EXPECT_POINT_NEAR(transformPoint({11, 20}, about), 12, 20);
  EXPECT_POINT_NEAR(transformPoint({3, 4}, makeHorizontalFlipMatrix(10)), 7, 4);
  EXPECT_POINT_NEAR(transformPoint({3, 4}, makeVerticalFlipMatrix(10)), 3, 6);
  const cv::Mat rows = makeTransformMatrix(1, 2, 3, 4, 5, 6, 0, 0, 1);
  EXPECT_POINT_NEAR(transformPoint({3, 4}, rows), 1 * 3 + 2 * 4 + 3, 4 * 3 + 5 * 4 + 6);
}

TEST(TransformMatrices, FittedRotationStartsAtOrigin) {
  // Turning the square about its corner alone would send (0, 100) to about (-70.7, 70.7). The
  // fitted matrix also shifts the result so that its bounds begin at 0; their side is the
  // diagonal, about 141.4.
  const cv::Mat m = makeRotationMatrix(45, cv::Size2d(100, 100));
  const cv::Rect2d bounds = transformBounds(cv::Rect2d(0, 0, 100, 100), m);
  EXPECT_NEAR(bounds.x, 0, kTol);
  EXPECT_NEAR(bounds.y, 0, kTol);
  EXPECT_NEAR(bounds.width, 100 * std::sqrt(2.0), kTol);
  EXPECT_NEAR(bounds.height, 100 * std::sqrt(2.0), kTol);
  // Clockwise on screen (y points down): the top-left corner becomes the top vertex.
  EXPECT_POINT_NEAR(transformPoint({0, 0}, m), 50 * std::sqrt(2.0), 0);
  EXPECT_POINT_NEAR(transformPoint({1, 0}, makeRotationFromZeroMatrix(90)), 0, 1);
}

TEST(TransformMatrices, BoundsUnderIdentityAreTheRectangle) {
  for (const cv::Rect2d& r : {cv::Rect2d(0, 0, 10, 20), cv::Rect2d(-3.5, 7.25, 0.5, 100)}) {
    const cv::Rect2d b = transformBounds(r, makeIdentityMatrix());
    EXPECT_DOUBLE_EQ(b.x, r.x);
    EXPECT_DOUBLE_EQ(b.y, r.y);
    EXPECT_DOUBLE_EQ(b.width, r.width);
    EXPECT_DOUBLE_EQ(b.height, r.height);
  }
}

TEST(TransformMatrices, InverseAndSingularMatrix) {
  const cv::Mat scale = makeScaleMatrix(2);
  const cv::Mat inverse = invertTransformMatrix(scale);
  // Exact equality is possible because 2 and 0.5 are powers of two.
  EXPECT_EQ(cv::norm(inverse - makeScaleMatrix(0.5), cv::NORM_INF), 0.0);
  EXPECT_EQ(scale.at<double>(0, 0), 2.0);  // the argument is left alone

  const cv::Mat general = makeTransformMatrix(0.9, -0.2, 15, 0.3, 1.1, -4, 0.001, 0.002, 1);
  EXPECT_LT(cv::norm(general * invertTransformMatrix(general) - makeIdentityMatrix(), cv::NORM_INF), 1e-12);

  const cv::Mat zero = cv::Mat::zeros(3, 3, CV_64F);
  // A singular matrix gives an all-zero result, so callers get no exception to catch.
  EXPECT_EQ(cv::countNonZero(invertTransformMatrix(zero)), 0);
}

TEST(TransformMatrices, ProjectiveDivisionAndZeroWeight) {
  EXPECT_POINT_NEAR(transformPoint({4, 6}, makeTransformMatrix(1, 0, 0, 0, 1, 0, 0, 0, 2)), 2, 3);
  EXPECT_POINT_NEAR(transformPoint({4, 6}, makeTransformMatrix(1, 0, 0, 0, 1, 0, 0, 0, 0)), 0, 0);
  // Weights near zero are treated like zero and give the origin; dividing by 1e-8 would give 4e8
  // for x.
  EXPECT_POINT_NEAR(transformPoint({4, 6}, makeTransformMatrix(1, 0, 0, 0, 1, 0, 0, 0, 1e-8)), 0, 0);
}

TEST(TransformMatrices, DebugPrint) {
  const std::string expected =
      "MATRIX:\n1.000000 2.000000 3.000000\n4.000000 5.500000 6.000000\n7.000000 8.000000 9.000000\n\n";
  const cv::Mat m = makeTransformMatrix(1, 2, 3, 4, 5.5, 6, 7, 8, 9);
  EXPECT_EQ(halidor::test::captureStdout([&] { debugPrintTransformMatrix(m); }), expected);
  cv::Mat f;
  // The entries are exact in single precision too, so both element types must print the same text.
  m.convertTo(f, CV_32F);
  EXPECT_EQ(halidor::test::captureStdout([&] { debugPrintTransformMatrix(f); }), expected);
}
