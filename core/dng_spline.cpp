/*
 * Fits a natural cubic spline through added knots and evaluates it, its slope and its inverse. The
 * knots gather in two parallel vectors; Solve derives one slope per knot, and evaluation then
 * needs just the one Hermite segment around x, found by binary search. An empty slope vector marks
 * the spline as unsolved, so adding a knot makes evaluation throw until Solve has run again. The
 * inverse relies on Evaluate alone and so serves other functions behind the same interface.
 */
#include "core/dng_spline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

dng_exception::dng_exception(int code) noexcept : code_(code) {
  // The text goes into a fixed member buffer, so reporting a failed allocation needs no string
  // allocation of its own.
  snprintf(message_, sizeof(message_), "dng_exception, error code %d", code);
}

dng_1d_function::~dng_1d_function() = default;

bool dng_1d_function::IsIdentity() const { return false; }

double dng_1d_function::EvaluateInverse(double y) const {
  // Secant method on [0, 1], starting from both ends.
  double x0 = 0.0, y0 = Evaluate(x0);
  double x1 = 1.0, y1 = Evaluate(x1);
  for (int step = 0; step < 30; ++step) {
    // A flat secant has no usable crossing and would divide by almost zero; this also ends the
    // search once two successive values agree.
    if (std::fabs(y1 - y0) < 1e-10) break;
    // For y = x and a target of 0.3, the first step gives 1 + (0.3 - 1) * 1 / 1 = 0.3.
    const double x2 = std::clamp(x1 + (y - y1) * (x1 - x0) / (y1 - y0), 0.0, 1.0);
    const double y2 = Evaluate(x2);
    x0 = x1;
    y0 = y1;
    x1 = x2;
    y1 = y2;
  }
  return x1;
}

dng_spline_solver::dng_spline_solver() = default;

dng_spline_solver::~dng_spline_solver() = default;

void dng_spline_solver::Reset() {
  x_.clear();
  y_.clear();
  slopes_.clear();
}

void dng_spline_solver::Add(double x, double y) {
  try {
    x_.push_back(x);
    y_.push_back(y);
  } catch (const std::bad_alloc&) {
    throw dng_exception(dng_exception::memoryError);
  }
  slopes_.clear();
}

void dng_spline_solver::SetLinearExtension(bool below, bool above) {
  extendBelow_ = below;
  extendAbove_ = above;
}

// Two knots skip the linear system and keep the secant slope at both ends, a straight line. The
// member slopes are replaced in the last step only, so a throw leaves them as they were.
void dng_spline_solver::Solve() {
  const size_t n = x_.size();
  if (n < 2) throw dng_exception(dng_exception::unknownError);

  std::vector<double> s, E, F, G;
  try {
    s.resize(n);
  } catch (const std::bad_alloc&) {
    throw dng_exception(dng_exception::memoryError);
  }

  // First estimates: secant slopes at the ends, length-weighted secant means inside.
  const size_t last = n - 1;
  s[0] = (y_[1] - y_[0]) / (x_[1] - x_[0]);
  for (size_t j = 1; j < last; ++j) {
    const double h0 = x_[j] - x_[j - 1], h1 = x_[j + 1] - x_[j];
    const double d0 = (y_[j] - y_[j - 1]) / h0, d1 = (y_[j + 1] - y_[j]) / h1;
    // The shorter interval weighs more: h0 = 1, h1 = 3, d0 = 2, d1 = 6 give (2 * 3 + 6 * 1) / 4 =
    // 3.
    s[j] = (d0 * h1 + d1 * h0) / (h0 + h1);
  }
  // Must come before s[0] is changed below: with two knots s[last - 1] is s[0] and has to be the
  // plain secant here.
  s[last] = 2.0 * ((y_[last] - y_[last - 1]) / (x_[last] - x_[last - 1])) - s[last - 1];
  s[0] = 2.0 * s[0] - s[1];

  if (n > 2) {
    try {
      E.resize(n);
      F.resize(n);
      G.resize(n);
    } catch (const std::bad_alloc&) {
      throw dng_exception(dng_exception::memoryError);
    }
    // Rows of the natural-spline system E_j s_{j-1} + s_j + F_j s_{j+1} = G_j; the end rows
    // (2 s_0 + s_1 = 3 delta_0 and its mirror) come from the end estimates above.
    F[0] = 0.5;
    G[0] = 0.75 * (s[0] + s[1]);
    E[last] = 0.5;
    G[last] = 0.75 * (s[last - 1] + s[last]);
    for (size_t j = 1; j < last; ++j) {
      const double A = 2.0 * (x_[j + 1] - x_[j - 1]);
      E[j] = (x_[j + 1] - x_[j]) / A;
      F[j] = (x_[j] - x_[j - 1]) / A;
      // Dividing the row by A turns its right side, 3 (h1 d0 + h0 d1), into 1.5 times the weighted
      // mean already held in s[j].
      G[j] = 1.5 * s[j];
    }
    // Thomas algorithm.
    for (size_t j = 1; j < n; ++j) {
      const double A = 1.0 - F[j - 1] * E[j];
      if (j != last) F[j] /= A;
      G[j] = (G[j] - G[j - 1] * E[j]) / A;
    }
    for (size_t j = last; j-- > 0;) G[j] -= F[j] * G[j + 1];
    s.swap(G);
  }
  slopes_.swap(s);
}

bool dng_spline_solver::IsIdentity() const {
  return x_.size() == 2 && x_[0] == 0.0 && y_[0] == 0.0 && x_[1] == 1.0 && y_[1] == 1.0;
}

bool dng_spline_solver::_isSolved() const { return !x_.empty() && slopes_.size() == x_.size(); }

dng_spline_solver::_Segment dng_spline_solver::_findSegment(double x) const {
  // Segment j starts at knot j - 1, so the smallest valid index is 1.
  size_t lower = 1, upper = x_.size() - 1;
  while (upper > lower) {
    const size_t mid = (lower + upper) >> 1;
    if (x == x_[mid]) return {mid, true};
    if (x > x_[mid])
      lower = mid + 1;
    else
      upper = mid;
  }
  return {upper, false};
}

double dng_spline_solver::Evaluate(double x) const {
  if (!_isSolved()) throw dng_exception(dng_exception::unknownError);
  const size_t last = x_.size() - 1;
  // At an end knot EvaluateSlope returns the stored slope, so the extension joins the curve
  // without a kink.
  if (x <= x_[0]) return extendBelow_ ? y_[0] + EvaluateSlope(x_[0]) * (x - x_[0]) : y_[0];
  if (x >= x_[last]) return extendAbove_ ? y_[last] + EvaluateSlope(x_[last]) * (x - x_[last]) : y_[last];

  const _Segment seg = _findSegment(x);
  if (seg.atKnot) return y_[seg.index];
  const size_t j = seg.index;
  const double A = x_[j] - x_[j - 1];
  // B and C are the parts of the segment behind and ahead of x, with B + C = 1. Halfway, the
  // formula gives the mean of both knot values plus A * (left slope - right slope) / 8.
  const double B = (x - x_[j - 1]) / A;
  const double C = (x_[j] - x) / A;
  return (y_[j - 1] * (2.0 - C + B) + slopes_[j - 1] * A * B) * C * C +
         (y_[j] * (2.0 - B + C) - slopes_[j] * A * C) * B * B;
}

double dng_spline_solver::EvaluateSlope(double x) const {
  if (!_isSolved()) throw dng_exception(dng_exception::unknownError);
  const size_t last = x_.size() - 1;
  if (x <= x_[0]) return slopes_[0];
  if (x >= x_[last]) return slopes_[last];

  const _Segment seg = _findSegment(x);
  if (seg.atKnot) return slopes_[seg.index];
  // Derivative of the Hermite segment in t = (x - x[j-1]) / A.
  const size_t j = seg.index;
  const double A = x_[j] - x_[j - 1];
  const double t = (x - x_[j - 1]) / A;
  const double t2 = t * t;
  return (6.0 * t2 - 6.0 * t) * (y_[j - 1] - y_[j]) / A + (3.0 * t2 - 4.0 * t + 1.0) * slopes_[j - 1] +
         (3.0 * t2 - 2.0 * t) * slopes_[j];
}
