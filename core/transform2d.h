// Planar transforms of image coordinates: 3x3 CV_64F matrices that act on homogeneous
// column vectors (x, y, 1), x to the right and y downwards. A product A * B applies B first.
// Every function is pure and may be called from any thread.
//
// Kept on purpose though nothing in the engine calls them yet: `makeTransformMatrix`,
// `makeRotationFromZeroMatrix` and `debugPrintTransformMatrix`. They are part of the library's
// interface, which callers to come rely on.
#pragma once

#include <opencv2/core.hpp>

#include "core/imagetypes.h"

namespace halidor {

/// The 3x3 identity.
cv::Mat makeIdentityMatrix();

/// The matrix with rows [a b c], [d e f], [g h i].
cv::Mat makeTransformMatrix(double a, double b, double c, double d, double e, double f, double g, double h,
                            double i);

/// The inverse by LU decomposition; a singular matrix gives a matrix of zeros. `m` is not changed.
cv::Mat invertTransformMatrix(const cv::Mat& m);

/// `p` mapped through `m` with the projective division; (0, 0) when the homogeneous weight
/// is not above the single-precision epsilon in magnitude.
cv::Point2d transformPoint(const cv::Point2d& p, const cv::Mat& m);

/// The axis-aligned bounds of the four corners of `r` mapped through `m`.
cv::Rect2d transformBounds(const cv::Rect2d& r, const cv::Mat& m);

/// The size of `transformBounds((0, 0, s.width, s.height), m)`.
cv::Size2d transformSize(const cv::Size2d& s, const cv::Mat& m);

/// Translation by `t`.
cv::Mat makeTranslationMatrix(const cv::Point2d& t);

/// Mirror about the vertical centre line of an image `width` wide: x becomes width - x.
cv::Mat makeHorizontalFlipMatrix(double width);

/// Mirror about the horizontal centre line of an image `height` high: y becomes height - y.
cv::Mat makeVerticalFlipMatrix(double height);

/// Scale by (sx, sy); an sy of exactly 0 scales both axes by sx.
cv::Mat makeScaleMatrix(double sx, double sy = 0.0);

/// Rotation about the origin by `degrees` (clockwise on screen, as y points down).
cv::Mat makeRotationFromZeroMatrix(double degrees);

/// Rotation by `degrees` followed by the translation that puts the bounds of the rotated
/// rectangle (0, 0, size) at the origin.
cv::Mat makeRotationMatrix(double degrees, const cv::Size2d& size);

/// Uniform scale by `s` about the point `c`, which stays in place.
cv::Mat makeScaleFromPointMatrix(double s, const cv::Point2d& c);

/// The transform that shows an image of `size` (as stored) upright for its EXIF orientation
/// (0 counts as 1). Any value outside 0 to 8 throws std::runtime_error "Unknown Orientation".
cv::Mat makeOrientationTransform(Orientation orientation, const cv::Size2d& size);

/// Prints "MATRIX:", one "%f %f %f" line per row and an empty line to stdout.
void debugPrintTransformMatrix(const cv::Mat& m);

}  // namespace halidor
