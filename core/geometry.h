// Geometry of contours and polygons in image coordinates (x to the right, y downwards).
// Pure functions at global scope; any thread may call them.
//
// A contour is a std::vector<cv::Point> read as a closed polygon (the last point joins the
// first); a quad is a contour of four points; a segment is a std::vector<cv::Point> of which
// only the first two points are read. Functions that read a segment or a quad throw
// std::invalid_argument when given fewer points than they read.
//
// Angles are degrees. A direction angle is atan2(dy, dx) in degrees brought into [0, 360);
// as y points down, growing angles turn clockwise on screen. Relative coordinates are
// fractions of the image width and height, (0, 0) top left and (1, 1) bottom right.
//
// Floating values become integers by one of three rules, named at each function: rounding to
// nearest with halves to even, truncation toward zero, or halving of an int sum toward zero.
// Every conversion to int goes through roundToInt or truncToInt, so NaN and values beyond the
// range of int give defined results.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

/// Nearest int with halves to even; NaN gives 0 and values beyond int's range saturate.
int roundToInt(double v);

/// The int truncated toward zero; NaN gives 0 and values beyond int's range saturate.
int truncToInt(double v);

// Easing curves over t in [0, 1] with the exponent p.

/// t^p.
double easeIn(double t, double p);
/// 1 - (1 - t)^p.
double easeOut(double t, double p);
/// 0.5 (2t)^p below t = 0.5, else 1 - 0.5 (2 (1 - t))^p.
double easeInOut(double t, double p);

// Conversions and relative coordinates.

/// Each coordinate rounded to nearest, halves to even.
std::vector<cv::Point> castFloat2Int(std::vector<cv::Point2d> points);
/// (p.x / s.width, p.y / s.height) in double; a zero side gives IEEE infinities or NaN.
cv::Point2d getPercentPoint(cv::Point p, cv::Size s);
/// getPercentPoint of each point.
std::vector<cv::Point2d> getPercentPoints(std::vector<cv::Point> points, cv::Size s);
/// (trunc(p.x * s.width), trunc(p.y * s.height)): whole numbers held as doubles.
cv::Point2d getPixelPoint(cv::Point2d p, cv::Size s);
/// getPixelPoint of each point, as integers.
std::vector<cv::Point> getPixelPoints(std::vector<cv::Point2d> points, cv::Size s);
// r = (degrees + 360) % 360 with the remainder truncated toward zero, so degrees below -360
// give a negative r and leave the point unchanged, as any r but 90, 180 and 270 does.
/// A relative point turned by a quarter turn: 90 gives (y, 1 - x), 180 (1 - x, 1 - y), 270 (1 - y, x).
cv::Point2d rotateRelativePoint(cv::Point2d p, int degrees);
/// (1 - p.x, p.y).
cv::Point2d flipRelativePointHorizontal(cv::Point2d p);
/// (p.x, 1 - p.y).
cv::Point2d flipRelativePointVertical(cv::Point2d p);

// Corner order: top left, top right, bottom right, bottom left (clockwise on screen). The
// points are sorted by x (points of equal x keep their order), then the left pair and the
// right pair are each put top first. A comparison with NaN is false and swaps nothing.

/// a.x < b.x: the comparator of the corner order.
bool _sortLeft(cv::Point2d a, cv::Point2d b);
/// Four points in corner order; any other count comes back unchanged.
std::vector<cv::Point> clockwise(std::vector<cv::Point> points);
/// The same for double points.
std::vector<cv::Point2d> clockwise(std::vector<cv::Point2d> points);
/// Every contour of four points in corner order, the others unchanged, the list order kept.
std::vector<std::vector<cv::Point>> clockwise(std::vector<std::vector<cv::Point>> contours);
/// The corner order of a quad rotated to begin at its corner nearest `centre`.
std::vector<cv::Point> clockwise(std::vector<cv::Point> quad, cv::Point centre);

// Points and segments.

/// trunc(a + (b - a) t) per coordinate, the difference taken in int.
cv::Point pointBetween(cv::Point a, cv::Point b, float t);
/// ((x0 + x1) / 2, (y0 + y1) / 2) in int, halving toward zero.
cv::Point midpoint(std::vector<cv::Point> segment);
/// (p.y - y0)(x1 - x0) + (y1 - y0)(x0 - p.x), wrapped to 32 bits: 0 on the segment's line, opposite signs on its sides.
int relativePosition(cv::Point p, std::vector<cv::Point> segment);
/// p moved by `distance` in the direction `angle` (degrees).
cv::Point2d movePoint(cv::Point2d p, double angle, double distance);
/// The squared Euclidean distance.
double distanceSquared(cv::Point2d a, cv::Point2d b);
/// The distance from p (narrowed to float) to the segment itself, not to its infinite line.
float distanceFromLine(std::vector<cv::Point> segment, cv::Point2d p);
/// The direction angle from the segment's point 0 to its point 1, in [0, 360).
double lineAngle(std::vector<cv::Point> segment);
/// The direction angle from a to b, in [0, 360).
double lineSegmentAngle(cv::Point2d a, cv::Point2d b);
/// Degrees to radians.
double radians(double degrees);
/// The smaller arc between the two segments' direction angles, in [0, 180]; symmetric.
float angleDifference(std::vector<cv::Point> a, std::vector<cv::Point> b);
/// angleDifference(a, b).
float degreesFromParallel(std::vector<cv::Point> a, std::vector<cv::Point> b);
/// 90 - degreesFromParallel(a, b): negative when the directions differ by more than 90.
float degreesFromPerpendicular(std::vector<cv::Point> a, std::vector<cv::Point> b);
// Directions 180 apart pass; 170 apart pass only with a tolerance of 170 or more.
/// |fmod(angleDifference(a, b), 180)| <= tolerance.
bool isParallel(std::vector<cv::Point> a, std::vector<cv::Point> b, float tolerance);
// As written this also passes parallel segments (fmod(0, 90) = 0), and 89 apart passes only
// with a tolerance of 89 or more; kept so for the callers that rely on it.
/// |fmod(angleDifference(a, b), 90)| <= tolerance.
bool isPerpendicular(std::vector<cv::Point> a, std::vector<cv::Point> b, float tolerance);
// |det| <= DBL_EPSILON counts as parallel: false, and `out` is left unchanged. Otherwise each
// coordinate of the intersection is rounded to single precision before it is stored.
/// Intersection of the infinite lines a0-a1 and b0-b1.
bool lineIntersection(const cv::Point2d& a0, const cv::Point2d& a1, const cv::Point2d& b0, const cv::Point2d& b1,
                      cv::Point2d& out);
/// The same for two segments, their points widened to double.
bool lineIntersection(std::vector<cv::Point> a, std::vector<cv::Point> b, cv::Point2d& out);
// Ends truncated toward zero. A segment of zero length has no direction and comes back unchanged.
/// Both ends pushed outward along the segment, so that it grows to about length * (1 + factor).
std::vector<cv::Point> extendLine(std::vector<cv::Point> segment, float factor);
/// Reserved for merging two segments: changes nothing and returns true.
bool combineLines(std::vector<cv::Point> a, std::vector<cv::Point> b, std::vector<cv::Point>& out, float angleTolerance,
                  float distanceTolerance);
/// One segment per edge of the closed contour (a last point equal to the first is dropped first).
std::vector<std::vector<cv::Point>> contourLines(std::vector<cv::Point> contour);
/// The contour edge nearest p (distances truncated to int, the first of equal ones); empty for an empty contour.
std::vector<cv::Point> closestLine(std::vector<cv::Point> contour, cv::Point p);
/// The point of `points` nearest the contour's outline (the first of equal ones); (0, 0) when `points` is empty.
cv::Point closestPoint(std::vector<cv::Point> points, std::vector<cv::Point> contour);

// Contours and rectangles.

/// Area centroid of the closed polygon through `points`, computed in single precision; the vertex mean when it has no area.
// The polygon moments come from cv::moments of the points rounded to float: (m10 / m00,
// m01 / m00). A polygon without area (fewer than three points, all on one line, or twice the
// signed area not above FLT_EPSILON) has m00 = 0 and no area centroid; the mean of its
// vertices is returned instead, so callers never receive NaN from it. No points give NaN.
cv::Point2d centroid(const std::vector<cv::Point2d>& points);

/// The same for integer points, widened to double first.
cv::Point2d centroid(const std::vector<cv::Point>& points);

/// Unsigned area of a below that of b (an empty contour has area 0).
bool _sortArea(std::vector<cv::Point> a, std::vector<cv::Point> b);
// Areas are truncated to 64-bit integers; R is the median of the contours with an area above
// zero, and a contour is kept when |area - R| < 0.4 R. R = 0 keeps nothing.
/// The contours of about the median area, in ascending area.
std::vector<std::vector<cv::Point>> similarSizedContours(std::vector<std::vector<cv::Point>> contours);
/// Each coordinate times f in single precision, rounded to nearest, halves to even.
std::vector<cv::Point> multiplyContour(std::vector<cv::Point> contour, float f);
/// x times fx and y times fy in single precision, truncated toward zero (not rounded).
std::vector<cv::Point> multiplyContour(std::vector<cv::Point> contour, float fx, float fy);
/// multiplyContour(contour, f) of every contour.
std::vector<std::vector<cv::Point>> multiplyContours(std::vector<std::vector<cv::Point>> contours, float f);
/// Every point plus `offset`.
std::vector<cv::Point> adjustContour(std::vector<cv::Point> contour, cv::Point offset);
/// The contour scaled by `factor` about its centroid, truncated toward zero.
std::vector<cv::Point> expandContour(std::vector<cv::Point> contour, float factor);
/// x clamped into [0, s.width] and y into [0, s.height], both bounds included.
std::vector<cv::Point> constrainContour(std::vector<cv::Point> contour, cv::Size s);
/// True when a point of one contour lies inside or on the other; false when either is empty.
bool contoursOverlap(std::vector<cv::Point> a, std::vector<cv::Point> b);
/// The four corners of cv::RotatedRect::points in that order, rounded to nearest, halves to even.
std::vector<cv::Point> rotatedRectPoints(cv::RotatedRect rect);
/// (0, 0, trunc((|p1 - p0| + |p3 - p2|) / 2), trunc((|p3 - p0| + |p2 - p1|) / 2)): the mean edge lengths of a quad.
cv::Rect toRect(std::vector<cv::Point> quad);
/// The same for double points, without truncation.
cv::Rect2d toRect(std::vector<cv::Point2d> quad);
/// width / height in single precision.
float aspectRatio(cv::Rect r);
// x and y are clamped into [0, cols] and [0, rows] and the size is shortened only at the far
// edge, so a rectangle that starts left of or above the image keeps its full width or height.
/// The rectangle limited to the image's far edges.
cv::Rect clipRectToImage(cv::Rect r, cv::Mat image);

// Masks and pixels.

/// A CV_8UC1 matrix of zeros of `size` with the contour filled with 255 (8-connected).
cv::Mat getMask(cv::Size size, std::vector<cv::Point> contour);
/// cv::erode of `image` into its own pixels by a (2r + 1)-square element, one iteration.
void erode(cv::Mat image, int r);
/// cv::dilate of `image` into its own pixels by a (2r + 1)-square element, one iteration.
void dilate(cv::Mat image, int r);
/// The fullest bin of the 256-bin histogram of channel 0 over [0, 256) under `mask`; of equal bins the lowest.
int mostCommonValue(cv::Mat image, cv::Mat mask);

// Quadrilateral extraction. A quad of more than four points makes OpenCV's perspective solver
// throw its exception.

/// The perspective matrix (CV_64F) that maps the quad onto the upright rectangle (0, 0)-(W, H) of its mean edge lengths.
cv::Mat quadExtractionMatrix(std::vector<cv::Point> quad);
/// The quad's content (corner order taken first) warped into that rectangle, linear, black outside.
cv::Mat extractRectangle(cv::Mat image, std::vector<cv::Point> quad);
