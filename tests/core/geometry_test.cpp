#include "core/geometry.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kTol = 1e-6;  // moments are summed in double over float-rounded small integers

}  // namespace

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
    std::vector<cv::Point2d> reversed(c.points.rbegin(), c.points.rend());
    for (const auto& points : {c.points, reversed}) {
      const cv::Point2d got = centroid(points);
      EXPECT_NEAR(got.x, c.expected.x, kTol) << c.what;
      EXPECT_NEAR(got.y, c.expected.y, kTol) << c.what;
    }
  }
}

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

TEST(Centroid, NoPointsGiveNaN) {
  const cv::Point2d got = centroid(std::vector<cv::Point2d>{});
  EXPECT_TRUE(std::isnan(got.x) && std::isnan(got.y));
}

TEST(Centroid, IntegerPointsMatchTheirDoubleForm) {
  const cv::Point2d got = centroid(std::vector<cv::Point>{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 3}, {0, 3}});
  EXPECT_NEAR(got.x, 1.5, kTol);
  EXPECT_NEAR(got.y, 1.0, kTol);
}
