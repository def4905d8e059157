#include "pipeline/parallelishgram.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/geometry.h"

namespace {

using Points = std::vector<cv::Point>;

// The top edge of this contour is broken at (50, 0): two pieces about 2.3 degrees apart whose
// lengths add up to 100, the only pair of the four longest edges within 20 degrees.
const Points kBrokenTop{{0, 0}, {50, 0}, {100, 2}, {100, 50}, {0, 50}};

// Twice the area of the triangle (a, b, p) over |b - a|: the distance of p from the line a-b.
double distanceFromLineThrough(const Points& line, const cv::Point& p) {
  const double dx = line[1].x - line[0].x, dy = line[1].y - line[0].y;
  return std::abs(dx * (p.y - line[0].y) - dy * (p.x - line[0].x)) / std::hypot(dx, dy);
}

}  // namespace

TEST(Parallelishgram, RefusesContoursWithoutANearlyParallelPair) {
  Parallelishgram shape;
  shape.center = {7, 7};
  shape.orderMode = 3;
  // Opposite edges of a rectangle traversed in order run 180 degrees apart, neighbours 90.
  EXPECT_FALSE(Parallelishgram::makeParallelishgram({{0, 0}, {100, 0}, {100, 50}, {0, 50}}, shape));
  EXPECT_FALSE(Parallelishgram::makeParallelishgram({{0, 0}, {100, 0}, {100, 50}}, shape));
  EXPECT_FALSE(Parallelishgram::makeParallelishgram({}, shape));
  // A repeated point makes an edge of no length, which pairs with the top edge (both at 0
  // degrees) but has no line for the perpendiculars to meet: refused part way, unchanged.
  EXPECT_FALSE(Parallelishgram::makeParallelishgram({{0, 0}, {100, 0}, {100, 0}, {0, 50}}, shape));
  EXPECT_TRUE(shape.sideA.empty());
  EXPECT_EQ(shape.angle, 0);
  EXPECT_FALSE(shape.valid);
  EXPECT_TRUE(shape.contour.empty());
  EXPECT_EQ(shape.center, cv::Point(7, 7));
  EXPECT_EQ(shape.orderMode, 3);
}

TEST(Parallelishgram, TakesTheTwoPiecesOfABrokenEdgeAsItsSides) {
  Parallelishgram shape;
  ASSERT_TRUE(Parallelishgram::makeParallelishgram(kBrokenTop, shape));
  EXPECT_TRUE(shape.valid);
  EXPECT_EQ(shape.contour, kBrokenTop);
  EXPECT_EQ(shape.sideA, (Points{{0, 0}, {50, 0}}));
  EXPECT_EQ(shape.sideB, (Points{{50, 0}, {100, 2}}));
  const double tilt = std::atan2(2.0, 50.0) * 180 / 3.141592653589793;  // 2.29 degrees
  EXPECT_NEAR(shape.sideAAngle, 0, 1e-12);
  EXPECT_NEAR(shape.sideBAngle, tilt, 1e-12);
  EXPECT_NEAR(shape.angle, tilt / 2, 1e-12);
  EXPECT_NEAR(shape.perpendicularAngle, tilt / 2 + 90, 1e-12);

  // The derived shapes, checked against their definitions rather than fixed numbers.
  ASSERT_EQ(shape.innerQuad.size(), 4u);
  ASSERT_EQ(shape.outerQuad.size(), 4u);
  ASSERT_EQ(shape.boundingQuad.size(), 4u);
  const cv::Point2d c = centroid(shape.innerQuad);
  EXPECT_EQ(shape.center, cv::Point(roundToInt(c.x), roundToInt(c.y)));
  ASSERT_EQ(shape.centerLine.size(), 2u);
  // The centre line starts on side A's line and ends on side B's line (within rounding).
  EXPECT_LT(distanceFromLineThrough(shape.sideA, shape.centerLine[0]), 1.0);
  EXPECT_LT(distanceFromLineThrough(shape.sideB, shape.centerLine[1]), 1.0);
  // Bounding quad: points 0 and 1 on side A's line, 2 and 3 on side B's.
  EXPECT_LT(distanceFromLineThrough(shape.sideA, shape.boundingQuad[0]), 1.0);
  EXPECT_LT(distanceFromLineThrough(shape.sideA, shape.boundingQuad[1]), 1.0);
  EXPECT_LT(distanceFromLineThrough(shape.sideB, shape.boundingQuad[2]), 1.0);
  EXPECT_LT(distanceFromLineThrough(shape.sideB, shape.boundingQuad[3]), 1.0);
}

TEST(Parallelishgram, OrdersItsSidesByTheReferencePoints) {
  // The same contour the other way round: its top pieces run right to left (about 180 degrees).
  const Points reversed(kBrokenTop.rbegin(), kBrokenTop.rend());

  Parallelishgram byY;  // orderMode 0: the side with the higher reference (smaller y) is A
  byY.sideAReference = {0, 5};
  byY.sideBReference = {0, 1};
  ASSERT_TRUE(Parallelishgram::makeParallelishgram(reversed, byY));
  EXPECT_EQ(byY.sideA, (Points{{0, 0}, {50, 0}}));  // swapped, and running left to right
  EXPECT_EQ(byY.sideB, (Points{{50, 0}, {100, 2}}));
  EXPECT_EQ(byY.sideAReference, cv::Point(0, 1));
  EXPECT_EQ(byY.sideBReference, cv::Point(0, 5));
  EXPECT_NEAR(byY.sideAAngle, 0, 1e-12);

  Parallelishgram byX;  // orderMode not 0: ordered by the references' x, ends top to bottom
  byX.orderMode = 1;
  byX.sideAReference = {5, 0};
  byX.sideBReference = {1, 0};
  ASSERT_TRUE(Parallelishgram::makeParallelishgram(reversed, byX));
  EXPECT_EQ(byX.orderMode, 1);
  EXPECT_EQ(byX.sideA, (Points{{50, 0}, {0, 0}}));
  EXPECT_EQ(byX.sideB, (Points{{50, 0}, {100, 2}}));
  EXPECT_EQ(byX.sideAReference, cv::Point(1, 0));

  // Sides near the vertical (angle in [45, 135)) clear the order mode.
  Points transposed;
  for (const cv::Point& p : kBrokenTop) transposed.emplace_back(p.y, p.x);
  Parallelishgram vertical;
  vertical.orderMode = 1;
  ASSERT_TRUE(Parallelishgram::makeParallelishgram(transposed, vertical));
  EXPECT_EQ(vertical.orderMode, 0);
}

TEST(Parallelishgram, PerpendicularAndParallelLines) {
  // Both pieces of this broken top edge lie on y = 0: the sides are exactly horizontal.
  Parallelishgram shape;
  ASSERT_TRUE(Parallelishgram::makeParallelishgram({{0, 0}, {50, 0}, {100, 0}, {100, 50}, {0, 50}}, shape));
  EXPECT_EQ(shape.getPerpendicularLine({30, 20}), (Points{{30, 0}, {30, 0}}));

  // Drawn horizontally, the line is parallel to the quad's edge 0-3, which gives (0, 0), and
  // meets edge 1-2 (y = 50 + x / 10) at x = -300.
  const Points quad{{0, 0}, {0, 50}, {100, 60}, {100, 0}};
  EXPECT_EQ(shape.getParallelLine({10, 20}, quad), (Points{{0, 0}, {-300, 20}}));
  // A point on both sides weighs them equally instead of dividing 0 by 0.
  EXPECT_EQ(shape.getParallelLine({50, 0}, quad), (Points{{0, 0}, {-500, 0}}));

  Parallelishgram empty;
  EXPECT_TRUE(empty.getPerpendicularLine({1, 1}).empty());
  EXPECT_THROW(empty.getParallelLine({1, 1}, quad), std::logic_error);
  EXPECT_THROW(shape.getParallelLine({1, 1}, {{0, 0}, {1, 1}}), std::logic_error);
}

TEST(Parallelishgram, DrawsIntoTheImageOnlyWhenValid) {
  cv::Mat image = cv::Mat::zeros(80, 140, CV_8UC3);
  Parallelishgram shape;
  shape.draw(image);
  EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
  shape.center = {50, 25};
  ASSERT_TRUE(Parallelishgram::makeParallelishgram(kBrokenTop, shape));
  cv::Mat view = image;
  shape.draw(view);
  EXPECT_GT(cv::countNonZero(image.reshape(1)), 0);  // the caller's pixels
  EXPECT_EQ(image.type(), CV_8UC3);
}
