/*
 * Pins the results of the geometry helpers against values worked out by hand: centroids, rounding
 * to pixels, corner order, segments, contours, masks and the extraction of a quadrilateral. Tables
 * of cases drive the larger groups, and a label or the input is streamed on failure to show which
 * row broke. Image coordinates are assumed, with y growing downwards, so clockwise order and
 * rising angles are meant as seen on screen. Empty, collapsed, NaN and overflowing inputs are
 * tested beside the ordinary ones, because callers depend on those results too. The tests share a
 * tolerance and a rectangle builder but no changing state, so their order does not matter.
 */
#include "core/geometry.h"

#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kTol = 1e-6;  // moments are summed in double over float-rounded small integers

}  // namespace

// Reversing a polygon flips the sign of its shoelace area and of its moments. The quotient must
// stay the same, so a centroid that took the absolute value of just one of them would fail on one
// of the two windings.
TEST(Centroid, AreaCentroidInEitherWinding) {
  struct Case {
    const char* what;
    std::vector<cv::Point2d> points;
    cv::Point2d expected;  // worked out by hand
  };
  const Case cases[] = {
      {"square (0,0)-(2,2)", {{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {1, 1}},
      // A triangle's area centroid is its vertex mean.
      {"triangle", {{0, 0}, {6, 0}, {0, 3}}, {2, 1}},
      // L shape = [0,4]x[0,1] (area 4, centre (2, 0.5)) + [0,1]x[1,3] (area 2, centre (0.5, 2)):
      // ((4*2 + 2*0.5) / 6, (4*0.5 + 2*2) / 6); its vertex mean would be (5/3, 4/3).
      {"L shape", {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {0, 3}}, {1.5, 1.0}},
  };
  for (const Case& c : cases) {
    // Built from reverse iterators, so the same corners are walked the other way round while the
    // expected centroid stays put.
    std::vector<cv::Point2d> reversed(c.points.rbegin(), c.points.rend());
    for (const auto& points : {c.points, reversed}) {
      const cv::Point2d got = centroid(points);
      EXPECT_NEAR(got.x, c.expected.x, kTol) << c.what;
      EXPECT_NEAR(got.y, c.expected.y, kTol) << c.what;
    }
  }
}

// With zero area the usual division by the area would be 0 / 0. The expected fallback is the plain
// mean of the vertices: for (0,0), (1,1), (3,3) that is (4/3, 4/3).
TEST(Centroid, PolygonWithoutAreaGivesTheVertexMeanNotNaN) {
  const std::vector<std::vector<cv::Point2d>> cases = {
      {{3, 4}},                          // one point
      {{0, 0}, {4, 2}},                  // two points
      {{0, 0}, {1, 1}, {3, 3}},          // collinear
      {{5, 5}, {5, 5}, {5, 5}, {5, 5}},  // a 1-pixel crop collapsed to a point
  };
  for (const auto& points : cases) {
    cv::Point2d mean(0, 0);
    for (const auto& p : points) mean += p;
    mean /= static_cast<double>(points.size());
    const cv::Point2d got = centroid(points);
    EXPECT_NEAR(got.x, mean.x, kTol);
    EXPECT_NEAR(got.y, mean.y, kTol);
  }
}

// Without points there is not even a vertex mean, so both coordinates are NaN. A caller that may
// pass an empty contour has to test for this before using the result.
TEST(Centroid, NoPointsGiveNaN) {
  const cv::Point2d got = centroid(std::vector<cv::Point2d>{});
  EXPECT_TRUE(std::isnan(got.x) && std::isnan(got.y));
}

TEST(Centroid, IntegerPointsMatchTheirDoubleForm) {
  // The same L shape as above, given as integer points. Its x of 1.5 also shows that the result is
  // not cut to whole pixels.
  const cv::Point2d got = centroid(std::vector<cv::Point>{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {0, 3}});
  EXPECT_NEAR(got.x, 1.5, kTol);
  EXPECT_NEAR(got.y, 1.0, kTol);
}

// ---------------------------------------------------------------------------------------------
// Rounding and conversions

TEST(IntConversion, RoundsHalvesToEvenTruncatesTowardZeroAndStaysDefinedForNaN) {
  struct Case {
    double v;
    int rounded, truncated;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Ties go to the even neighbour, so 0.5 gives 0 while 1.5 and 2.5 both give 2. Values beyond the
  // int range saturate at INT_MAX or INT_MIN and NaN becomes 0; a plain cast of any of these to
  // int would be undefined behaviour.
  const Case cases[] = {
      {0.5, 0, 0},   {1.5, 2, 1},   {2.5, 2, 2},    {-0.5, 0, 0},          {-1.5, -2, -1},
      {-2.7, -3, -2}, {2.7, 3, 2},  {1e12, INT_MAX, INT_MAX}, {-1e12, INT_MIN, INT_MIN},
      {inf, INT_MAX, INT_MAX}, {-inf, INT_MIN, INT_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundToInt(c.v), c.rounded) << c.v;
    EXPECT_EQ(truncToInt(c.v), c.truncated) << c.v;
  }
}

TEST(Conversions, PixelAndRelativePoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Conversion to pixels follows the rounding rule above, coordinate by coordinate: 1.5 gives 2,
  // 2.5 gives 2, -1.5 gives -2, and a NaN x becomes 0 without disturbing the 3.49 beside it.
  EXPECT_EQ(castFloat2Int({{0.5, 1.5}, {2.5, -1.5}, {nan, 3.49}}),
            (std::vector<cv::Point>{{0, 2}, {2, -2}, {0, 3}}));
  // Relative coordinates are fractions from 0 to 1 despite the name: 50 / 200 and 30 / 120 are
  // both 0.25.
  const cv::Point2d percent = getPercentPoint({50, 30}, {200, 120});
  EXPECT_DOUBLE_EQ(percent.x, 0.25);
  EXPECT_DOUBLE_EQ(percent.y, 0.25);
  EXPECT_EQ(getPercentPoints({{0, 0}, {200, 60}}, {200, 120}), (std::vector<cv::Point2d>{{0, 0}, {1, 0.5}}));
  // Truncation toward zero: 99.9 gives 99 and -0.5 gives 0 (floor would give -1).
  EXPECT_EQ(getPixelPoint({0.999, -0.005}, {100, 100}), cv::Point2d(99, -0.0));
  // A relative 1 maps to 10 on a side of 10 pixels. That is the length itself, one past the last
  // valid index, so the result must be clamped before it is used to read a pixel.
  EXPECT_EQ(getPixelPoints({{0.999, 0.5}, {-0.005, 1}}, {100, 10}), (std::vector<cv::Point>{{99, 5}, {0, 10}}));
}

TEST(Conversions, RelativePointTurnsAndFlips) {
  struct Case {
    int degrees;
    cv::Point2d expected;  // of (0.2, 0.3)
  };
  // A quarter turn of 90 maps (x, y) to (y, 1 - x), giving (0.3, 0.8), and -90 maps it to (1 - y,
  // x). Whole turns are removed first: (450 + 360) % 360 is 90, and (-90 + 360) % 360 is 270.
  // Angles that are not quarter turns, such as 45, leave the point alone.
  const Case cases[] = {
      {90, {0.3, 0.8}},   {-90, {0.7, 0.2}}, {450, {0.3, 0.8}}, {180, {0.8, 0.7}},
      {270, {0.7, 0.2}},  {0, {0.2, 0.3}},   {45, {0.2, 0.3}},
      // (-450 + 360) % 360 is -90 under truncating division: not a quarter turn, so unchanged.
      {-450, {0.2, 0.3}},
  };
  for (const Case& c : cases) {
    const cv::Point2d got = rotateRelativePoint({0.2, 0.3}, c.degrees);
    EXPECT_NEAR(got.x, c.expected.x, 1e-12) << c.degrees;
    EXPECT_NEAR(got.y, c.expected.y, 1e-12) << c.degrees;
  }
  EXPECT_NEAR(flipRelativePointHorizontal({0.2, 0.3}).x, 0.8, 1e-12);
  EXPECT_NEAR(flipRelativePointVertical({0.2, 0.3}).y, 0.7, 1e-12);
}

// With exponent 2 the expected values are those of t^2 and 1 - (1 - t)^2. The in-out curve joins
// two half-size copies at t = 0.5: (2 * 0.25)^2 / 2 = 0.125, and by symmetry 1 - 0.125 = 0.875 at
// 0.75.
TEST(Easing, CurvesAtKnownPoints) {
  EXPECT_DOUBLE_EQ(easeIn(0.5, 2), 0.25);
  EXPECT_DOUBLE_EQ(easeOut(0.5, 2), 0.75);
  EXPECT_DOUBLE_EQ(easeInOut(0.25, 2), 0.125);
  EXPECT_DOUBLE_EQ(easeInOut(0.5, 2), 0.5);
  EXPECT_DOUBLE_EQ(easeInOut(0.75, 2), 0.875);
}

// ---------------------------------------------------------------------------------------------
// Corner order

TEST(Clockwise, PutsFourCornersTopLeftFirstAndLeavesOtherCountsAlone) {
  using Points = std::vector<cv::Point>;
  struct Case {
    const char* what;
    Points in, expected;
  };
  // The list test below picks rows out of this table by position (0, 2 and 4), so add new rows at
  // the end or adjust those indices.
  const Case cases[] = {
      {"square", {{10, 10}, {0, 0}, {10, 0}, {0, 10}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
      {"square, other equal-x order", {{0, 10}, {10, 0}, {0, 0}, {10, 10}}, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
      // Sorted by x the left corner comes first; the order is still clockwise.
      {"diamond", {{5, 10}, {0, 5}, {10, 5}, {5, 0}}, {{0, 5}, {5, 0}, {10, 5}, {5, 10}}},
      {"skewed quad", {{3, 40}, {90, 35}, {0, 2}, {100, 0}}, {{0, 2}, {100, 0}, {90, 35}, {3, 40}}},
      {"three points", {{10, 10}, {0, 0}, {10, 0}}, {{10, 10}, {0, 0}, {10, 0}}},
      {"five points", {{4, 4}, {0, 0}, {3, 1}, {1, 3}, {2, 2}}, {{4, 4}, {0, 0}, {3, 1}, {1, 3}, {2, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clockwise(c.in), c.expected) << c.what;
    // Whole numbers convert to double exactly, so the double overload can be compared for equality
    // without a tolerance.
    const std::vector<cv::Point2d> in(c.in.begin(), c.in.end()), expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(clockwise(in), expected) << c.what << " (double)";
  }
  // Each contour in a list is ordered on its own. The three-point one in the middle must come back
  // untouched and must not stop the contour after it from being sorted.
  const std::vector<Points> list{cases[0].in, cases[4].in, cases[2].in};
  EXPECT_EQ(clockwise(list), (std::vector<Points>{cases[0].expected, cases[4].in, cases[2].expected}));
}

// The extra point selects the starting corner and leaves the cyclic order as it is. From (8, 7)
// the squared distance to (10, 10) is 4 + 9 = 13, against 53 for (10, 0), so the list starts at
// (10, 10). The point may lie outside the quad, as (-5, -5) does.
TEST(Clockwise, FromACentreStartsAtTheNearestCorner) {
  const std::vector<cv::Point> quad{{10, 10}, {0, 0}, {10, 0}, {0, 10}};
  EXPECT_EQ(clockwise(quad, cv::Point(9, 1)), (std::vector<cv::Point>{{10, 0}, {10, 10}, {0, 10}, {0, 0}}));
  EXPECT_EQ(clockwise(quad, cv::Point(8, 7)), (std::vector<cv::Point>{{10, 10}, {0, 10}, {0, 0}, {10, 0}}));
  EXPECT_EQ(clockwise(quad, cv::Point(1, 9)), (std::vector<cv::Point>{{0, 10}, {0, 0}, {10, 0}, {10, 10}}));
  EXPECT_EQ(clockwise(quad, cv::Point(-5, -5)), (std::vector<cv::Point>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
}

// Comparisons with NaN are false, so these points have no meaningful sorted order. The test
// therefore asks for nothing more than four points back and leaves their sequence open.
TEST(Clockwise, NaNCoordinatesSwapNothingAndDoNotCrash) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<cv::Point2d> got = clockwise(std::vector<cv::Point2d>{{nan, 0}, {1, nan}, {nan, nan}, {0, 1}});
  EXPECT_EQ(got.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Points and segments

TEST(Segments, PointsBetweenMidpointsAndSides) {
  // trunc(2.5) and trunc(-2.5): toward zero.
  EXPECT_EQ(pointBetween({0, 0}, {10, -10}, 0.25f), cv::Point(2, -2));
  // A NaN fraction makes both coordinates NaN, and these end as 0 under the integer conversion
  // rule tested above.
  EXPECT_EQ(pointBetween({0, 0}, {10, 10}, std::numeric_limits<float>::quiet_NaN()), cv::Point(0, 0));
  EXPECT_EQ(midpoint({{-3, 0}, {0, 0}}), cv::Point(-1, 0));
  // Adding two INT_MAX values as int would overflow, so this fails if the sum is not formed in a
  // wider type. The y of 1.5 is truncated to 1.
  EXPECT_EQ(midpoint({{INT_MAX, 1}, {INT_MAX, 2}}), cv::Point(INT_MAX, 1));
  const std::vector<cv::Point> segment{{0, 0}, {10, 0}};
  // The sign tells the side of the directed line and 0 means on it. For a segment running right, a
  // point below it on screen (larger y) is positive and one above is negative.
  EXPECT_EQ(relativePosition({5, 0}, segment), 0);
  EXPECT_EQ(relativePosition({20, 0}, segment), 0);  // on the line beyond the segment
  EXPECT_GT(relativePosition({5, 3}, segment), 0);
  EXPECT_LT(relativePosition({5, -3}, segment), 0);
  // An angle of 90 degrees moves along +y, down the image: (1 + 2 cos 90, 1 + 2 sin 90) = (1, 3).
  // The tolerance is needed because the cosine of the rounded angle is not exactly 0.
  const cv::Point2d moved = movePoint({1, 1}, 90, 2);
  EXPECT_NEAR(moved.x, 1, 1e-12);
  EXPECT_NEAR(moved.y, 3, 1e-12);
  EXPECT_DOUBLE_EQ(distanceSquared({1, 2}, {4, 6}), 25);
  // Distance to the segment itself: beyond its end it is the distance to the end, not 0.
  EXPECT_FLOAT_EQ(distanceFromLine(segment, {15, 0}), 5.0f);
  EXPECT_FLOAT_EQ(distanceFromLine(segment, {5, -3}), 3.0f);
}

TEST(Segments, DirectionAnglesTurnClockwiseOnScreen) {
  struct Case {
    cv::Point to;
    double degrees;
  };
  // Angles are brought into the range from 0 up to 360: straight up, (0, -10), is 270 and not -90.
  // A segment of no length has no direction and gives 0.
  const Case cases[] = {{{10, 0}, 0}, {{0, 10}, 90}, {{-10, 0}, 180}, {{0, -10}, 270}, {{10, -10}, 315}, {{0, 0}, 0}};
  for (const Case& c : cases) {
    EXPECT_NEAR(lineAngle({{0, 0}, c.to}), c.degrees, 1e-12) << c.to;
    EXPECT_NEAR(lineSegmentAngle({0, 0}, cv::Point2d(c.to)), c.degrees, 1e-12) << c.to;
  }
  EXPECT_DOUBLE_EQ(radians(180), 3.141592653589793);
}

TEST(Segments, AngleDifferencesAndTheParallelAndPerpendicularTests) {
  using Segment = std::vector<cv::Point>;
  const Segment at0{{0, 0}, {1000, 0}};
  // 5 and 355 degrees: tan(5 deg) * 1000 = 87.49, so 87 gives 4.97 degrees.
  const Segment at5{{0, 0}, {1000, 87}}, at355{{0, 0}, {1000, -87}};
  // Integer end points cannot hit 5 degrees exactly, so the expectation uses the slope actually
  // built, 4.97 degrees. The two directions are then about 4.97 and 355.03: the difference must go
  // the short way across 0, giving 9.94 and not 350.06, whichever comes first.
  const double fiveDeg = std::atan(87.0 / 1000.0) * 180 / 3.141592653589793;
  EXPECT_NEAR(angleDifference(at5, at355), 2 * fiveDeg, 1e-4);
  EXPECT_NEAR(angleDifference(at355, at5), 2 * fiveDeg, 1e-4);
  EXPECT_NEAR(degreesFromParallel(at5, at355), 2 * fiveDeg, 1e-4);
  const Segment at180{{0, 0}, {-1000, 0}}, at90{{0, 0}, {0, 1000}};
  EXPECT_FLOAT_EQ(angleDifference(at0, at180), 180.0f);
  EXPECT_FLOAT_EQ(degreesFromPerpendicular(at0, at90), 0.0f);
  // The result keeps its sign: 90 - 180 = -90. Take the absolute value before comparing it with a
  // tolerance.
  EXPECT_FLOAT_EQ(degreesFromPerpendicular(at0, at180), -90.0f);
  EXPECT_TRUE(isParallel(at0, at180, 0));
  // About 170 degrees apart: 180 - atan(176 / 1000) = 170.02.
  const Segment at170{{0, 0}, {-1000, 176}};
  EXPECT_FALSE(isParallel(at0, at170, 10));
  EXPECT_FALSE(isParallel(at0, at170, 170));
  EXPECT_TRUE(isParallel(at0, at170, 170.1f));
  EXPECT_TRUE(isPerpendicular(at0, at90, 0));
  EXPECT_TRUE(isPerpendicular(at0, at0, 1));  // parallel segments pass as written
  const Segment at89{{0, 0}, {17, 1000}};     // atan(1000 / 17) = 89.03 degrees
  EXPECT_FALSE(isPerpendicular(at0, at89, 0.5f));
  EXPECT_TRUE(isPerpendicular(at0, at89, 89.1f));
}

TEST(Segments, LineIntersection) {
  // A marker value, so the checks below can show that a failed call leaves the output as it was.
  // Callers must look at the returned flag, since the old contents say nothing about failure.
  cv::Point2d out(7, 7);
  EXPECT_FALSE(lineIntersection({0, 0}, {10, 0}, {0, 5}, {10, 5}, out));
  EXPECT_EQ(out, cv::Point2d(7, 7));
  // A segment whose ends coincide defines no line, so it is refused in the same way as a parallel
  // pair.
  EXPECT_FALSE(lineIntersection(std::vector<cv::Point>{{0, 0}, {0, 0}}, {{0, 5}, {10, 5}}, out));
  EXPECT_EQ(out, cv::Point2d(7, 7));
  ASSERT_TRUE(lineIntersection(std::vector<cv::Point>{{0, 0}, {10, 10}}, {{10, 0}, {0, 10}}, out));
  EXPECT_EQ(out, cv::Point2d(5, 5));
  // The infinite lines meet outside both segments; the result is stored in single precision.
  ASSERT_TRUE(lineIntersection({0, 0}, {3, 1}, {1, 5}, {1, 6}, out));
  EXPECT_EQ(out.x, 1.0);
  // The line through (0,0) and (3,1) has y = 1/3 at x = 1, and the float nearest to 1/3 differs
  // from the double. Seventeen digits in the failure message are enough to tell the two apart.
  EXPECT_EQ(out.y, static_cast<double>(1.0f / 3.0f)) << std::setprecision(17) << out.y;
}

TEST(Segments, ExtendLine) {
  // The factor is the total growth relative to the length, shared between both ends: 10 * 1.0 / 2
  // = 5 pixels at each end.
  EXPECT_EQ(extendLine({{0, 0}, {10, 0}}, 1.0f), (std::vector<cv::Point>{{-5, 0}, {15, 0}}));
  // Length 5, h = 1.25 along (0.6, 0.8): (-0.75, -1) and (3.75, 5), truncated toward zero.
  EXPECT_EQ(extendLine({{0, 0}, {3, 4}}, 0.5f), (std::vector<cv::Point>{{0, -1}, {3, 5}}));
  // No length, no direction: unchanged rather than NaN.
  EXPECT_EQ(extendLine({{4, 4}, {4, 4}}, 2.0f), (std::vector<cv::Point>{{4, 4}, {4, 4}}));
  std::vector<cv::Point> out{{1, 1}};
  EXPECT_TRUE(combineLines({{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, out, 1, 1));
  EXPECT_EQ(out, (std::vector<cv::Point>{{1, 1}}));
}

// These functions index their points directly, so too short an input has to be refused before the
// first read. The checks cover one point where a segment needs two, an empty segment, and three
// corners where a quad needs four.
TEST(Segments, FewerPointsThanReadAreRefused) {
  const std::vector<cv::Point> one{{1, 1}};
  cv::Point2d out;
  EXPECT_THROW(midpoint(one), std::invalid_argument);
  EXPECT_THROW(lineAngle(one), std::invalid_argument);
  EXPECT_THROW(lineIntersection(one, {{0, 0}, {1, 1}}, out), std::invalid_argument);
  EXPECT_THROW(extendLine(one, 1), std::invalid_argument);
  EXPECT_THROW(distanceFromLine({}, {0, 0}), std::invalid_argument);
  EXPECT_THROW(toRect(std::vector<cv::Point>{{0, 0}, {1, 0}, {1, 1}}), std::invalid_argument);
  EXPECT_THROW(quadExtractionMatrix({{0, 0}, {1, 0}, {1, 1}}), std::invalid_argument);
}

TEST(Contours, LinesClosestLineAndClosestPoint) {
  const std::vector<cv::Point> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<std::vector<cv::Point>> edges{
      {{0, 0}, {10, 0}}, {{10, 0}, {10, 10}}, {{10, 10}, {0, 10}}, {{0, 10}, {0, 0}}};
  EXPECT_EQ(contourLines(square), edges);
  std::vector<cv::Point> closed = square;
  closed.push_back(square[0]);
  // Repeating the first point at the end must not add a fifth edge of zero length, so open and
  // explicitly closed contours give the same four edges.
  EXPECT_EQ(contourLines(closed), edges);
  EXPECT_TRUE(contourLines({}).empty());

  EXPECT_EQ(closestLine(square, {5, 1}), edges[0]);
  EXPECT_EQ(closestLine(square, {9, 5}), edges[1]);
  EXPECT_EQ(closestLine(square, {5, 5}), edges[0]);  // all at 5: the first wins
  EXPECT_TRUE(closestLine({}, {5, 5}).empty());

  // Both (5, -1) and (5, 1) lie 1 pixel from the top edge, one outside and one inside, and the
  // earlier candidate is returned.
  EXPECT_EQ(closestPoint({{50, 50}, {5, -2}, {5, -1}, {5, 1}}, square), cv::Point(5, -1));
  // With no candidates the result is (0, 0), which cannot be told from a real point at the origin;
  // check for an empty list first.
  EXPECT_EQ(closestPoint({}, square), cv::Point(0, 0));
}

// ---------------------------------------------------------------------------------------------
// Contours and rectangles

namespace {

// Corners run clockwise on screen from the top left. The far corners are at x + w and y + h, so
// the polygon area is w * h, but a filled drawing that includes its outline covers (w + 1) * (h +
// 1) pixels.
std::vector<cv::Point> box(int x, int y, int w, int h) { return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; }

}  // namespace

TEST(Contours, SimilarSizedContoursKeepThoseNearTheMedianArea) {
  // Areas 200, 0 (a line), 110, 100 and an empty contour: first = 2 after sorting
  // (0, 0, 100, 110, 200), m = 2 + 3 / 2 = 3, R = 110, allowance 44.
  const std::vector<std::vector<cv::Point>> contours{
      box(0, 0, 10, 20), {{0, 0}, {5, 0}, {10, 0}}, box(0, 0, 10, 11), box(0, 0, 10, 10), {}};
  // Area 200 lies 90 from the reference 110, beyond the allowance of 44, and is dropped; 100 lies
  // 10 away and stays. The survivors come back in order of area, not in input order.
  EXPECT_EQ(similarSizedContours(contours), (std::vector<std::vector<cv::Point>>{box(0, 0, 10, 10), box(0, 0, 10, 11)}));
  EXPECT_TRUE(similarSizedContours({}).empty());
  EXPECT_TRUE(similarSizedContours({{{0, 0}, {5, 0}}, {}}).empty());  // no area at all: R = 0
  // A strict "smaller area first" comparison: 4 before 9. An empty contour counts as area 0, so 9
  // does not come before it.
  EXPECT_TRUE(_sortArea(box(0, 0, 2, 2), box(0, 0, 3, 3)));
  EXPECT_FALSE(_sortArea(box(0, 0, 3, 3), {}));
}

TEST(Contours, ScalingMovingAndClamping) {
  // One factor rounds 1.5 and 2.5 to even; two factors truncate toward zero.
  EXPECT_EQ(multiplyContour({{3, 5}}, 0.5f), (std::vector<cv::Point>{{2, 2}}));
  EXPECT_EQ(multiplyContour({{3, 5}, {-3, -5}}, 0.5f, 0.5f), (std::vector<cv::Point>{{1, 2}, {-1, -2}}));
  EXPECT_EQ(multiplyContours({{{3, 5}}, {{7, 1}}}, 0.5f), (std::vector<std::vector<cv::Point>>{{{2, 2}}, {{4, 0}}}));
  EXPECT_EQ(adjustContour({{1, 2}}, {10, -20}), (std::vector<cv::Point>{{11, -18}}));
  // Scaling is about the centroid (5, 5): a corner at 0 goes to 5 - 5 * 2 = -5 and one at 10 goes
  // to 15. The result may leave the image, so clamp it before using it for pixels.
  EXPECT_EQ(expandContour(box(0, 0, 10, 10), 2.0f), box(-5, -5, 20, 20));
  // About (1.5, 1.5) by 1.5: -0.75 and 3.75 truncate to 0 and 3 (floor would give -1).
  EXPECT_EQ(expandContour(box(0, 0, 3, 3), 1.5f), box(0, 0, 3, 3));
  // A contour without area scales about its vertex mean (5, 0), never about NaN.
  EXPECT_EQ(expandContour({{0, 0}, {10, 0}}, 2.0f), (std::vector<cv::Point>{{-5, 0}, {15, 0}}));
  // The limits are the size itself, 640 and 480, and not the last indices 639 and 479.
  EXPECT_EQ(constrainContour({{700, -5}, {-1, 480}, {3, 4}}, {640, 480}),
            (std::vector<cv::Point>{{640, 0}, {0, 480}, {3, 4}}));
}

TEST(Contours, Overlap) {
  EXPECT_FALSE(contoursOverlap(box(0, 0, 10, 10), box(20, 20, 5, 5)));
  // One box lies wholly inside the other, so their outlines never meet. Comparing edges would miss
  // this, and containment has to be checked in both directions.
  EXPECT_TRUE(contoursOverlap(box(0, 0, 10, 10), box(2, 2, 3, 3)));   // b inside a
  EXPECT_TRUE(contoursOverlap(box(2, 2, 3, 3), box(0, 0, 10, 10)));   // a inside b
  EXPECT_TRUE(contoursOverlap(box(0, 0, 10, 10), box(10, 0, 5, 5)));  // touching edges
  EXPECT_FALSE(contoursOverlap({}, box(0, 0, 10, 10)));
  EXPECT_FALSE(contoursOverlap(box(0, 0, 10, 10), {}));
}

TEST(Contours, RectanglesFromQuadsAndClipping) {
  // Corners of a 2 x 2 box about (2.5, 2.5) lie on halves: rounded to even.
  EXPECT_EQ(rotatedRectPoints(cv::RotatedRect({2.5f, 2.5f}, {2.0f, 2.0f}, 0.0f)),
            (std::vector<cv::Point>{{2, 4}, {2, 2}, {4, 2}, {4, 4}}));
  EXPECT_EQ(toRect(box(0, 0, 10, 4)), cv::Rect(0, 0, 10, 4));
  // Trapezoid: top 10, bottom 6, both slanted sides sqrt(29) = 5.385.
  const std::vector<cv::Point> trapezoid{{0, 0}, {10, 0}, {8, 5}, {2, 5}};
  // Width is the mean of the top and bottom sides, (10 + 6) / 2 = 8. The integer form cuts the
  // side length 5.385 to 5, while the double form below keeps it.
  EXPECT_EQ(toRect(trapezoid), cv::Rect(0, 0, 8, 5));
  const cv::Rect2d precise = toRect(std::vector<cv::Point2d>(trapezoid.begin(), trapezoid.end()));
  EXPECT_DOUBLE_EQ(precise.width, 8.0);
  EXPECT_DOUBLE_EQ(precise.height, std::sqrt(29.0));
  EXPECT_FLOAT_EQ(aspectRatio({0, 0, 16, 9}), 16.0f / 9.0f);

  // The pixels stay uninitialised because clipping depends on the image size alone.
  const cv::Mat image(1000, 1000, CV_8UC1);
  // A negative x moves to 0 and the width stays 100, whereas overhang on the right or at the
  // bottom shortens the rectangle: 1000 - 990 = 10.
  EXPECT_EQ(clipRectToImage({-10, 0, 100, 50}, image), cv::Rect(0, 0, 100, 50));
  EXPECT_EQ(clipRectToImage({990, 0, 100, 50}, image), cv::Rect(990, 0, 10, 50));
  EXPECT_EQ(clipRectToImage({10, 990, 50, 100}, image), cv::Rect(10, 990, 50, 10));
  // A rectangle wholly beyond the right edge ends with x at 1000 and width 0. Callers should test
  // for an empty rectangle before cropping.
  EXPECT_EQ(clipRectToImage({1200, 0, 100, 50}, image), cv::Rect(1000, 0, 0, 50));
}

// ---------------------------------------------------------------------------------------------
// Masks and pixels

TEST(Masks, FilledContourMask) {
  const cv::Mat mask = getMask({8, 8}, box(2, 2, 3, 3));
  EXPECT_EQ(mask.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(mask), 16);  // x and y 2 to 5, both ends included
  EXPECT_EQ(mask.at<uchar>(3, 3), 255);
  EXPECT_EQ(mask.at<uchar>(6, 6), 0);
  EXPECT_EQ(cv::countNonZero(getMask({8, 8}, {})), 0);
}

TEST(Masks, ErodeAndDilateWorkInTheCallersPixels) {
  // The single bright pixel sits far enough from the edges that the 3 x 3 growth never reaches the
  // border, which keeps border handling out of this part of the test.
  cv::Mat image = cv::Mat::zeros(7, 7, CV_8UC1);
  image.at<uchar>(3, 3) = 255;
  dilate(image, 1);
  EXPECT_EQ(cv::countNonZero(image), 9);
  EXPECT_EQ(cv::countNonZero(image(cv::Rect(2, 2, 3, 3))), 9);
  erode(image, 1);
  EXPECT_EQ(cv::countNonZero(image), 1);
  EXPECT_EQ(image.at<uchar>(3, 3), 255);
  // The default border of erosion is the type's maximum: a full image keeps its edges.
  cv::Mat full(5, 5, CV_8UC1, cv::Scalar(255));
  erode(full, 2);
  EXPECT_EQ(cv::countNonZero(full), 25);
}

TEST(Masks, MostCommonValueUnderTheMask) {
  cv::Mat image(10, 10, CV_8UC1, cv::Scalar(200));
  image(cv::Rect(0, 0, 10, 3)).setTo(7);  // 30 pixels of 7, 70 of 200
  // An empty mask means that the whole image counts: 70 pixels of 200 beat 30 of 7.
  EXPECT_EQ(mostCommonValue(image, cv::Mat()), 200);
  cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
  // Any non-zero mask value selects a pixel, so 1 is enough. The four rows hold three of 7 and one
  // of 200, which reverses the winner.
  mask(cv::Rect(0, 0, 10, 4)).setTo(1);  // 30 of 7, 10 of 200
  EXPECT_EQ(mostCommonValue(image, mask), 7);
  // Row 2 holds five pixels of 5 and five of 7: of equal bins the lower value wins.
  image(cv::Rect(0, 0, 5, 3)).setTo(5);
  mask.setTo(0);
  mask.row(2).setTo(1);
  EXPECT_EQ(mostCommonValue(image, mask), 5);
}

// ---------------------------------------------------------------------------------------------
// Quadrilateral extraction

TEST(QuadExtraction, MapsTheQuadOntoAnUprightRectangle) {
  const cv::Mat m = quadExtractionMatrix(box(10, 20, 100, 50));
  ASSERT_EQ(m.type(), CV_64F);
  std::vector<cv::Point2d> mapped;
  // The three probes are two opposite corners and the centre. For an upright box the mapping is a
  // shift by (-10, -20), so (60, 45) must land on (50, 25).
  cv::perspectiveTransform(std::vector<cv::Point2d>{{10, 20}, {110, 70}, {60, 45}}, mapped, m);
  EXPECT_NEAR(mapped[0].x, 0, 1e-9);
  EXPECT_NEAR(mapped[0].y, 0, 1e-9);
  EXPECT_NEAR(mapped[1].x, 100, 1e-9);
  EXPECT_NEAR(mapped[1].y, 50, 1e-9);
  EXPECT_NEAR(mapped[2].x, 50, 1e-9);
  EXPECT_NEAR(mapped[2].y, 25, 1e-9);
  // Five corners end in a cv::Exception, while three give std::invalid_argument. Code that handles
  // both has to catch both types or their common base, std::exception.
  EXPECT_THROW(quadExtractionMatrix({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}}), cv::Exception);
}

TEST(QuadExtraction, ExtractsTheContentOfAQuadGivenInAnyOrder) {
  cv::Mat image(100, 100, CV_8UC3);
  // Random content makes a wrong offset, a mirrored result or swapped corners show up as differing
  // pixels, which a flat image would hide.
  cv::randu(image, 0, 256);
  // An axis-aligned quad at whole pixels is a pure shift: linear sampling is exact.
  const cv::Mat got = extractRectangle(image, {{70, 50}, {30, 20}, {30, 50}, {70, 20}});
  // The size is asserted first because cv::norm throws when the two images differ in size, which
  // would hide the real failure.
  ASSERT_EQ(got.size(), cv::Size(40, 30));
  EXPECT_EQ(cv::norm(got, image(cv::Rect(30, 20, 40, 30)), cv::NORM_INF), 0);
  // A quad collapsed to one point has sides of length 0, so the result is an empty image instead
  // of an error; callers must check for it.
  EXPECT_TRUE(extractRectangle(image, {{5, 5}, {5, 5}, {5, 5}, {5, 5}}).empty());
}
