/*
 * Geometry on points, segments, quads and contours, with mask, morphology and perspective-warp
 * helpers on top. Line angles are in degrees from 0 up to 360 and, with y pointing down, grow
 * clockwise on screen. Contour functions work on their own copy and return the result, whereas
 * erode and dilate write into the caller's pixels. Corner order ties the quad functions together:
 * clockwise yields top-left, top-right, bottom-right, bottom-left, the order toRect and
 * quadExtractionMatrix expect, so extractRectangle calls it first. roundToInt and truncToInt
 * saturate, which keeps huge or NaN values defined.
 */
#include "core/geometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace {

// Exception texts for callers that hand over fewer points than a function reads.
constexpr char kSegmentTooShort[] = "A segment needs two points";
constexpr char kQuadTooShort[] = "A quad needs four points";

// Called before the first element access, so a short vector throws instead of being read past its
// end. Extra points are accepted.
void _requireSegment(const std::vector<cv::Point>& segment) {
  if (segment.size() < 2) throw std::invalid_argument(kSegmentTooShort);
}

void _requireQuad(const std::vector<cv::Point>& quad) {
  if (quad.size() < 4) throw std::invalid_argument(kQuadTooShort);
}

// The clamp is done on the rounded double, where both bounds are exact.
int _saturateWhole(double whole) {
  // NaN compares false with both bounds and would reach the cast, which is undefined for it.
  if (std::isnan(whole)) return 0;
  if (whole >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (whole <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(whole);
}

// Differences of int coordinates in double: exact, and free of int overflow.
double _length(const cv::Point& a, const cv::Point& b) {
  return std::hypot(static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y);
}

double _length(const cv::Point2d& a, const cv::Point2d& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// atan2 returns -180 to 180, and negative angles are moved up by a full turn: the direction (0,
// -1) gives -90 and so 270.
double _directionAngle(double dx, double dy) {
  double angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;
  while (angle < 0) angle += 360.0;
  // A tiny negative angle plus 360 can round to exactly 360, which this brings back to 0.
  return std::fmod(angle, 360.0);
}

// Cutting to two points keeps further points of the vector from adding edges to the measured
// outline.
std::vector<cv::Point> _firstTwo(const std::vector<cv::Point>& segment) {
  _requireSegment(segment);
  return {segment[0], segment[1]};
}

// |signed distance| from p to the polyline or polygon, as cv::pointPolygonTest measures it.
double _outlineDistance(const std::vector<cv::Point>& outline, const cv::Point2d& p) {
  // The test returns a positive distance inside and a negative one outside; abs drops the side.
  // The point is narrowed to float, so whole coordinates above 2^24 may lose their last digits.
  return std::abs(cv::pointPolygonTest(outline, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), true));
}

// cv::contourArea refuses an empty contour; it has no area.
double _area(const std::vector<cv::Point>& contour) { return contour.empty() ? 0.0 : cv::contourArea(contour); }

std::int64_t _truncArea(double area) {
  // Areas are non-negative; the bound keeps the conversion defined for absurd coordinates.
  constexpr double kLimit = 9.2e18;
  // 2^63 is about 9.22e18, so the limit itself still fits in 64 bits.
  return area >= kLimit ? static_cast<std::int64_t>(kLimit) : static_cast<std::int64_t>(area);
}

// v rounded to single precision. Kept out of line: GCC 12.2's SLP vectoriser drops a pair of
// adjacent double -> float -> double round trips (it divides both in one divpd and stores the
// doubles), which would keep the full precision the result must not have.
[[gnu::noinline]] double _singlePrecision(double v) { return static_cast<float>(v); }

// The two leftmost points form the left side and the other two the right; each side is then
// ordered by y. (10,0), (0,0), (0,10), (10,10) sorts to (0,0), (0,10), (10,0), (10,10) and ends as
// (0,0), (10,0), (10,10), (0,10). Points with equal x keep their input order through the sort, and
// a list of any other size comes back unchanged.
template <typename P>
std::vector<P> _cornerOrder(std::vector<P> p) {
  if (p.size() != 4) return p;
  std::stable_sort(p.begin(), p.end(), [](const P& a, const P& b) { return _sortLeft(cv::Point2d(a), cv::Point2d(b)); });
  if (p[0].y > p[1].y) std::swap(p[0], p[1]);
  // Moves the bottom-left point to the last place, which leaves the right-hand pair in slots 1 and
  // 2 for the final comparison.
  std::swap(p[1], p[3]);
  if (p[1].y > p[2].y) std::swap(p[1], p[2]);
  return p;
}

}  // namespace

// nearbyint follows the current rounding mode, by default half to even: 2.5 gives 2 and 3.5 gives
// 4.
int roundToInt(double v) { return _saturateWhole(std::nearbyint(v)); }

// Cuts toward zero, so -2.7 gives -2 and not -3.
int truncToInt(double v) { return _saturateWhole(std::trunc(v)); }

double easeIn(double t, double p) { return std::pow(t, p); }

// The easeIn curve mirrored on both axes: with p = 2, t = 0.25 gives 1 - 0.75^2 = 0.4375.
double easeOut(double t, double p) { return 1.0 - std::pow(1.0 - t, p); }

// Two mirrored halves that meet at 0.5: with p = 2, t = 0.25 gives 0.125 and t = 0.75 gives 0.875.
double easeInOut(double t, double p) {
  if (t < 0.5) return 0.5 * std::pow(2.0 * t, p);
  return 1.0 - 0.5 * std::pow(2.0 * (1.0 - t), p);
}

// Rounds to the nearest pixel, unlike getPixelPoints, which truncates.
std::vector<cv::Point> castFloat2Int(std::vector<cv::Point2d> points) {
  std::vector<cv::Point> out;
  out.reserve(points.size());
  for (const cv::Point2d& p : points) out.emplace_back(roundToInt(p.x), roundToInt(p.y));
  return out;
}

// The result is a fraction, not a value out of 100: x = 50 in a width of 200 gives 0.25. The cast
// comes before the division, which would otherwise drop the fraction.
cv::Point2d getPercentPoint(cv::Point p, cv::Size s) {
  return {static_cast<double>(p.x) / s.width, static_cast<double>(p.y) / s.height};
}

std::vector<cv::Point2d> getPercentPoints(std::vector<cv::Point> points, cv::Size s) {
  std::vector<cv::Point2d> out;
  out.reserve(points.size());
  for (const cv::Point& p : points) out.push_back(getPercentPoint(p, s));
  return out;
}

// The pixel is whole but still a double: 0.999 of a width of 100 gives 99. A fraction of 1.0 gives
// the width itself, one past the last column.
cv::Point2d getPixelPoint(cv::Point2d p, cv::Size s) { return {std::trunc(p.x * s.width), std::trunc(p.y * s.height)}; }

std::vector<cv::Point> getPixelPoints(std::vector<cv::Point2d> points, cv::Size s) {
  std::vector<cv::Point> out;
  out.reserve(points.size());
  for (const cv::Point2d& p : points) {
    const cv::Point2d pixel = getPixelPoint(p, s);
    out.emplace_back(truncToInt(pixel.x), truncToInt(pixel.y));
  }
  return out;
}

// Adding 360 before taking the remainder turns -90 into 270. Remainders other than 90, 180 and 270
// leave the point as it is.
cv::Point2d rotateRelativePoint(cv::Point2d p, int degrees) {
  // In 64 bits so that degrees near INT_MAX do not overflow; the remainder is the same.
  const long long r = (static_cast<long long>(degrees) + 360) % 360;
  switch (r) {
    // (0.2, 0.1) becomes (0.1, 0.8). The top-left corner goes to the bottom-left, a
    // counter-clockwise quarter turn on screen with y pointing down.
    case 90:
      return {p.y, 1.0 - p.x};
    case 180:
      return {1.0 - p.x, 1.0 - p.y};
    case 270:
      return {1.0 - p.y, p.x};
    default:
      return p;
  }
}

cv::Point2d flipRelativePointHorizontal(cv::Point2d p) { return {1.0 - p.x, p.y}; }

cv::Point2d flipRelativePointVertical(cv::Point2d p) { return {p.x, 1.0 - p.y}; }

// Has to stay a strict less-than, as sorting requires; points with equal x then count as ties.
bool _sortLeft(cv::Point2d a, cv::Point2d b) { return a.x < b.x; }

std::vector<cv::Point> clockwise(std::vector<cv::Point> points) { return _cornerOrder(std::move(points)); }

std::vector<cv::Point2d> clockwise(std::vector<cv::Point2d> points) { return _cornerOrder(std::move(points)); }

std::vector<std::vector<cv::Point>> clockwise(std::vector<std::vector<cv::Point>> contours) {
  for (auto& contour : contours) contour = _cornerOrder(std::move(contour));
  return contours;
}

// Gives the same cyclic order as the one-argument overload but starts it at the corner nearest to
// `centre`; of equally near corners the earlier one in the input wins. For the square from (0,0)
// to (10,10) and the point (9,9) the result is (10,10), (0,10), (0,0), (10,0).
std::vector<cv::Point> clockwise(std::vector<cv::Point> quad, cv::Point centre) {
  if (quad.size() != 4) return quad;
  const std::vector<cv::Point> c = _cornerOrder(quad);
  const auto distance = [&centre](const cv::Point& p) { return _length(p, centre); };
  std::stable_sort(quad.begin(), quad.end(),
                   [&distance](const cv::Point& a, const cv::Point& b) { return distance(a) < distance(b); });
  const cv::Point nearest = quad[0];
  if (nearest == c[1]) return {c[1], c[2], c[3], c[0]};
  if (nearest == c[2]) return {c[2], c[3], c[0], c[1]};
  if (nearest == c[3]) return {c[3], c[0], c[1], c[2]};
  return c;
}

// t = 0 gives a and t = 1 gives b; a t outside that range continues along the line. Coordinates
// are truncated: halfway from (0,0) to (5,10) is (2,5).
cv::Point pointBetween(cv::Point a, cv::Point b, float t) {
  const double dx = static_cast<double>(static_cast<long long>(b.x) - a.x);
  const double dy = static_cast<double>(static_cast<long long>(b.y) - a.y);
  return {truncToInt(a.x + dx * t), truncToInt(a.y + dy * t)};
}

cv::Point midpoint(std::vector<cv::Point> segment) {
  _requireSegment(segment);
  // The sum in 64 bits cannot overflow, and its half always fits in int.
  const long long x = (static_cast<long long>(segment[0].x) + segment[1].x) / 2;
  const long long y = (static_cast<long long>(segment[0].y) + segment[1].y) / 2;
  return {static_cast<int>(x), static_cast<int>(y)};
}

// The cross product of the segment's direction and the vector from its first point to p. It is 0
// on the line, and its sign tells the side as long as the value fits in 32 bits: for (0,0) to
// (10,0) and p = (3,4) it is 4 * 10 = 40, and positive means below on screen.
int relativePosition(cv::Point p, std::vector<cv::Point> segment) {
  _requireSegment(segment);
  const cv::Point& a = segment[0];
  const cv::Point& b = segment[1];
  // Worked in 64 bits and wrapped to 32 as the int arithmetic would, without its overflow.
  const long long value = (static_cast<long long>(p.y) - a.y) * (static_cast<long long>(b.x) - a.x) +
                          (static_cast<long long>(b.y) - a.y) * (static_cast<long long>(a.x) - p.x);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Uses the same angle convention as lineAngle: 90 degrees and a distance of 5 add 5 to y, which is
// downwards on screen.
cv::Point2d movePoint(cv::Point2d p, double angle, double distance) {
  const double a = angle * std::numbers::pi / 180.0;
  return {p.x + distance * std::cos(a), p.y + distance * std::sin(a)};
}

double distanceSquared(cv::Point2d a, cv::Point2d b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Measures to the segment, not to the infinite line through it: from (13,4) to the segment (0,0)
// to (10,0) the distance is 5, not 4.
float distanceFromLine(std::vector<cv::Point> segment, cv::Point2d p) {
  return static_cast<float>(_outlineDistance(_firstTwo(segment), p));
}

// The order of the two points matters: swapping them turns the angle by 180 degrees. Two equal
// points give 0.
double lineAngle(std::vector<cv::Point> segment) {
  _requireSegment(segment);
  return _directionAngle(static_cast<double>(segment[1].x) - segment[0].x,
                         static_cast<double>(segment[1].y) - segment[0].y);
}

double lineSegmentAngle(cv::Point2d a, cv::Point2d b) { return _directionAngle(b.x - a.x, b.y - a.y); }

double radians(double degrees) { return degrees * 0.017453292519943295; }

float angleDifference(std::vector<cv::Point> a, std::vector<cv::Point> b) {
  const double d = std::abs(lineAngle(a) - lineAngle(b));
  // Takes the shorter way round the circle, so the result lies in 0 to 180: 350 and 10 differ by
  // min(340, 20) = 20.
  return static_cast<float>(std::min(d, 360.0 - d));
}

float degreesFromParallel(std::vector<cv::Point> a, std::vector<cv::Point> b) {
  return angleDifference(std::move(a), std::move(b));
}

// Signed: 90 for equal directions, 0 at a right angle and -90 for opposite directions.
float degreesFromPerpendicular(std::vector<cv::Point> a, std::vector<cv::Point> b) {
  return 90.0f - degreesFromParallel(std::move(a), std::move(b));
}

bool isParallel(std::vector<cv::Point> a, std::vector<cv::Point> b, float tolerance) {
  return std::abs(std::fmod(angleDifference(std::move(a), std::move(b)), 180.0f)) <= tolerance;
}

bool isPerpendicular(std::vector<cv::Point> a, std::vector<cv::Point> b, float tolerance) {
  return std::abs(std::fmod(angleDifference(std::move(a), std::move(b)), 90.0f)) <= tolerance;
}

// Writes each line as A x + B y = C and solves the pair by Cramer's rule. The lines are infinite,
// so the crossing may lie outside both segments. For (0,0) to (2,2) and (0,2) to (2,0), det is -8
// and the result is (1,1).
bool lineIntersection(const cv::Point2d& a0, const cv::Point2d& a1, const cv::Point2d& b0, const cv::Point2d& b1,
                      cv::Point2d& out) {
  const double A1 = a1.y - a0.y, B1 = a0.x - a1.x, C1 = A1 * a0.x + B1 * a0.y;
  const double A2 = b1.y - b0.y, B2 = b0.x - b1.x, C2 = A2 * b0.x + B2 * b0.y;
  const double det = A1 * B2 - A2 * B1;
  // Parallel lines and a segment of zero length give a determinant of 0; `out` then keeps its old
  // value. The bound is absolute, so its effect depends on the scale of the coordinates.
  if (std::abs(det) <= DBL_EPSILON) return false;
  out.x = _singlePrecision((C1 * B2 - C2 * B1) / det);
  out.y = _singlePrecision((A1 * C2 - A2 * C1) / det);
  return true;
}

bool lineIntersection(std::vector<cv::Point> a, std::vector<cv::Point> b, cv::Point2d& out) {
  _requireSegment(a);
  _requireSegment(b);
  return lineIntersection(cv::Point2d(a[0]), cv::Point2d(a[1]), cv::Point2d(b[0]), cv::Point2d(b[1]), out);
}

// Each end moves outwards by half of factor times the length, and the result is truncated: (0,0)
// to (10,0) with factor 0.5 moves by 2.5 and gives (-2,0) to (12,0). A negative factor shortens
// the segment.
std::vector<cv::Point> extendLine(std::vector<cv::Point> segment, float factor) {
  _requireSegment(segment);
  const cv::Point& p0 = segment[0];
  const cv::Point& p1 = segment[1];
  const double len = _length(p0, p1);
  // Without a length there is no direction, and the divisions below would be 0 / 0.
  if (len == 0.0) return segment;
  const double h = len * factor * 0.5;
  const double ux = (static_cast<double>(p1.x) - p0.x) / len;
  const double uy = (static_cast<double>(p1.y) - p0.y) / len;
  return {cv::Point(truncToInt(p0.x - ux * h), truncToInt(p0.y - uy * h)),
          cv::Point(truncToInt(p1.x + ux * h), truncToInt(p1.y + uy * h))};
}

bool combineLines(std::vector<cv::Point>, std::vector<cv::Point>, std::vector<cv::Point>&, float, float) {
  return true;
}

std::vector<std::vector<cv::Point>> contourLines(std::vector<cv::Point> contour) {
  std::vector<std::vector<cv::Point>> lines;
  if (contour.empty()) return lines;
  // A repeated closing point would add an edge of zero length. A single point equals itself, is
  // dropped here and so yields no lines.
  if (contour.back() == contour.front()) contour.pop_back();
  const std::size_t n = contour.size();
  lines.reserve(n);
  // The modulo joins the last point to the first, so n points give n edges.
  for (std::size_t i = 0; i < n; ++i) lines.push_back({contour[i], contour[(i + 1) % n]});
  return lines;
}

// Treats the contour as closed. An empty contour gives an empty result.
std::vector<cv::Point> closestLine(std::vector<cv::Point> contour, cv::Point p) {
  std::vector<cv::Point> best;
  int bestDistance = 0;
  const std::size_t n = contour.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<cv::Point> edge{contour[i], contour[(i + 1) % n]};
    // Distances are compared as whole pixels, so edges at 3.2 and 3.9 tie and the earlier one is
    // kept.
    const int distance = truncToInt(_outlineDistance(edge, cv::Point2d(p)));
    if (best.empty() || distance < bestDistance) {
      best = std::move(edge);
      bestDistance = distance;
    }
  }
  return best;
}

// The distance is to the outline, so a point deep inside is as far off as one equally far outside.
// Ties keep the earlier point, and an empty list gives (0,0).
cv::Point closestPoint(std::vector<cv::Point> points, std::vector<cv::Point> contour) {
  if (points.empty()) return {0, 0};
  // An empty contour has no outline to be near: every point is as far as any other.
  if (contour.empty()) return points[0];
  cv::Point best = points[0];
  float bestDistance = static_cast<float>(_outlineDistance(contour, cv::Point2d(best)));
  for (std::size_t i = 1; i < points.size(); ++i) {
    const float distance = static_cast<float>(_outlineDistance(contour, cv::Point2d(points[i])));
    if (distance < bestDistance) {
      best = points[i];
      bestDistance = distance;
    }
  }
  return best;
}

// The centre of the enclosed area, not the mean of the vertices, so extra points along one edge do
// not pull it over. An empty list gives NaN coordinates, which callers have to rule out first, as
// expandContour does.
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
  // Without area the moments offer nothing to divide by, so the vertex mean stands in: (0,0) and
  // (4,0) give (2,0).
  cv::Point2d sum(0.0, 0.0);
  for (const cv::Point2d& p : points) sum += p;
  return sum / static_cast<double>(points.size());
}

cv::Point2d centroid(const std::vector<cv::Point>& points) {
  return centroid(std::vector<cv::Point2d>(points.begin(), points.end()));
}

bool _sortArea(std::vector<cv::Point> a, std::vector<cv::Point> b) { return _area(a) < _area(b); }

// Keeps the contours whose area differs from the median area by less than 40 percent, in ascending
// order of area. For areas 0, 50, 100, 120 and 300 the first non-zero index is 1, the median index
// 1 + 4 / 2 = 3 and the reference 120; the difference must stay below 48, so 100 and 120 remain.
std::vector<std::vector<cv::Point>> similarSizedContours(std::vector<std::vector<cv::Point>> contours) {
  std::vector<std::vector<cv::Point>> similar;
  if (contours.empty()) return similar;
  // Sorting these small records with an index avoids moving whole contours and computes each area
  // once. The exact area sets the order; the truncated one serves the comparison with the median.
  struct Area {
    double exact;
    std::int64_t truncated;
    std::size_t index;
  };
  std::vector<Area> areas;
  areas.reserve(contours.size());
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const double area = _area(contours[i]);
    areas.push_back({area, _truncArea(area), i});
  }
  // Ascending area as _sortArea compares; contours of equal area keep the caller's order.
  std::stable_sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.exact < b.exact; });
  const long long n = static_cast<long long>(areas.size());
  long long first = -1;
  for (long long i = 0; i < n; ++i) {
    if (areas[i].truncated > 0) {
      first = i;
      break;
    }
  }
  // The median of the contours with an area above zero; with none, index (n + 1) / 2 - 1.
  const long long m = first + (n - first) / 2;
  const double reference = static_cast<double>(areas[m].truncated);
  for (const Area& area : areas) {
    // The test is strict: when every truncated area is 0, it reads 0 > 0 and the result is empty.
    if (0.4 * reference > std::abs(static_cast<double>(area.truncated) - reference)) {
      similar.push_back(contours[area.index]);
    }
  }
  return similar;
}

std::vector<cv::Point> multiplyContour(std::vector<cv::Point> contour, float f) {
  for (cv::Point& p : contour) {
    const float x = static_cast<float>(p.x) * f;
    const float y = static_cast<float>(p.y) * f;
    p = cv::Point(roundToInt(x), roundToInt(y));
  }
  return contour;
}

// Truncates where the overload with one factor rounds: 5 * 1.5 = 7.5 becomes 7 here and 8 there.
std::vector<cv::Point> multiplyContour(std::vector<cv::Point> contour, float fx, float fy) {
  for (cv::Point& p : contour) {
    const float x = static_cast<float>(p.x) * fx;
    const float y = static_cast<float>(p.y) * fy;
    p = cv::Point(truncToInt(x), truncToInt(y));
  }
  return contour;
}

std::vector<std::vector<cv::Point>> multiplyContours(std::vector<std::vector<cv::Point>> contours, float f) {
  for (auto& contour : contours) contour = multiplyContour(std::move(contour), f);
  return contours;
}

std::vector<cv::Point> adjustContour(std::vector<cv::Point> contour, cv::Point offset) {
  for (cv::Point& p : contour) p += offset;
  return contour;
}

// Moves each vertex along the ray from the centroid: with the centroid at x = 10 and factor 1.5, a
// vertex at x = 20 goes to 20 + 0.5 * 10 = 25. A factor of 1 changes nothing, and one below 1
// shrinks the contour.
std::vector<cv::Point> expandContour(std::vector<cv::Point> contour, float factor) {
  if (contour.empty()) return contour;
  // A contour without area scales about its vertex mean (see centroid), never about NaN.
  const cv::Point2d c = centroid(contour);
  const double k = static_cast<double>(factor) - 1.0;
  for (cv::Point& p : contour) p = cv::Point(truncToInt(p.x + k * (p.x - c.x)), truncToInt(p.y + k * (p.y - c.y)));
  return contour;
}

std::vector<cv::Point> constrainContour(std::vector<cv::Point> contour, cv::Size s) {
  for (cv::Point& p : contour) {
    // The upper bound is inclusive: x may equal the width, one past the last pixel column.
    p.x = std::min(std::max(p.x, 0), s.width);
    p.y = std::min(std::max(p.y, 0), s.height);
  }
  return contour;
}

// Tests the vertices of each contour against the other, not the crossing of edges. Both directions
// are needed: when a contour lies wholly inside a larger one, only its own vertices are found
// inside. A vertex exactly on the outline counts, as the test returns 0 there.
bool contoursOverlap(std::vector<cv::Point> a, std::vector<cv::Point> b) {
  if (a.empty() || b.empty()) return false;
  const auto anyInside = [](const std::vector<cv::Point>& points, const std::vector<cv::Point>& polygon) {
    for (const cv::Point& p : points) {
      if (cv::pointPolygonTest(polygon, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), false) >= 0)
        return true;
    }
    return false;
  };
  return anyInside(a, b) || anyInside(b, a);
}

std::vector<cv::Point> rotatedRectPoints(cv::RotatedRect rect) {
  cv::Point2f corners[4];
  rect.points(corners);
  std::vector<cv::Point> out;
  out.reserve(4);
  for (const cv::Point2f& p : corners) out.emplace_back(roundToInt(p.x), roundToInt(p.y));
  return out;
}

// Averages opposite sides, so the corners must follow one another around the quad: a top of 100
// and a bottom of 110 give a width of 105. The position is dropped and the origin is always (0,0).
cv::Rect toRect(std::vector<cv::Point> quad) {
  _requireQuad(quad);
  const int width = truncToInt((_length(quad[0], quad[1]) + _length(quad[2], quad[3])) / 2.0);
  const int height = truncToInt((_length(quad[0], quad[3]) + _length(quad[1], quad[2])) / 2.0);
  return {0, 0, width, height};
}

// The same averages as the integer overload, but with the fractions kept.
cv::Rect2d toRect(std::vector<cv::Point2d> quad) {
  if (quad.size() < 4) throw std::invalid_argument(kQuadTooShort);
  return {0.0, 0.0, (_length(quad[0], quad[1]) + _length(quad[2], quad[3])) / 2.0,
          (_length(quad[0], quad[3]) + _length(quad[1], quad[2])) / 2.0};
}

float aspectRatio(cv::Rect r) { return static_cast<float>(r.width) / static_cast<float>(r.height); }

cv::Rect clipRectToImage(cv::Rect r, cv::Mat image) {
  const int x = std::min(std::max(r.x, 0), image.cols);
  const int y = std::min(std::max(r.y, 0), image.rows);
  // x and y are already clamped, so the space left is never negative: a rectangle starting at or
  // beyond the right edge gets x = cols and no width.
  return {x, y, std::min(r.width, image.cols - x), std::min(r.height, image.rows - y)};
}

// Pixels inside the contour and on its outline become 255, the rest stay 0. An empty contour
// selects nothing.
cv::Mat getMask(cv::Size size, std::vector<cv::Point> contour) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  if (contour.empty()) return mask;
  const std::vector<std::vector<cv::Point>> contours{std::move(contour)};
  cv::drawContours(mask, contours, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);
  return mask;
}

// The by-value cv::Mat shares its pixels with the caller's, so the result appears in the caller's
// image. The element is a square of side 2 r + 1: r = 1 takes one pixel off each side of a bright
// area. With the default border value, pixels beyond the image edge do not eat into it.
void erode(cv::Mat image, int r) {
  const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(r, r));
  cv::erode(image, image, element, cv::Point(r, r), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
}

// The counterpart of erode, likewise in place: bright areas grow by r pixels on each side.
void dilate(cv::Mat image, int r) {
  const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(r, r));
  cv::dilate(image, image, element, cv::Point(r, r), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
}

// Looks at channel 0 and at values from 0 to 255 only. An empty cv::Mat as mask counts every
// pixel.
int mostCommonValue(cv::Mat image, cv::Mat mask) {
  const int channels[] = {0};
  const int histSize[] = {256};
  const float range[] = {0.0f, 256.0f};
  const float* ranges[] = {range};
  cv::Mat hist;
  cv::calcHist(&image, 1, channels, mask, hist, 1, histSize, ranges, true, false);
  cv::Point fullest;
  cv::minMaxLoc(hist, nullptr, nullptr, nullptr, &fullest);
  // The histogram has one column and one row per value, so the row of the maximum is the value
  // itself.
  return fullest.y;
}

// Pairs the corners by index, so the quad has to arrive in the order clockwise gives; for a size
// of 200 x 100 they go to (0,0), (200,0), (200,100) and (0,100). toRect throws for fewer than four
// points, and getPerspectiveTransform takes exactly four.
cv::Mat quadExtractionMatrix(std::vector<cv::Point> quad) {
  const cv::Size size = toRect(quad).size();
  std::vector<cv::Point2f> source;
  source.reserve(quad.size());
  for (const cv::Point& p : quad) source.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
  const std::vector<cv::Point2f> destination{{0, 0}, {w, 0}, {w, h}, {0, h}};
  return cv::getPerspectiveTransform(source, destination, cv::DECOMP_LU);
}

// Cuts the quad out of the image and straightens it into an upright rectangle. The corners may
// come in any order, since they are sorted first.
cv::Mat extractRectangle(cv::Mat image, std::vector<cv::Point> quad) {
  const std::vector<cv::Point> ordered = clockwise(std::move(quad));
  const cv::Mat m = quadExtractionMatrix(ordered);
  // The same size the matrix was built for, so the quad fills the output exactly.
  const cv::Size size = toRect(ordered).size();
  // A quad without extent has no pixels; warpPerspective would read a zero size as "the source's".
  if (size.width <= 0 || size.height <= 0) return {};
  cv::Mat out;
  // The matrix maps source to output; warpPerspective inverts it itself as long as
  // WARP_INVERSE_MAP is not set. Parts of the quad outside the image come out black.
  cv::warpPerspective(image, out, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}
