/*
 * Builds 3x3 double matrices for moving, flipping, scaling and rotating image coordinates, and
 * maps points and rectangles through them. The elementary builders fill in their entries through
 * one row-order constructor, and the compound ones multiply those results. Rotation that keeps the
 * image in view also needs the mapping side: it measures the rotated bounds first, then shifts
 * them back to the origin. The orientation lookup sits on top and picks from these pieces. No
 * state is kept between calls.
 */
#include "core/transform2d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace halidor {

cv::Mat makeIdentityMatrix() { return cv::Mat::eye(3, 3, CV_64F); }

cv::Mat makeTransformMatrix(double a, double b, double c, double d, double e, double f, double g, double h,
                            double i) {
  return (cv::Mat_<double>(3, 3) << a, b, c, d, e, f, g, h, i);
}

cv::Mat invertTransformMatrix(const cv::Mat& m) {
  cv::Mat inverse;
  cv::invert(m, inverse, cv::DECOMP_LU);
  return inverse;
}

cv::Point2d transformPoint(const cv::Point2d& p, const cv::Mat& m) {
  std::vector<cv::Point2d> in{p}, out;
  cv::perspectiveTransform(in, out, m);
  return out[0];
}

cv::Rect2d transformBounds(const cv::Rect2d& r, const cv::Mat& m) {
  std::vector<cv::Point2d> corners{
      {r.x, r.y}, {r.x + r.width, r.y}, {r.x + r.width, r.y + r.height}, {r.x, r.y + r.height}};
  std::vector<cv::Point2d> out;
  cv::perspectiveTransform(corners, out, m);
  // Starting from a mapped corner, not from zero, keeps the origin out of the bounds when the
  // rectangle lands away from it.
  double minX = out[0].x, maxX = out[0].x, minY = out[0].y, maxY = out[0].y;
  for (const cv::Point2d& q : out) {
    minX = std::min(minX, q.x);
    maxX = std::max(maxX, q.x);
    minY = std::min(minY, q.y);
    maxY = std::max(maxY, q.y);
  }
  return cv::Rect2d(minX, minY, maxX - minX, maxY - minY);
}

cv::Size2d transformSize(const cv::Size2d& s, const cv::Mat& m) {
  return transformBounds(cv::Rect2d(0, 0, s.width, s.height), m).size();
}

cv::Mat makeTranslationMatrix(const cv::Point2d& t) { return makeTransformMatrix(1, 0, t.x, 0, 1, t.y, 0, 0, 1); }

// Coordinates are edges, not pixel indices: with width 4, x = 0 goes to 4, so the pixel spanning 0
// to 1 lands on 3 to 4.
cv::Mat makeHorizontalFlipMatrix(double width) { return makeTransformMatrix(-1, 0, width, 0, 1, 0, 0, 0, 1); }

cv::Mat makeVerticalFlipMatrix(double height) { return makeTransformMatrix(1, 0, 0, 0, -1, height, 0, 0, 1); }

cv::Mat makeScaleMatrix(double sx, double sy) {
  if (sy == 0.0) sy = sx;
  return makeTransformMatrix(sx, 0, 0, 0, sy, 0, 0, 0, 1);
}

cv::Mat makeRotationFromZeroMatrix(double degrees) {
  // No snapping of quarter turns: their zero entries carry residuals of about 1e-16.
  const double radians = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(radians), s = std::sin(radians);
  return makeTransformMatrix(c, -s, 0, s, c, 0, 0, 0, 1);
}

cv::Mat makeRotationMatrix(double degrees, const cv::Size2d& size) {
  cv::Mat rotation = makeRotationFromZeroMatrix(degrees);
  cv::Rect2d bounds = transformBounds(cv::Rect2d(0, 0, size.width, size.height), rotation);
  // For 90 degrees and a 400 x 300 size, (x, y) first goes to (-y, x), with bounds starting at
  // (-300, 0); the shift by (300, 0) then gives (300 - y, x).
  return makeTranslationMatrix(cv::Point2d(-bounds.x, -bounds.y)) * rotation;
}

cv::Mat makeScaleFromPointMatrix(double s, const cv::Point2d& c) {
  // With s = 2 and c.x = 10 the shift is -10, so x = 10 scales to 20 and returns to 10.
  return makeTranslationMatrix(cv::Point2d(c.x - c.x * s, c.y - c.y * s)) * makeScaleMatrix(s, s);
}

cv::Mat makeOrientationTransform(Orientation orientation, const cv::Size2d& size) {
  switch (static_cast<int>(orientation)) {
    case 0:
    case 1:
      return makeIdentityMatrix();
    case 2:
      return makeHorizontalFlipMatrix(size.width);
    case 3:
      return makeRotationMatrix(180, size);
    case 4:
      return makeVerticalFlipMatrix(size.height);
    case 5:
      // The flip runs first, on the stored image, so it takes the stored width. Together the two
      // steps swap the axes: (x, y) ends at (y, x).
      return makeRotationMatrix(270, size) * makeHorizontalFlipMatrix(size.width);
    case 6:
      return makeRotationMatrix(90, size);
    case 7:
      return makeRotationMatrix(90, size) * makeHorizontalFlipMatrix(size.width);
    case 8:
      return makeRotationMatrix(270, size);
    default:
      throw std::runtime_error("Unknown Orientation");
  }
}

void debugPrintTransformMatrix(const cv::Mat& m) {
  puts("MATRIX:");
  const bool isDouble = m.type() == CV_64F;
  // Any other type is read as floats; converting first keeps the reads inside the matrix.
  cv::Mat floats;
  if (!isDouble) m.convertTo(floats, CV_32F);
  for (int row = 0; row < m.rows; ++row) {
    // Columns the matrix lacks print as 0.
    double v[3] = {0, 0, 0};
    for (int col = 0; col < 3 && col < m.cols; ++col) {
      v[col] = isDouble ? m.at<double>(row, col) : floats.at<float>(row, col);
    }
    printf("%f %f %f\n", v[0], v[1], v[2]);
  }
  puts("");
}

}  // namespace halidor
