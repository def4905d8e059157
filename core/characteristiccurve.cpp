/*
 * Evaluates a tone curve through a spline that is solved lazily, and measures the curve's slope by
 * sampling it. Every evaluation goes through getY, which fetches the solved spline from _solved;
 * that calls precalculate when nothing has been published yet. The atomic pointer solved_ lets
 * later readers skip the mutex, while owned_ keeps the object alive. The slope measures and
 * getFirstX build on getY, so a curve with a single point can answer some of them but not getY
 * itself.
 */
#include "core/characteristiccurve.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace halidor {

namespace {

constexpr const char* kNoPoints = "CharacteristicCurve has no points";

}  // namespace

CharacteristicCurve::CharacteristicCurve() = default;

CharacteristicCurve::CharacteristicCurve(std::vector<cv::Point2d> points) : points_(std::move(points)) {}

CharacteristicCurve::CharacteristicCurve(const CharacteristicCurve& other) : points_(other.points_) {}

CharacteristicCurve& CharacteristicCurve::operator=(const CharacteristicCurve& other) {
  if (this == &other) return *this;
  std::lock_guard<std::mutex> lock(mutex_);
  points_ = other.points_;
  // The published pointer is cleared before its object is freed, so it does not outlive what it
  // points to.
  solved_.store(nullptr, std::memory_order_release);
  owned_.reset();
  return *this;
}

CharacteristicCurve::~CharacteristicCurve() = default;

void CharacteristicCurve::precalculate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have solved the spline while this one waited for the lock. A relaxed load
  // is enough here because the mutex already orders the two.
  if (solved_.load(std::memory_order_relaxed) != nullptr) return;
  auto solved = std::make_unique<_Solved>();
  for (const cv::Point2d& p : points_) solved->spline.Add(p.x, p.y);
  solved->spline.Solve();  // throws with fewer than two points; nothing is published then
  solved->firstX = points_.front().x;
  solved->lastX = points_.back().x;
  owned_ = std::move(solved);
  // The release store pairs with the acquire load in _solved: a reader that sees the pointer also
  // sees the finished spline and both end values.
  solved_.store(owned_.get(), std::memory_order_release);
}

const CharacteristicCurve::_Solved& CharacteristicCurve::_solved() const {
  const _Solved* solved = solved_.load(std::memory_order_acquire);
  if (solved == nullptr) {
    precalculate();
    solved = solved_.load(std::memory_order_acquire);
  }
  return *solved;
}

void CharacteristicCurve::_requirePoints() const {
  if (points_.empty()) throw std::logic_error(kNoPoints);
}

double CharacteristicCurve::startX() const {
  _requirePoints();
  return points_.front().x;
}

double CharacteristicCurve::endX() const {
  _requirePoints();
  return points_.back().x;
}

double CharacteristicCurve::startY() const {
  _requirePoints();
  return points_.front().y;
}

double CharacteristicCurve::endY() const {
  _requirePoints();
  return points_.back().y;
}

double CharacteristicCurve::getY(double x) const {
  const _Solved& solved = _solved();
  if (x <= solved.firstX) return points_.front().y;
  if (x >= solved.lastX) return points_.back().y;
  return solved.spline.Evaluate(x);
}

double CharacteristicCurve::getFirstX(double y) const {
  _requirePoints();
  if (y <= points_.front().y) return points_.front().x;
  for (size_t i = 0; i + 1 < points_.size(); ++i) {
    const cv::Point2d& p = points_[i];
    const cv::Point2d& q = points_[i + 1];
    // Skips falling or flat intervals and those that do not bracket y, so the spline is sampled
    // just where the points rise through y.
    if (!(p.y <= y && y < q.y && q.x > p.x)) continue;
    const double step = (q.x - p.x) / 100.0;
    // The x + step != x test ends the scan where a step is below the resolution of x.
    for (double x = p.x; x < q.x && x + step != x; x += step)
      if (getY(x) >= y) return x;
  }
  return points_.back().x;
}

double CharacteristicCurve::averageSlope() const {
  _requirePoints();
  const double first = points_.front().x, last = points_.back().x;
  const double step = (last - first) / 100.0;
  // Written as a negation so that a NaN in the range also ends here. A single point gives step 0
  // and takes this exit too.
  if (!(first < last - step)) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  int count = 0;
  for (double x = first; x < last - step && x + step != x; x += step) {
    sum += std::fabs(getY(x + step) - getY(x));
    ++count;
  }
  return sum / count;
}

cv::Point2d CharacteristicCurve::linearPortionStart() const {
  // Throws for a curve without points, which makes the front() and back() calls below valid.
  const double slope = averageSlope();
  const double first = points_.front().x, last = points_.back().x;
  const double step = (last - first) / 100.0;
  for (double x = first; x < last - step && x + step != x; x += step)
    if (std::fabs(getY(x + step) - getY(x)) > slope) return {x, getY(x)};
  // A straight line can end here, since no step then climbs by more than the mean.
  return {0.0, 0.0};
}

cv::Point2d CharacteristicCurve::linearPortionEnd() const {
  const double slope = averageSlope();
  const double first = points_.front().x, last = points_.back().x;
  const double step = (last - first) / 100.0;
  // One step further than the forward scan: the last comparison is against the clamped
  // value one step below the first x.
  for (double x = last; x > first - step && x - step != x; x -= step)
    if (std::fabs(getY(x - step) - getY(x)) > slope) return {x, getY(x)};
  return {0.0, 0.0};
}

}  // namespace halidor
