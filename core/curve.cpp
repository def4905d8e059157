/*
 * Holds a spectrum as a fixed number of samples at evenly spaced wavelengths and does arithmetic
 * on it. The operators work sample by sample into a new curve and leave both operands unchanged,
 * while the summaries (sum, peak, centroid and the like) rescan the samples on each call, so
 * nothing cached can go stale. JSON loading replaces the samples only once the points array has
 * passed its checks. The free functions at the end are plain four-point interpolators that never
 * touch a curve.
 */
#include "core/curve.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/jsonutil.h"

namespace halidor {

namespace {

// The fixed texts of this file.
constexpr const char* kIncorrectPointCount = "Incorrect number of points";
constexpr const char* kMissingPointsWarning =
    "Warning: Unable to load curve points array, since it is missing or not the correct size.";

}  // namespace

Curve::Curve() { samples_.fill(0.0); }

Curve::Curve(double v) { samples_.fill(v); }

Curve::Curve(const std::vector<double>& points) {
  // The exact size check must come before the copy, which has no bound of its own and would
  // overrun the fixed array.
  if (points.size() != sampleCount) throw std::runtime_error(kIncorrectPointCount);
  std::copy(points.begin(), points.end(), samples_.begin());
}

std::vector<double> Curve::toVector() const { return std::vector<double>(begin(), end()); }

double Curve::sum() const {
  double total = 0.0;
  for (double s : samples_) total += s;
  return total;
}

double Curve::average() const { return sum() / static_cast<double>(sampleCount); }

double Curve::min() const {
  // Also the result when no sample lies below it, as when all are NaN.
  double m = DBL_MAX;
  for (double s : samples_)
    if (s < m) m = s;  // a NaN never compares below
  return m;
}

double Curve::max() const {
  double m = -DBL_MAX;
  for (double s : samples_)
    if (s > m) m = s;
  return m;
}

int Curve::peak() const {
  double m = -DBL_MAX;
  int index = -1;  // no winner: wavelength(-1) = 350 nm
  for (size_t i = 0; i < sampleCount; ++i) {
    // The strict comparison lets the first of several equal maxima win and skips NaN samples.
    if (samples_[i] > m) {
      m = samples_[i];
      index = static_cast<int>(i);
    }
  }
  return wavelength(index);
}

int Curve::centroid() const {
  double weighted = 0.0;
  for (size_t i = 0; i < sampleCount; ++i) weighted += wavelength(static_cast<int>(i)) * samples_[i];
  // The weighted sum is truncated to an integer before the division, and the quotient toward zero.
  double quotient = std::trunc(std::trunc(weighted) / sum());
  // A zero (or non-finite) sum has no centroid; an int conversion of it would be undefined.
  if (!(quotient >= static_cast<double>(std::numeric_limits<int>::min()) &&
        quotient <= static_cast<double>(std::numeric_limits<int>::max())))
    return 0;
  // NaN fails both comparisons above and so has already returned 0; whatever arrives here fits an
  // int.
  return static_cast<int>(quotient);
}

double Curve::getY(double t) const {
  // Clamping does not remove a NaN, and converting one to an index would be undefined.
  if (std::isnan(t)) return std::numeric_limits<double>::quiet_NaN();
  t = std::clamp(t, 0.0, 1.0);
  const double p = static_cast<double>(sampleCount - 1) * t;
  const double frac = std::fmod(p, 1.0);
  // A position on a sample needs no blending; t = 1 lands here with the last index. Otherwise p =
  // 7.25 gives sample 7 plus a quarter of the step to sample 8.
  if (frac <= DBL_MIN) return samples_[static_cast<size_t>(p)];
  const size_t lower = static_cast<size_t>(std::floor(p));
  const size_t upper = std::min(static_cast<size_t>(std::ceil(p)), sampleCount - 1);
  return samples_[lower] + (samples_[upper] - samples_[lower]) * frac;
}

Curve Curve::operator*(double v) const {
  Curve r;
  for (size_t i = 0; i < sampleCount; ++i) r.samples_[i] = samples_[i] * v;
  return r;
}

Curve Curve::operator+(double v) const {
  Curve r;
  for (size_t i = 0; i < sampleCount; ++i) r.samples_[i] = samples_[i] + v;
  return r;
}

Curve Curve::operator+(const Curve& other) const {
  Curve r;
  for (size_t i = 0; i < sampleCount; ++i) r.samples_[i] = samples_[i] + other.samples_[i];
  return r;
}

Curve Curve::operator-(const Curve& other) const {
  Curve r;
  for (size_t i = 0; i < sampleCount; ++i) r.samples_[i] = samples_[i] - other.samples_[i];
  return r;
}

Curve Curve::operator*(const Curve& other) const {
  Curve r;
  for (size_t i = 0; i < sampleCount; ++i) r.samples_[i] = samples_[i] * other.samples_[i];
  return r;
}

Curve Curve::operator/(const Curve& other) const {
  Curve r;
  // A zero divisor, negative zero included, yields 0 instead of an infinity or NaN; a NaN divisor
  // still passes through.
  for (size_t i = 0; i < sampleCount; ++i)
    r.samples_[i] = other.samples_[i] == 0.0 ? 0.0 : samples_[i] / other.samples_[i];
  return r;
}

Curve Curve::intersection(const Curve& other) const {
  Curve r;
  for (size_t i = 0; i < sampleCount; ++i) {
    const double a = samples_[i], b = other.samples_[i];
    // The smaller value wins, and a NaN on one side gives way to the other side's number: if b is
    // NaN, b < a is false and a is kept.
    r.samples_[i] = (std::isnan(a) || b < a) ? b : a;
  }
  return r;
}

bool Curve::operator==(const Curve& other) const {
  // Equality is bitwise: 0.0 and -0.0 differ, while NaNs with the same bits match.
  return std::memcmp(samples_.data(), other.samples_.data(), sizeof(samples_)) == 0;
}

bool Curve::operator!=(const Curve& other) const { return !(*this == other); }

double Curve::interpolate(double y0, double y1, double y2, double y3, double mu) { return y1 + (y2 - y1) * mu; }

void to_json(nlohmann::json& j, const Curve& curve) {
  j = nlohmann::json{{"interval", Curve::wavelengthInterval},
                     {"points", curve.toVector()},
                     {"start", Curve::startWavelength}};
}

// On either warning path the curve keeps its previous samples. Only the points are read back;
// start and interval are not compared with the built-in ones.
void from_json(const nlohmann::json& j, Curve& curve) {
  if (!j.is_object()) {
    puts(kMissingPointsWarning);
    return;
  }
  auto it = j.find("points");
  if (it == j.end() || !it->is_array() || it->size() != Curve::sampleCount) {
    puts(kMissingPointsWarning);
    return;
  }
  // A points array holding a non-number leaves the scratch values at zero, and so the curve.
  std::vector<double> points(Curve::sampleCount, 0.0);
  safeCopyJSONValue(j, "points", points);
  std::copy(points.begin(), points.end(), curve.begin());
}

// Passes through y1 at mu = 0 and y2 at mu = 1, with end slopes y2 - y0 and y3 - y1.
double CubicInterpolate(double y0, double y1, double y2, double y3, double mu) {
  const double mu2 = mu * mu;
  const double a0 = y3 - y2 - y0 + y1;
  const double a1 = y0 - y1 - a0;
  const double a2 = y2 - y0;
  const double a3 = y1;
  return a0 * mu * mu2 + a1 * mu2 + a2 * mu + a3;
}

// Catmull-Rom form, with half the end slopes of CubicInterpolate, so evenly spaced values stay on
// a line: 0, 1, 2, 3 at mu = 0.5 gives 1.5.
double CubicInterpolate2(double y0, double y1, double y2, double y3, double mu) {
  const double mu2 = mu * mu;
  const double a0 = -0.5 * y0 + 1.5 * y1 - 1.5 * y2 + 0.5 * y3;
  const double a1 = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
  const double a2 = -0.5 * y0 + 0.5 * y2;
  const double a3 = y1;
  return a0 * mu * mu2 + a1 * mu2 + a2 * mu + a3;
}

double HermiteInterpolate(double y0, double y1, double y2, double y3, double mu, double tension, double bias) {
  const double mu2 = mu * mu;
  const double mu3 = mu2 * mu;
  // Each tangent mixes the differences on both sides of its point. Zero tension and bias give the
  // slopes of CubicInterpolate2, tension 1 flattens both tangents, and bias 1 uses only the
  // earlier difference.
  double m0 = (y1 - y0) * (1 + bias) * (1 - tension) / 2;
  m0 += (y2 - y1) * (1 - bias) * (1 - tension) / 2;
  double m1 = (y2 - y1) * (1 + bias) * (1 - tension) / 2;
  m1 += (y3 - y2) * (1 - bias) * (1 - tension) / 2;
  const double a0 = 2 * mu3 - 3 * mu2 + 1;
  const double a1 = mu3 - 2 * mu2 + mu;
  const double a2 = mu3 - mu2;
  const double a3 = -2 * mu3 + 3 * mu2;
  return a0 * y1 + a1 * m0 + a2 * m1 + a3 * y2;
}

}  // namespace halidor
