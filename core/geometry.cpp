#include "core/geometry.h"

#include <limits>

#include <opencv2/imgproc.hpp>

cv::Point2d centroid(const std::vector<cv::Point2d>& points) {
  if (points.empty()) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  std::vector<cv::Point2f> contour;
  contour.reserve(points.size());
  for (const cv::Point2d& p : points) contour.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  const cv::Moments m = cv::moments(contour);
  if (m.m00 != 0.0) return {m.m10 / m.m00, m.m01 / m.m00};
  cv::Point2d sum(0.0, 0.0);
  for (const cv::Point2d& p : points) sum += p;
  return sum / static_cast<double>(points.size());
}

cv::Point2d centroid(const std::vector<cv::Point>& points) {
  return centroid(std::vector<cv::Point2d>(points.begin(), points.end()));
}
