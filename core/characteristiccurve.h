// A sampled tone curve (typically density against log10 exposure) evaluated through the natural
// cubic spline that passes through its points.
//
// Kept on purpose though nothing in the engine calls them yet: `startX` and `endX`. They are part
// of the library's interface, which callers to come rely on.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core/types.hpp>

#include "core/dng_spline.h"

namespace halidor {

/// Points (x, y) in strictly increasing x with a spline solved once, on first use.
/// getY and the measures may run on many threads at once; assignment and destruction need
/// the owner's exclusive access.
class CharacteristicCurve {
 public:
  /// No points, no spline.
  CharacteristicCurve();
  /// Takes the points (strictly increasing x, not checked); the spline is solved on first use.
  CharacteristicCurve(std::vector<cv::Point2d> points);
  /// Copies the points only; the copy solves its own spline.
  CharacteristicCurve(const CharacteristicCurve& other);
  /// Replaces the points and discards any solved spline; self-assignment changes nothing.
  CharacteristicCurve& operator=(const CharacteristicCurve& other);
  ~CharacteristicCurve();

  /// Solves the spline under the curve's lock unless it is solved already. Throws dng_exception
  /// (code 100000) with fewer than two points, leaving the curve unsolved.
  void precalculate() const;

  /// The points as given.
  const std::vector<cv::Point2d>& points() const { return points_; }

  /// x or y of the first or last point; std::logic_error for a curve without points.
  double startX() const;
  double endX() const;
  double startY() const;
  double endY() const;

  /// The curve at x: the first point's y at or below the first x, the last point's y at or
  /// above the last x, the spline in between. Solves the spline when needed.
  double getY(double x) const;
  /// The smallest x (on a grid of hundredths of each point interval) at which the curve
  /// reaches y; the first x when y is at or below the first y, the last x when nothing reaches it.
  double getFirstX(double y) const;
  /// Mean |change of y| per hundredth of the x range, over all but the last hundredth;
  /// NaN when the range is empty.
  double averageSlope() const;
  /// First point, scanning forward in hundredths of the range, where the curve climbs faster
  /// than averageSlope(); (0, 0) when none does.
  cv::Point2d linearPortionStart() const;
  /// The same scan backward from the last x; (0, 0) when none does.
  cv::Point2d linearPortionEnd() const;

 private:
  struct _Solved {
    dng_spline_solver spline;
    double firstX = 0.0;  // the points' first and last x when the spline was solved
    double lastX = 0.0;
  };

  const _Solved& _solved() const;
  void _requirePoints() const;

  std::vector<cv::Point2d> points_;
  mutable std::mutex mutex_;                              // guards solving
  mutable std::unique_ptr<_Solved> owned_;                // written under mutex_
  mutable std::atomic<const _Solved*> solved_{nullptr};   // published once complete
};

}  // namespace halidor
