#include "core/dng_spline.h"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Natural cubic spline in second-derivative form, solved independently of the solver under
// test: the moments M_i satisfy h_{i-1} M_{i-1} + 2 (h_{i-1} + h_i) M_i + h_i M_{i+1} =
// 6 (delta_i - delta_{i-1}) inside and M = 0 at both ends; the system is solved by Gaussian
// elimination with partial pivoting on the full matrix.
class NaturalSplineReference {
 public:
  NaturalSplineReference(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
    const size_t n = x_.size();
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
    a[0][0] = 1.0;
    a[n - 1][n - 1] = 1.0;
    for (size_t i = 1; i + 1 < n; ++i) {
      const double h0 = x_[i] - x_[i - 1], h1 = x_[i + 1] - x_[i];
      a[i][i - 1] = h0;
      a[i][i] = 2.0 * (h0 + h1);
      a[i][i + 1] = h1;
      a[i][n] = 6.0 * ((y_[i + 1] - y_[i]) / h1 - (y_[i] - y_[i - 1]) / h0);
    }
    for (size_t c = 0; c < n; ++c) {
      size_t pivot = c;
      for (size_t r = c + 1; r < n; ++r)
        if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
      std::swap(a[c], a[pivot]);
      for (size_t r = 0; r < n; ++r) {
        if (r == c) continue;
        const double f = a[r][c] / a[c][c];
        for (size_t k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
      }
    }
    for (size_t i = 0; i < n; ++i) m_.push_back(a[i][n] / a[i][i]);
  }

  double value(double x) const {
    const size_t i = segment(x);
    const double h = x_[i + 1] - x_[i], l = x_[i + 1] - x, r = x - x_[i];
    return m_[i] * l * l * l / (6 * h) + m_[i + 1] * r * r * r / (6 * h) + (y_[i] / h - m_[i] * h / 6) * l +
           (y_[i + 1] / h - m_[i + 1] * h / 6) * r;
  }

  double slope(double x) const {
    const size_t i = segment(x);
    const double h = x_[i + 1] - x_[i], l = x_[i + 1] - x, r = x - x_[i];
    return -m_[i] * l * l / (2 * h) + m_[i + 1] * r * r / (2 * h) - (y_[i] / h - m_[i] * h / 6) +
           (y_[i + 1] / h - m_[i + 1] * h / 6);
  }

 private:
  size_t segment(double x) const {
    size_t i = 0;
    while (i + 2 < x_.size() && x > x_[i + 1]) ++i;
    return i;
  }

  std::vector<double> x_, y_, m_;
};

dng_spline_solver solved(const std::vector<double>& x, const std::vector<double>& y) {
  dng_spline_solver s;
  for (size_t i = 0; i < x.size(); ++i) s.Add(x[i], y[i]);
  s.Solve();
  return s;
}

// Five knots with uneven spacing and a change of direction.
const std::vector<double> kX = {-1.0, 0.0, 0.5, 2.0, 2.25};
const std::vector<double> kY = {0.5, 2.0, 1.0, 3.0, 2.5};

}  // namespace

TEST(DngSplineSolver, MatchesTheNaturalSplineSolvedIndependently) {
  const dng_spline_solver s = solved(kX, kY);
  const NaturalSplineReference ref(kX, kY);
  // Three interior points per segment plus the knots pin each cubic completely.
  for (size_t i = 0; i + 1 < kX.size(); ++i) {
    EXPECT_EQ(s.Evaluate(kX[i]), kY[i]);
    for (double t : {0.25, 0.5, 0.75}) {
      const double x = kX[i] + t * (kX[i + 1] - kX[i]);
      EXPECT_NEAR(s.Evaluate(x), ref.value(x), 1e-12) << "x = " << x;  // rounding of two solves
      EXPECT_NEAR(s.EvaluateSlope(x), ref.slope(x), 1e-11) << "x = " << x;
    }
    EXPECT_NEAR(s.EvaluateSlope(kX[i]), ref.slope(kX[i]), 1e-11);
  }
  // Outside the knots: the end values, and the end knots' slopes.
  EXPECT_EQ(s.Evaluate(-5.0), 0.5);
  EXPECT_EQ(s.Evaluate(9.0), 2.5);
  EXPECT_NEAR(s.EvaluateSlope(-5.0), ref.slope(-1.0), 1e-11);
  EXPECT_NEAR(s.EvaluateSlope(9.0), ref.slope(2.25), 1e-11);
}

TEST(DngSplineSolver, LinearExtensionFollowsTheEndTangents) {
  dng_spline_solver s = solved(kX, kY);
  const NaturalSplineReference ref(kX, kY);
  s.SetLinearExtension(true, true);
  EXPECT_NEAR(s.Evaluate(-3.0), 0.5 + ref.slope(-1.0) * -2.0, 1e-11);
  EXPECT_NEAR(s.Evaluate(3.25), 2.5 + ref.slope(2.25) * 1.0, 1e-11);
  EXPECT_NEAR(s.Evaluate(1.0), ref.value(1.0), 1e-12);
}

TEST(DngSplineSolver, TwoKnotsAreAStraightLine) {
  const dng_spline_solver s = solved({1.0, 3.0}, {2.0, 6.0});
  EXPECT_DOUBLE_EQ(s.Evaluate(1.5), 3.0);
  EXPECT_DOUBLE_EQ(s.Evaluate(2.5), 5.0);
  EXPECT_DOUBLE_EQ(s.EvaluateSlope(2.0), 2.0);
}

TEST(DngSplineSolver, IsIdentity) {
  EXPECT_TRUE(solved({0.0, 1.0}, {0.0, 1.0}).IsIdentity());
  EXPECT_FALSE(solved({0.0, 0.5, 1.0}, {0.0, 0.5, 1.0}).IsIdentity());
  EXPECT_FALSE(solved({0.0, 1.0}, {0.0, 2.0}).IsIdentity());
}

TEST(DngSplineSolver, EvaluateInverseFindsTheArgumentOnTheUnitRange) {
  const dng_spline_solver s = solved({0.0, 0.3, 1.0}, {0.0, 0.6, 1.0});  // rising on [0, 1]
  for (double x : {0.1, 0.45, 0.9}) EXPECT_NEAR(s.EvaluateInverse(s.Evaluate(x)), x, 1e-8);
}

TEST(DngSplineSolver, RefusesTooFewKnotsAndUnsolvedUse) {
  for (size_t knots : {0u, 1u}) {
    dng_spline_solver s;
    for (size_t i = 0; i < knots; ++i) s.Add(0.0, 1.0);
    try {
      s.Solve();
      FAIL() << knots << " knots were solved";
    } catch (const std::exception& e) {  // seen by the engine's std::exception handlers
      const auto* dng = dynamic_cast<const dng_exception*>(&e);
      ASSERT_NE(dng, nullptr);
      EXPECT_EQ(dng->code(), 100000);
    }
  }
  dng_spline_solver s;
  s.Add(0.0, 0.0);
  s.Add(1.0, 1.0);
  EXPECT_THROW(s.Evaluate(0.5), dng_exception);
  s.Solve();
  EXPECT_DOUBLE_EQ(s.Evaluate(0.5), 0.5);
  s.Add(2.0, 0.0);  // a new knot needs a new solve
  EXPECT_THROW(s.Evaluate(0.5), dng_exception);
  s.Reset();
  EXPECT_THROW(s.Solve(), dng_exception);
}
