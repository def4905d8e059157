// Natural cubic spline in slope (Hermite) form behind a small one-dimensional function interface.
// These helpers stand at global scope with their own naming.
//
// Kept on purpose though nothing in the engine calls them yet: `IsIdentity` and `EvaluateSlope`.
// They are part of the library's interface, which callers to come rely on.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

/// Failure of the spline helpers; code() is the numeric error code.
class dng_exception : public std::exception {
 public:
  /// Unusable input or state (for example fewer than two knots).
  static constexpr int unknownError = 100000;
  /// The knot or slope vectors could not be allocated.
  static constexpr int memoryError = 100005;

  /// An exception carrying `code`.
  explicit dng_exception(int code) noexcept;
  /// The error code given at construction.
  int code() const noexcept { return code_; }
  /// "dng_exception, error code <code>".
  const char* what() const noexcept override { return message_; }

 private:
  int code_;
  char message_[48];
};

/// A function of one real variable.
class dng_1d_function {
 public:
  virtual ~dng_1d_function();
  /// True when the function is y = x; false for the base.
  virtual bool IsIdentity() const;
  /// The function's value at x.
  virtual double Evaluate(double x) const = 0;
  /// An x in [0, 1] whose value is y, found by the secant method (at most 30 steps).
  virtual double EvaluateInverse(double y) const;
};

/// Natural cubic spline (zero second derivative at both ends) through the added knots.
/// Add the knots in strictly increasing x, then Solve once, then Evaluate from any thread.
class dng_spline_solver : public dng_1d_function {
 public:
  /// No knots; both linear extensions off.
  dng_spline_solver();
  ~dng_spline_solver() override;

  /// Removes all knots and slopes.
  void Reset();
  /// Appends a knot; the spline has to be solved again afterwards.
  void Add(double x, double y);
  /// Computes the slope at every knot; throws dng_exception (unknownError) with fewer than two knots.
  virtual void Solve();

  /// True exactly for the two knots (0, 0) and (1, 1).
  bool IsIdentity() const override;
  /// The spline at x; outside the knots the end knot's y (or the end tangent when extended).
  /// Throws dng_exception (unknownError) when the spline has not been solved.
  double Evaluate(double x) const override;
  /// The derivative at x, with x clamped to the knots' range; a knot's own slope at a knot.
  virtual double EvaluateSlope(double x) const;

  /// Continue the spline below the first or above the last knot along the end tangents
  /// instead of holding the end values (both off by default).
  void SetLinearExtension(bool below, bool above);

 private:
  struct _Segment {
    size_t index;  // j of the segment (x[j-1], x[j]], or the knot itself when atKnot
    bool atKnot;
  };
  bool _isSolved() const;
  // Binary search for x strictly inside the knots' range.
  _Segment _findSegment(double x) const;

  std::vector<double> x_;       // knot abscissas, strictly increasing
  std::vector<double> y_;       // knot values
  std::vector<double> slopes_;  // slope at each knot; empty until solved
  bool extendBelow_ = false;
  bool extendAbove_ = false;
};
