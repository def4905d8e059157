#include "core/sampledcurves.h"

#include <algorithm>
#include <stdexcept>

#include <boost/math/interpolators/cardinal_cubic_b_spline.hpp>
#include <boost/math/interpolators/cubic_hermite.hpp>

namespace {

constexpr const char* kNegativeRowCount = "The number of output rows must not be negative.";
// The spline library's own refusal of fewer than two pairs.
constexpr const char* kTooFewPairs = "Must be at least two data points.";

// The first column of `samples`, row by row (the matrix need not be continuous).
std::vector<float> _columnValues(const cv::Mat_<float>& samples) {
  std::vector<float> values;
  if (samples.cols < 1) return values;
  values.reserve(samples.rows);
  for (int r = 0; r < samples.rows; ++r) values.push_back(samples(r, 0));
  return values;
}

// A B-spline with estimated end derivatives; the library refuses fewer than five samples
// before it reads any of them.
boost::math::interpolators::cardinal_cubic_b_spline<float> _bSpline(const std::vector<float>& values, float x0,
                                                                    float dx) {
  return boost::math::interpolators::cardinal_cubic_b_spline<float>(values.data(), values.size(), x0, dx);
}

}  // namespace

cv::Mat cubicInterpolated1D(cv::Mat_<float> samples, int n) {
  if (n < 0) throw std::domain_error(kNegativeRowCount);
  const std::vector<float> values = _columnValues(samples);
  // The knots sit at k / rows, so the last one is at (rows - 1) / rows, short of 1.
  const auto spline = _bSpline(values, 0.0f, 1.0f / static_cast<float>(values.size()));
  cv::Mat result(n, 1, CV_32F);
  for (int i = 0; i < n; ++i) {
    const float x = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
    result.at<float>(i, 0) = spline(x);
  }
  return result;
}

std::vector<cv::Point2d> sparseCurveFromSamples(cv::Mat_<float> samples, double x0, double dx) {
  const std::vector<float> values = _columnValues(samples);
  const auto spline = _bSpline(values, static_cast<float>(x0), static_cast<float>(dx));
  const double first = values.front();
  const double last = values.back();
  const double xEnd = x0 + dx * static_cast<double>(values.size() - 1);

  constexpr double thresholds[5] = {0.03, 0.15, 0.5, 0.85, 0.97};
  cv::Point2d kept[5] = {};
  for (double u = 0.0; u < 1.0; u += 0.01) {
    const double x = x0 + (xEnd - x0) * u;
    const double y = spline(static_cast<float>(x));
    const double progress = (y - first) / (last - first);
    for (int t = 0; t < 5; ++t)
      if (kept[t].x == 0.0 && progress >= thresholds[t]) kept[t] = {x, y};  // x still 0: not met yet
  }

  std::vector<cv::Point2d> result;
  result.reserve(7);
  result.emplace_back(x0, first);
  for (const cv::Point2d& p : kept) result.push_back(p);
  result.emplace_back(xEnd, last);
  return result;
}

cv::Mat lutFromSamples(std::vector<std::pair<double, double>> samples, int n) {
  if (n < 0) throw std::domain_error(kNegativeRowCount);
  // Refused here as the spline library would, before the end values are read below.
  if (samples.size() < 2) throw std::domain_error(kTooFewPairs);

  const size_t count = samples.size();
  std::vector<double> x(count), y(count), slopes(count, 0.0);
  for (size_t i = 0; i < count; ++i) {
    x[i] = samples[i].first;
    y[i] = samples[i].second;
  }
  for (size_t i = 1; i + 1 < count; ++i) slopes[i] = (y[i + 1] - y[i - 1]) / (x[i + 1] - x[i - 1]);
  const double xFirst = x.front(), xLast = x.back();

  // Checks that x is strictly increasing.
  boost::math::interpolators::cubic_hermite<std::vector<double>> spline(std::move(x), std::move(y),
                                                                       std::move(slopes));
  cv::Mat result(n, 1, CV_32F);
  for (int j = 0; j < n; ++j) {
    // j / n < 1, so the last row stops one step short of the last sample; the clamp keeps
    // rounding from stepping past it.
    const double at = std::min(xFirst + (xLast - xFirst) * j / n, xLast);
    result.at<float>(j, 0) = static_cast<float>(spline(at));
  }
  return result;
}
