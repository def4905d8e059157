// The engine's spectrum: one value per wavelength on a fixed 10 nm grid from 360 nm to 790 nm.
//
// Kept on purpose though nothing in the engine calls them yet: `getY`, `average`, `peak`,
// `centroid`, `intersection`, the comparisons, `Curve::interpolate` and the three interpolation
// helpers. They are part of the library's interface, which callers to come rely on.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

namespace halidor {

/// A spectral curve of 44 samples; sample i belongs to the wavelength 360 + 10 i nm.
class Curve {
 public:
  /// Number of samples, first wavelength and spacing in nm.
  static constexpr size_t sampleCount = 44;
  static constexpr int startWavelength = 360;
  static constexpr int wavelengthInterval = 10;

  /// All samples 0.
  Curve();
  /// All samples `v`.
  Curve(double v);
  /// Exactly 44 values in wavelength order; any other size throws std::runtime_error
  /// "Incorrect number of points".
  Curve(const std::vector<double>& points);

  /// Sample `i` (0 … 43); not range-checked.
  double& operator[](size_t i) { return samples_[i]; }
  const double& operator[](size_t i) const { return samples_[i]; }
  /// The 44 samples in wavelength order.
  double* data() { return samples_.data(); }
  const double* data() const { return samples_.data(); }
  double* begin() { return samples_.data(); }
  double* end() { return samples_.data() + sampleCount; }
  const double* begin() const { return samples_.data(); }
  const double* end() const { return samples_.data() + sampleCount; }
  /// The samples as a vector of 44 values.
  std::vector<double> toVector() const;
  /// Wavelength in nm of sample `i`.
  static constexpr int wavelength(int i) { return startWavelength + wavelengthInterval * i; }

  /// The samples added in index order.
  double sum() const;
  /// sum() / 44.
  double average() const;
  /// Smallest sample, NaN skipped; DBL_MAX when no sample is below it.
  double min() const;
  /// Largest sample, NaN skipped; -DBL_MAX when no sample is above it.
  double max() const;
  /// Wavelength in nm of the first largest sample; 350 when no sample exceeds -DBL_MAX.
  int peak() const;
  /// Sample-weighted mean wavelength in nm, truncated; 0 when it is undefined (zero sum).
  int centroid() const;
  /// Linear interpolation at the normalised position t (0 is 360 nm, 1 is 790 nm);
  /// t is clamped to [0, 1], a NaN t gives NaN.
  double getY(double t) const;

  /// Element-wise arithmetic; the operands are not changed.
  Curve operator*(double v) const;
  Curve operator+(double v) const;
  Curve operator+(const Curve& other) const;
  Curve operator-(const Curve& other) const;
  Curve operator*(const Curve& other) const;
  /// Division sample by sample; a zero divisor sample gives 0.
  Curve operator/(const Curve& other) const;
  /// The smaller sample at each wavelength; a NaN loses to a number.
  Curve intersection(const Curve& other) const;

  /// Bitwise comparison of the 44 samples (0 and -0 differ, equal NaNs are equal).
  bool operator==(const Curve& other) const;
  bool operator!=(const Curve& other) const;

  /// Linear interpolation between y1 and y2 at mu in [0, 1]; y0 and y3 are not used.
  static double interpolate(double y0, double y1, double y2, double y3, double mu);

 private:
  std::array<double, sampleCount> samples_;
};

static_assert(sizeof(Curve) == Curve::sampleCount * sizeof(double), "a Curve is its 44 samples and nothing else");

/// Writes {"interval": 10, "points": [44 numbers], "start": 360}, replacing the value.
void to_json(nlohmann::json& j, const Curve& curve);
/// Reads "points" only. Without a 44-element "points" array prints a warning and leaves the
/// curve unchanged; an array holding a non-number prints the field warning and zeroes the curve.
void from_json(const nlohmann::json& j, Curve& curve);

/// Cubic through four consecutive samples, evaluated at mu in [0, 1] between y1 and y2.
double CubicInterpolate(double y0, double y1, double y2, double y3, double mu);
/// Catmull-Rom spline through four consecutive samples at mu in [0, 1] between y1 and y2.
double CubicInterpolate2(double y0, double y1, double y2, double y3, double mu);
/// Hermite interpolation at mu in [0, 1] between y1 and y2; tension 0 and bias 0 give Catmull-Rom.
double HermiteInterpolate(double y0, double y1, double y2, double y3, double mu, double tension, double bias);

}  // namespace halidor
