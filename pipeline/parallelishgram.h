// A parallelogram-like shape read from a contour: two long edges of nearly the same
// direction taken as its sides, with a centre, a centre line across the sides and three
// quadrilaterals between the sides' lines (inner, outer and one bounding the contour).
//
// Image coordinates (x right, y down); angles are direction angles in degrees, [0, 360).
// No locks: an object may be read from several threads, but makeParallelishgram must not
// run on an object that another thread uses.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

/// Two nearly parallel sides of a contour and the shapes between them.
class Parallelishgram {
 public:
  /// True after a successful makeParallelishgram.
  bool valid = false;
  /// The contour it was made from.
  std::vector<cv::Point> contour;
  /// Direction angle of sideA after its ends were ordered.
  double sideAAngle = 0.0;
  /// Direction angle of sideB after its ends were ordered.
  double sideBAngle = 0.0;
  /// Mean of the two sides' direction angles as found, before their ends were ordered.
  double angle = 0.0;
  /// angle + 90, not wrapped.
  double perpendicularAngle = 90.0;
  // Not 0: the sides are ordered by the x of their reference points and run top to bottom.
  // 0: ordered by the y of their reference points and run left to right. Cleared to 0 when
  // angle lies in [45, 135).
  /// How the two sides are ordered; set by the owner.
  int orderMode = 0;
  // Also the reference point that orients the inner and outer quads' edges: the value held
  // when makeParallelishgram begins (the previous centre, or what the owner put there).
  /// Centroid of innerQuad, rounded.
  cv::Point center{0, 0};
  /// The perpendicular through center from side A's line to side B's line.
  std::vector<cv::Point> centerLine;
  /// A point that belongs to side A, set by the owner and swapped along with the sides.
  cv::Point sideAReference{0, 0};
  /// A point that belongs to side B, set by the owner and swapped along with the sides.
  cv::Point sideBReference{0, 0};
  /// The first side: two points.
  std::vector<cv::Point> sideA;
  /// The second side: two points.
  std::vector<cv::Point> sideB;
  /// The quad spanned by the ends of the sides nearer the reference point.
  std::vector<cv::Point> innerQuad;
  /// The quad spanned by the farther ends.
  std::vector<cv::Point> outerQuad;
  /// The quad between the sides' lines and the perpendiculars through the contour's farthest points.
  std::vector<cv::Point> boundingQuad;

  // False, with `out` unchanged, for fewer than four points, when no two of the four longest
  // edges lie within 20 degrees of each other, or when a side has no length.
  /// Fills `out` from the contour's best pair of nearly parallel long edges.
  static bool makeParallelishgram(std::vector<cv::Point> contour, Parallelishgram& out);

  /// The line through p at perpendicularAngle, cut at both sides' lines; empty when it misses either.
  std::vector<cv::Point> getPerpendicularLine(cv::Point p) const;
  // Throws std::logic_error on an object without sides or for a quad of fewer than four points.
  /// The line through p at the sides' directions weighted by nearness, cut at quad edges 0-3 and 1-2 ((0, 0) where it misses).
  std::vector<cv::Point> getParallelLine(cv::Point p, std::vector<cv::Point> quad) const;
  /// Draws the sides, labels, centre line, centre and the inner and outer quads into the image's pixels; nothing when not valid.
  void draw(cv::Mat image) const;
};
