// Geometry of contours and polygons in image coordinates (x to the right, y downwards).
// Pure functions at global scope; any thread may call them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

/// Area centroid of the closed polygon through `points`, computed in single precision; the vertex mean when it has no area.
// The polygon moments come from cv::moments of the points rounded to float: (m10 / m00,
// m01 / m00). A polygon without area (fewer than three points, all on one line, or twice the
// signed area not above FLT_EPSILON) has m00 = 0 and no area centroid; the mean of its
// vertices is returned instead, so callers never receive NaN from it. No points give NaN.
cv::Point2d centroid(const std::vector<cv::Point2d>& points);

/// The same for integer points, widened to double first.
cv::Point2d centroid(const std::vector<cv::Point>& points);
