// White points as chromaticities, correlated colour temperature and tint.
//
// The temperature conversion is Robertson's method on his table of isotemperature lines: xy is
// taken to the CIE 1960 UCS (u, v) and located between the two nearest lines. Temperatures are
// in kelvin; the tint is the distance from the black-body locus along the isotemperature line
// in units of 1/3000 uv, positive on the side opposite to the line's direction (1, t). Pure
// functions on values: any thread.
//
// Kept on purpose though nothing in the engine calls them yet: `getTempTint`, `getXyzWhitePoint`
// and `setFromXyzWhitePoint`. They are part of the library's interface, which callers to come rely
// on.
#pragma once

/// A CIE xy chromaticity.
struct dng_xy_coord {
  double x = 0.0;
  double y = 0.0;

  dng_xy_coord() = default;
  dng_xy_coord(double x_, double y_) : x(x_), y(y_) {}
};

/// One isotemperature line: reciprocal temperature in mired (1e6/K), the black-body point (u, v)
/// in the CIE 1960 UCS and the line's slope t = dv/du.
struct dng_isotemperature_line {
  double mired;
  double u;
  double v;
  double t;
};

/// Robertson's 31 isotemperature lines, by rising reciprocal temperature (0..100 mired in steps
/// of 10, then 125..600 in steps of 25).
extern const dng_isotemperature_line kTempTable[31];

/// A correlated colour temperature (kelvin) with a tint; a fresh one is zero.
class dng_temperature {
 public:
  dng_temperature() = default;
  dng_temperature(double temperature, double tint) : temperature_(temperature), tint_(tint) {}

  double Temperature() const { return temperature_; }
  double Tint() const { return tint_; }
  void SetTemperature(double temperature) { temperature_ = temperature; }
  void SetTint(double tint) { tint_ = tint; }

  /// Sets temperature and tint from a chromaticity. Results lie between 1e6/600 K (whites past
  /// the last line are not extrapolated) and 100000 K (whites beyond the 10 mired line).
  void Set_xy_coord(const dng_xy_coord& xy);
  /// The chromaticity of this temperature and tint; the temperature must be positive. Below
  /// 1e6/600 K the last segment of the table is extrapolated.
  dng_xy_coord Get_xy_coord() const;

 private:
  double temperature_ = 0.0;
  double tint_ = 0.0;
};

namespace halidor {

/// A white point as a CIE xy chromaticity; the equal-energy white (1/3, 1/3) by default.
struct ColorBalance {
  double x = 1.0 / 3.0;
  double y = 1.0 / 3.0;

  /// out[0] = temperature (K), out[1] = tint of this white.
  void getTempTint(double* out) const;
  /// Sets x and y from tempTint[0] (temperature, K, > 0) and tempTint[1] (tint).
  void setFromTempTint(const double* tempTint);
  /// Temperature of this white in kelvin.
  double getTemp() const;
  /// Tint of this white.
  double getTint() const;
  /// XYZ with Y = 1: (x/y, 1, (1-x-y)/y); (0, 0, 0) when y is 0.
  void getXyzWhitePoint(double* out) const;
  /// x = X/(X+Y+Z), y = Y/(X+Y+Z); both 0 when Y is 0.
  void setFromXyzWhitePoint(const double* xyz);
};

}  // namespace halidor
