/*
 * Fits two nearly parallel sides to a contour and derives from them a centre, a centre line and
 * the quads around it. makeParallelishgram picks and orders two long edges, then builds everything
 * else from perpendiculars cut at both sides' lines. It works on a copy of the target, so the
 * order mode, reference points and old centre held there steer the new fit. getPerpendicularLine
 * serves during that build as well as afterwards, while getParallelLine and draw use the stored
 * result.
 */
#include "pipeline/parallelishgram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/geometry.h"
#include "pipeline/messages.h"

namespace {

using Segment = std::vector<cv::Point>;

// Pair search: only the longest edges take part, and a pair must lie within this many degrees.
constexpr std::size_t kLongestEdges = 4;
constexpr float kMaxPairDegrees = 20.0f;
// Length of the probe segment that carries a direction into lineIntersection, in pixels.
constexpr double kProbeLength = 10000.0;

double _length(const Segment& s) {
  return std::hypot(static_cast<double>(s[1].x) - s[0].x, static_cast<double>(s[1].y) - s[0].y);
}

double _distance(const cv::Point& a, const cv::Point& b) {
  return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

// pointPolygonTest gives a signed distance, positive inside and negative outside, hence the
// absolute value. A two-point outline is a closed polygon without area, so for a side or the
// centre line this measures to the segment, not to its endless line.
float _outlineDistance(const Segment& outline, const cv::Point& p) {
  return static_cast<float>(
      std::abs(cv::pointPolygonTest(outline, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), true)));
}

cv::Point _probe(const cv::Point& p, double degrees) {
  const double a = radians(degrees);
  return p + cv::Point(truncToInt(std::cos(a) * kProbeLength), truncToInt(std::sin(a) * kProbeLength));
}

cv::Point _rounded(const cv::Point2d& p) { return {roundToInt(p.x), roundToInt(p.y)}; }

}  // namespace

bool Parallelishgram::makeParallelishgram(std::vector<cv::Point> contour, Parallelishgram& out) {
  if (contour.size() < 4) return false;
  std::vector<Segment> lines = contourLines(contour);
  std::stable_sort(lines.begin(), lines.end(), [](const Segment& a, const Segment& b) {
    return truncToInt(_length(a)) > truncToInt(_length(b));
  });
  const std::size_t k = std::min(lines.size(), kLongestEdges);

  // A later pair replaces an accepted one only if it is both closer to parallel and longer in sum.
  // After a pair at 6 degrees with a sum of 400, one at 2 degrees and 490 wins, but one at 2
  // degrees and 390 does not.
  float bestAngle = 90.0f;
  int bestSum = 0;
  const Segment* first = nullptr;
  const Segment* second = nullptr;
  for (std::size_t i = 0; i < k; ++i) {
    float partnerAngle = 90.0f;
    const Segment* partner = nullptr;
    for (std::size_t j = i + 1; j < k; ++j) {
      const float d = degreesFromParallel(lines[i], lines[j]);
      if (d < partnerAngle) {
        partnerAngle = d;
        partner = &lines[j];
      }
    }
    if (partner == nullptr || partnerAngle > kMaxPairDegrees || !(partnerAngle < bestAngle)) continue;
    const int sum = truncToInt(_length(lines[i]) + _length(*partner));
    if (sum > bestSum) {
      first = &lines[i];
      second = partner;
      bestSum = sum;
      bestAngle = partnerAngle;
    }
  }
  if (first == nullptr) return false;

  // Built in a copy, so that a call that fails part way leaves `out` as it was.
  Parallelishgram p = out;
  p.contour = std::move(contour);
  Segment a = *first;
  Segment b = *second;
  p.angle = (lineAngle(a) + lineAngle(b)) / 2;
  if (p.angle >= 45 && p.angle < 135) p.orderMode = 0;
  if (p.orderMode != 0) {
    if (p.sideBReference.x < p.sideAReference.x) {
      std::swap(a, b);
      std::swap(p.sideAReference, p.sideBReference);
    }
    // Both sides must run the same way, because the code below pairs end 0 with end 0 and end 1
    // with end 1; one reversed side would mix opposite ends in the quads.
    for (Segment* side : {&a, &b}) {
      if ((*side)[0].y > (*side)[1].y) std::swap((*side)[0], (*side)[1]);
    }
  } else {
    if (p.sideBReference.y < p.sideAReference.y) {
      std::swap(a, b);
      std::swap(p.sideAReference, p.sideBReference);
    }
    for (Segment* side : {&a, &b}) {
      if ((*side)[0].x > (*side)[1].x) std::swap((*side)[0], (*side)[1]);
    }
  }
  // The sides and perpendicularAngle must be in place before the first getPerpendicularLine call,
  // which reads them from p. The side angles are taken again because swapping a side's ends turns
  // its direction by 180 degrees.
  p.sideA = std::move(a);
  p.sideB = std::move(b);
  p.sideAAngle = lineAngle(p.sideA);
  p.sideBAngle = lineAngle(p.sideB);
  p.perpendicularAngle = p.angle + 90;

  // Perpendiculars through the four ends: point 0 of each on side A's line, point 1 on side B's.
  // A side of no length has no line, and then no perpendicular meets it.
  const Segment p0 = p.getPerpendicularLine(p.sideA[0]);
  const Segment p1 = p.getPerpendicularLine(p.sideB[0]);
  const Segment p2 = p.getPerpendicularLine(p.sideA[1]);
  const Segment p3 = p.getPerpendicularLine(p.sideB[1]);
  if (p0.empty() || p1.empty() || p2.empty() || p3.empty()) return false;

  // Short lines along the sides' lines, each oriented with its end nearer the reference first.
  const cv::Point reference = p.center;
  // Entries 0 and 1 lie on side A's line, 2 and 3 on side B's. With A from (0, 0) to (100, 0), B
  // from (10, 50) to (90, 50) and vertical perpendiculars, entry 0 is (0, 0)-(10, 0) and entry 1
  // is (100, 0)-(90, 0).
  std::vector<Segment> along{{p0[0], p1[0]}, {p2[0], p3[0]}, {p0[1], p1[1]}, {p2[1], p3[1]}};
  for (Segment& l : along) {
    if (_distance(l[1], reference) < _distance(l[0], reference)) std::swap(l[0], l[1]);
  }
  // Entry 3 comes before entry 2 so that the corners go round the quad instead of crossing. In the
  // example, a reference at (50, 25) gives (10, 0), (90, 0), (90, 50), (10, 50), whose centre is
  // (50, 25).
  p.innerQuad = {along[0][0], along[1][0], along[3][0], along[2][0]};
  p.center = _rounded(centroid(p.innerQuad));
  p.centerLine = p.getPerpendicularLine(p.center);
  if (p.centerLine.empty()) return false;
  p.outerQuad = {along[0][1], along[1][1], along[3][1], along[2][1]};

  // The contour's farthest points from the centre line, one on either side of the centre.
  cv::Point far1 = along[0][1], far2 = along[1][1];
  // Starting at zero ignores points on the centre line itself. If one side of the centre offers
  // nothing farther, its outer-quad corner on side A's line remains.
  float best1 = 0.0f, best2 = 0.0f;
  for (const cv::Point& q : p.contour) {
    const float d = _outlineDistance(p.centerLine, q);
    // Positive means left of the centre, or above it in the same column. With a centre of (50,
    // 25), (10, 40) gives 40 and competes for far1, while (50, 60) gives -35 and competes for
    // far2.
    int s = p.center.x - q.x;
    if (s == 0) s = p.center.y - q.y;
    if (s > 0 && d > best1) {
      far1 = q;
      best1 = d;
    }
    if (s <= 0 && d > best2) {
      far2 = q;
      best2 = d;
    }
  }
  const Segment f1 = p.getPerpendicularLine(far1);
  const Segment f2 = p.getPerpendicularLine(far2);
  if (f1.empty() || f2.empty()) return false;
  p.boundingQuad = {f1[0], f2[0], f2[1], f1[1]};

  // A failed call never gets here and leaves an earlier shape in out still marked valid, so
  // callers must go by the return value, not by this flag.
  p.valid = true;
  out = std::move(p);
  return true;
}

std::vector<cv::Point> Parallelishgram::getPerpendicularLine(cv::Point p) const {
  if (sideA.size() < 2 || sideB.size() < 2) return {};
  const Segment probe{p, _probe(p, perpendicularAngle)};
  cv::Point2d onA, onB;
  if (!lineIntersection(probe, sideA, onA) || !lineIntersection(probe, sideB, onB)) return {};
  return {_rounded(onA), _rounded(onB)};
}

std::vector<cv::Point> Parallelishgram::getParallelLine(cv::Point p, std::vector<cv::Point> quad) const {
  if (sideA.size() < 2 || sideB.size() < 2) throw std::logic_error(halidor::pipelinemsg::kNoSides);
  if (quad.size() < 4) throw std::invalid_argument(halidor::pipelinemsg::kQuadTooShort);
  const float dA = _outlineDistance(sideA, p);
  const float dB = _outlineDistance(sideB, p);
  // The nearer side weighs more; a point on both sides weighs them equally.
  float wA = 0.5f, wB = 0.5f;
  // Distances of 10 to side A and 30 to side B give weights 0.75 and 0.25, so side angles of 10
  // and 14 degrees yield 11. The test avoids dividing 0 by 0.
  if (dA + dB != 0.0f) {
    wA = dB / (dA + dB);
    wB = dA / (dA + dB);
  }
  const float theta = static_cast<float>(sideAAngle * wA + sideBAngle * wB);
  const Segment probe{p, _probe(p, theta)};
  cv::Point2d first(0, 0), second(0, 0);
  // In the corner order makeParallelishgram builds, edges 0-3 and 1-2 run from side A's line to
  // side B's, so these are the ones a line along the sides crosses.
  lineIntersection(probe, Segment{quad[0], quad[3]}, first);
  lineIntersection(probe, Segment{quad[1], quad[2]}, second);
  return {_rounded(first), _rounded(second)};
}

void Parallelishgram::draw(cv::Mat image) const {
  if (!valid || sideA.size() < 2 || sideB.size() < 2) return;
  namespace msg = halidor::pipelinemsg;
  cv::line(image, sideA[0], sideA[1], cv::Scalar(255, 0, 0), 5, cv::LINE_AA);
  cv::line(image, sideB[0], sideB[1], cv::Scalar(0, 0, 255), 5, cv::LINE_AA);
  const auto label = [&](const char* text, const cv::Point& end, const cv::Scalar& colour) {
    cv::putText(image, text, midpoint({end, center}), cv::FONT_HERSHEY_PLAIN, 1.0, colour, 2, cv::LINE_8);
  };
  label(msg::kLabelA0, sideA[0], cv::Scalar(255, 50, 50));
  label(msg::kLabelA1, sideA[1], cv::Scalar(255, 50, 50));
  label(msg::kLabelB0, sideB[0], cv::Scalar(50, 50, 255));
  label(msg::kLabelB1, sideB[1], cv::Scalar(50, 50, 255));
  const Segment line = getPerpendicularLine(center);
  if (line.size() == 2) {
    cv::line(image, line[0], line[1], cv::Scalar(100, 100, 100), 3, cv::LINE_AA);
    cv::drawMarker(image, line[0], cv::Scalar(0, 200, 150), cv::MARKER_CROSS, 10, 5, cv::LINE_8);
    cv::drawMarker(image, line[1], cv::Scalar(150, 200, 0), cv::MARKER_CROSS, 10, 5, cv::LINE_8);
  }
  cv::drawMarker(image, center, cv::Scalar(0, 255, 9), cv::MARKER_STAR, 10, 5, cv::LINE_8);
  // Only the edges that cross between the sides are drawn; the other two lie along the sides' own
  // lines.
  if (innerQuad.size() == 4) {
    cv::line(image, innerQuad[0], innerQuad[3], cv::Scalar(50, 150, 50), 4, cv::LINE_AA);
    cv::line(image, innerQuad[1], innerQuad[2], cv::Scalar(50, 150, 50), 4, cv::LINE_AA);
  }
  if (outerQuad.size() == 4) {
    cv::line(image, outerQuad[0], outerQuad[3], cv::Scalar(0, 200, 150), 2, cv::LINE_AA);
    cv::line(image, outerQuad[1], outerQuad[2], cv::Scalar(0, 200, 150), 2, cv::LINE_AA);
  }
}
