#include "core/sampledcurves.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

cv::Mat_<float> column(std::initializer_list<float> values) {
  cv::Mat_<float> m(static_cast<int>(values.size()), 1);
  int r = 0;
  for (float v : values) m(r++, 0) = v;
  return m;
}

template <typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kFivePoints =
    "Interpolation using a cubic b spline with derivatives estimated at the endpoints requires at least 5 points.\n";

}  // namespace

TEST(CubicInterpolated1D, ResamplesOverKnotsAtKOverRows) {
  // Knots at 0, 0.2, ... 0.8 on the line 5x; rows at i / 4.
  const cv::Mat out = cubicInterpolated1D(column({0, 1, 2, 3, 4}), 5);
  ASSERT_EQ(out.type(), CV_32F);
  ASSERT_EQ(out.size(), cv::Size(1, 5));
  const float expected[4] = {0.0f, 1.25f, 2.5f, 3.75f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out.at<float>(i), expected[i], 1e-6) << i;  // single precision
  // x = 1 lies a spacing past the last knot, where the B-spline's support runs out (Boost 1.74).
  EXPECT_NEAR(out.at<float>(4), 4.33333f, 1e-5);

  EXPECT_EQ(cubicInterpolated1D(column({0, 1, 2, 3, 4}), 4096).rows, 4096);
  // A column cut out of a wider matrix is read row by row.
  cv::Mat_<float> wide(5, 3, 9.0f);
  column({0, 1, 2, 3, 4}).copyTo(wide.col(1));
  EXPECT_NEAR(cubicInterpolated1D(wide.col(1), 5).at<float>(1), 1.25f, 1e-6);
}

TEST(CubicInterpolated1D, EdgeCounts) {
  // One output row is the spline at 0, the first sample.
  const cv::Mat one = cubicInterpolated1D(column({2, 3, 4, 5, 6}), 1);
  ASSERT_EQ(one.rows, 1);
  EXPECT_NEAR(one.at<float>(0), 2.0f, 1e-6);
  EXPECT_EQ(cubicInterpolated1D(column({2, 3, 4, 5, 6}), 0).rows, 0);
  EXPECT_THROW(cubicInterpolated1D(column({2, 3, 4, 5, 6}), -1), std::domain_error);

  EXPECT_EQ(errorText([] { cubicInterpolated1D(column({0, 1, 2, 3}), 8); }), kFivePoints);
  EXPECT_EQ(errorText([] { cubicInterpolated1D(cv::Mat_<float>(), 8); }), kFivePoints);
}

TEST(SparseCurveFromSamples, StraightLine) {
  cv::Mat_<float> line(101, 1);
  for (int i = 0; i <= 100; ++i) line(i, 0) = static_cast<float>(i) / 100.0f;
  const std::vector<cv::Point2d> points = sparseCurveFromSamples(line, 0.0, 0.01);
  ASSERT_EQ(points.size(), 7u);
  EXPECT_EQ(points[0], cv::Point2d(0.0, 0.0));
  const double thresholds[5] = {0.03, 0.15, 0.5, 0.85, 0.97};
  for (int t = 0; t < 5; ++t) {
    // The first point of a 0.01 grid at or above the share, on the line within float rounding.
    EXPECT_GE(points[t + 1].x, thresholds[t] - 1e-6) << t;
    EXPECT_LE(points[t + 1].x, thresholds[t] + 0.01 + 1e-6) << t;
    EXPECT_NEAR(points[t + 1].y, points[t + 1].x, 1e-5) << t;
  }
  EXPECT_NEAR(points[6].x, 1.0, 1e-12);
  EXPECT_NEAR(points[6].y, 1.0, 1e-7);

  EXPECT_EQ(errorText([] { sparseCurveFromSamples(cv::Mat_<float>(), 0.0, 1.0); }), kFivePoints);
}

TEST(LutFromSamples, HermiteTable) {
  // Zero end slopes: 3t^2 - 2t^3 at t = 0, 0.25, 0.5, 0.75.
  const cv::Mat two = lutFromSamples({{0.0, 0.0}, {1.0, 1.0}}, 4);
  ASSERT_EQ(two.type(), CV_32F);
  ASSERT_EQ(two.size(), cv::Size(1, 4));
  const float expected[4] = {0.0f, 0.15625f, 0.5f, 0.84375f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(two.at<float>(i), expected[i]) << i;  // exact in binary

  // The inner slope is the central difference (4 - 0) / 2 = 2; the Hermite segments at their
  // midpoints give (y0 + y1) / 2 + h (s0 - s1) / 8.
  const cv::Mat three = lutFromSamples({{0.0, 0.0}, {1.0, 1.0}, {2.0, 4.0}}, 4);
  EXPECT_EQ(three.at<float>(1), 0.25f);
  EXPECT_EQ(three.at<float>(2), 1.0f);
  EXPECT_EQ(three.at<float>(3), 2.75f);
}

TEST(LutFromSamples, Refusals) {
  const std::string tooFew = "Must be at least two data points.";
  EXPECT_EQ(errorText([] { lutFromSamples({{0.0, 1.0}}, 4); }), tooFew);
  EXPECT_EQ(errorText([] { lutFromSamples({}, 4); }), tooFew);
  EXPECT_THROW(lutFromSamples({{0.0, 0.0}, {0.0, 1.0}}, 4), std::domain_error);  // x not increasing
  EXPECT_THROW(lutFromSamples({{0.0, 0.0}, {1.0, 1.0}}, -1), std::domain_error);
}
