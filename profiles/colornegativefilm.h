// A colour-negative film described by what can be measured on a processed strip: the spectral
// density of its base and of a mid-grey exposure. Its three dye curves are derived by sliding a
// typical set of dye curves along the wavelength axis onto the film's own dye peaks.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <boost/math/interpolators/cardinal_cubic_b_spline.hpp>
#include <nlohmann/json.hpp>

#include "core/curve.h"
#include "profiles/baseprofile.h"

namespace halidor::profiles {

/// Light the film is balanced for; JSON "daylight" / "tungsten".
enum class ColorNegativeFilmBalance : int { daylight = 0, tungsten = 1 };
/// Kind of stock, selects the typical dye set; JSON "consumer" / "pro".
enum class ColorNegativeFilmGrade : int { consumer = 0, pro = 1 };

/// Writes the value's name; a value outside the enumeration writes "daylight".
void to_json(nlohmann::json& j, const ColorNegativeFilmBalance& balance);
/// "tungsten" reads as tungsten; anything else (other names, non-strings) as daylight.
void from_json(const nlohmann::json& j, ColorNegativeFilmBalance& balance);
/// Writes the value's name; a value outside the enumeration writes "consumer".
void to_json(nlohmann::json& j, const ColorNegativeFilmGrade& grade);
/// "pro" reads as pro; anything else (other names, non-strings) as consumer.
void from_json(const nlohmann::json& j, ColorNegativeFilmGrade& grade);

/// First wavelength of every spline of the dye estimate, nm.
inline constexpr double SPLINE_START = 360.0;
/// Last wavelength a shifted spline is read at, nm.
inline constexpr double SPLINE_END = 790.0;
/// Samples of the fine resampling, one per nm from 360 to 790 nm.
inline constexpr int FINE_SPLINE_POINTS = 431;
/// Spacing of the fine resampling, nm.
inline constexpr double FINE_SPLINE_STEP = 1.0;

/// Cardinal cubic B-spline over evenly spaced samples, left end at SPLINE_START.
using DyeSpline = boost::math::interpolators::cardinal_cubic_b_spline<double>;

/// Position of the largest spline value on x = start, start + 1, ... while x < start + width;
/// the shortest wavelength wins among equal values.
int findPeak(const DyeSpline& spline, double start, double width);
/// FINE_SPLINE_POINTS values: value i = spline(clamp(360 + i - shift, 360, 790)); a positive
/// shift moves the curve toward longer wavelengths.
std::vector<double> shiftSpline(const DyeSpline& spline, double shift);

/// A colour-negative film profile.
class ColorNegativeFilm : public BaseProfile {
 public:
  /// Densities of the cyan, magenta and yellow dye (peak about 1); derived, never stored.
  std::array<Curve, 3> dyeDensities;
  /// Density of the unexposed, processed film.
  Curve baseDensity;
  /// Density of a mid-grey exposure, base included.
  Curve midScaleNeutralDensity;
  /// Daylight or tungsten balanced.
  ColorNegativeFilmBalance colorBalance = ColorNegativeFilmBalance::daylight;
  /// Film speed.
  int iso = 100;
  /// Consumer or professional stock.
  ColorNegativeFilmGrade grade = ColorNegativeFilmGrade::consumer;

  /// Empty strings, version 0, all curves zero (no estimate is made), daylight, ISO 100, consumer.
  ColorNegativeFilm() = default;
  /// The given fields, version 0, then dyeDensities = estimateDyeDensities().
  ColorNegativeFilm(std::string id, std::string name, std::string shortName, std::string description, int iso,
                    ColorNegativeFilmBalance colorBalance, ColorNegativeFilmGrade grade, Curve baseDensity,
                    Curve midScaleNeutralDensity);

  /// "profiles.ColorNegativeFilm".
  std::string className() const override;
  /// {"baseDensity", "colorBalance", "grade", "iso", "midScaleNeutralDensity"}; no dye curves.
  nlohmann::json getProfileProperties() const override;
  /// Reads base and film keys into a copy, which replaces this film only when applyProfileProperties succeeds.
  bool applyProperties(const nlohmann::json& properties) override;
  // A missing or mistyped key keeps its field (with the guarded copy's warning). A density curve
  // with a non-finite sample refuses the whole set: a warning line, false, nothing changed.
  /// Reads the five keys (each guarded) and re-estimates the dyes; false (film unchanged) when no estimate can be made.
  bool applyProfileProperties(const nlohmann::json& properties) override;

  /// The typical dyes of the film's grade, each shifted so that its peak sits where the peak
  /// of midScaleNeutralDensity - baseDensity is, in the cyan (680-729 nm), magenta (540-569 nm)
  /// and yellow (440-469 nm) windows. Changes nothing.
  std::array<Curve, 3> estimateDyeDensities() const;

  /// Professional dyes (cyan, magenta, yellow): the raw tables plus 0.03, each divided by its peak.
  static std::array<Curve, 3> typicalProfessionalFilmDyeDensities();
  /// Consumer dyes (cyan, magenta, yellow): the columns of the raw table, each divided by its peak.
  static std::array<Curve, 3> typicalConsumerFilmDyeDensities();
};

}  // namespace halidor::profiles
