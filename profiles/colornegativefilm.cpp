/*
 * Derives a film's three dye curves from two measured densities and reads and writes the film's
 * properties as JSON. The estimate subtracts the base from the mid-scale density, finds a peak in
 * each dye's window, and slides a typical dye curve until its own peak lies there. The constructor
 * and applyProfileProperties run this estimate; assigning a public field directly does not, so
 * dyeDensities then stays as it was. Property loading works on copies, and a refused set leaves
 * the film as it was.
 */
#include "profiles/colornegativefilm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "core/jsonutil.h"
#include "profiles/spectral_tables.h"

namespace halidor::profiles {
namespace {

const char* const kRefusedPropertiesText = "WARNING, refusing color negative film properties: ";
const char* const kNonFiniteDensityText = "a density is not a finite number";

// Added to every raw professional dye sample before normalising.
constexpr double kProfessionalDyeOffset = 0.03;

// Dye-peak search windows (start nm, width nm) of cyan, magenta and yellow.
constexpr double kPeakWindows[3][2] = {{680.0, 50.0}, {540.0, 30.0}, {440.0, 30.0}};

DyeSpline _spline(const double* values, size_t count, double step) {
  // Quiet NaN end derivatives: the library estimates them from the end samples.
  const double estimate = std::numeric_limits<double>::quiet_NaN();
  return DyeSpline(values, count, SPLINE_START, step, estimate, estimate);
}

// The spline is pinned to SPLINE_START, so this relies on the curve's first sample lying at 360
// nm.
DyeSpline _curveSpline(const Curve& curve) {
  return _spline(curve.data(), Curve::sampleCount, static_cast<double>(Curve::wavelengthInterval));
}

bool _allFinite(const Curve& curve) {
  return std::all_of(curve.begin(), curve.end(), [](double v) { return std::isfinite(v); });
}

// Reasons are data (a library's message may quote values): printed, never used as a format.
bool _refuse(const std::string& reason) {
  printf("%s%s\n", kRefusedPropertiesText, reason.c_str());
  return false;
}

// The peak must be above zero, since every sample is divided by it; a sample at half the peak
// becomes 0.5.
Curve _normalisedToPeak(Curve curve) {
  const double peak = curve.max();
  for (double& v : curve) v /= peak;
  return curve;
}

}  // namespace

// ---- Enumerations ----------------------------------------------------------------------------

void to_json(nlohmann::json& j, const ColorNegativeFilmBalance& balance) {
  j = balance == ColorNegativeFilmBalance::tungsten ? "tungsten" : "daylight";
}

void from_json(const nlohmann::json& j, ColorNegativeFilmBalance& balance) {
  // Comparing the JSON value itself is simply false for a number or null, whereas extracting a
  // string first would throw.
  if (j == "daylight") {
    balance = ColorNegativeFilmBalance::daylight;
  } else if (j == "tungsten") {
    balance = ColorNegativeFilmBalance::tungsten;
  } else {
    // Assigned explicitly, so an unknown name overwrites the earlier balance instead of leaving it
    // in place.
    balance = ColorNegativeFilmBalance::daylight;
  }
}

void to_json(nlohmann::json& j, const ColorNegativeFilmGrade& grade) {
  j = grade == ColorNegativeFilmGrade::pro ? "pro" : "consumer";
}

void from_json(const nlohmann::json& j, ColorNegativeFilmGrade& grade) {
  if (j == "consumer") {
    grade = ColorNegativeFilmGrade::consumer;
  } else if (j == "pro") {
    grade = ColorNegativeFilmGrade::pro;
  } else {
    grade = ColorNegativeFilmGrade::consumer;
  }
}

// ---- Splines ---------------------------------------------------------------------------------

int findPeak(const DyeSpline& spline, double start, double width) {
  double best = start;
  double bestValue = spline(start);
  for (double x = start + 1.0; x < start + width; x += 1.0) {
    const double value = spline(x);
    // The strict comparison means a curve that is flat over the window returns start itself.
    if (value > bestValue) {
      best = x;
      bestValue = value;
    }
  }
  // The cast loses nothing as long as start is a whole number, as it is for every entry of
  // kPeakWindows.
  return static_cast<int>(best);
}

std::vector<double> shiftSpline(const DyeSpline& spline, double shift) {
  std::vector<double> values(FINE_SPLINE_POINTS);
  for (int i = 0; i < FINE_SPLINE_POINTS; ++i) {
    // The clamp holds the end value where the shifted position leaves the range. With shift 10, i
    // = 0 asks for 350 nm and reads 360, so the first eleven values are equal; with shift -5, i =
    // 430 asks for 795 and reads 790.
    values[i] = spline(std::clamp(SPLINE_START + i * FINE_SPLINE_STEP - shift, SPLINE_START, SPLINE_END));
  }
  return values;
}

// ---- Film ------------------------------------------------------------------------------------

ColorNegativeFilm::ColorNegativeFilm(std::string id, std::string name, std::string shortName, std::string description,
                                     int iso, ColorNegativeFilmBalance colorBalance, ColorNegativeFilmGrade grade,
                                     Curve baseDensity, Curve midScaleNeutralDensity)
    : BaseProfile(std::move(id), std::move(name), std::move(shortName), std::move(description)),
      baseDensity(baseDensity),
      midScaleNeutralDensity(midScaleNeutralDensity),
      colorBalance(colorBalance),
      iso(iso),
      grade(grade) {
  // Has to follow the initialisers, because the estimate reads grade and both density curves. An
  // exception from the spline library passes on to the caller here.
  dyeDensities = estimateDyeDensities();
}

std::string ColorNegativeFilm::className() const { return "profiles.ColorNegativeFilm"; }

nlohmann::json ColorNegativeFilm::getProfileProperties() const {
  return nlohmann::json{{"baseDensity", baseDensity},
                        {"colorBalance", colorBalance},
                        {"grade", grade},
                        {"iso", iso},
                        {"midScaleNeutralDensity", midScaleNeutralDensity}};
}

bool ColorNegativeFilm::applyProperties(const nlohmann::json& properties) {
  // The identity fields are read before the film's own ones: work on a copy, so that a
  // refused film keeps its identity as well.
  ColorNegativeFilm candidate = *this;
  // The qualified name avoids endless recursion into this override. The base version then calls
  // the virtual applyProfileProperties on the candidate, so the film's own keys are read there
  // too.
  if (!candidate.BaseProfile::applyProperties(properties)) return false;
  *this = std::move(candidate);
  return true;
}

bool ColorNegativeFilm::applyProfileProperties(const nlohmann::json& properties) {
  // Read into a copy and estimated there: the film changes only once the dyes could be made.
  ColorNegativeFilm candidate = *this;
  // Keys that are absent keep the current values, so a partial set merges with the film; changing
  // only the grade still leads to a new dye estimate.
  safeCopyJSONValue(properties, "baseDensity", candidate.baseDensity);
  safeCopyJSONValue(properties, "midScaleNeutralDensity", candidate.midScaleNeutralDensity);
  safeCopyJSONValue(properties, "colorBalance", candidate.colorBalance);
  safeCopyJSONValue(properties, "iso", candidate.iso);
  safeCopyJSONValue(properties, "grade", candidate.grade);
  // The splines refuse NaN; an infinity (or a difference that overflows) would become one.
  if (!_allFinite(candidate.baseDensity) || !_allFinite(candidate.midScaleNeutralDensity) ||
      !_allFinite(candidate.midScaleNeutralDensity - candidate.baseDensity)) {
    return _refuse(kNonFiniteDensityText);
  }
  try {
    // Called on the candidate, so that the estimate uses the grade and densities just read and not
    // the film's old ones.
    candidate.dyeDensities = candidate.estimateDyeDensities();
  } catch (const std::exception& e) {
    return _refuse(e.what());
  }
  *this = std::move(candidate);
  return true;
}

std::array<Curve, 3> ColorNegativeFilm::estimateDyeDensities() const {
  // The grade picks only the starting shapes. The film's own densities move them along the
  // wavelength axis but never scale their height.
  const std::array<Curve, 3> typical = grade == ColorNegativeFilmGrade::pro ? typicalProfessionalFilmDyeDensities()
                                                                             : typicalConsumerFilmDyeDensities();
  // The density the dyes add at mid-scale; only the positions of its peaks are used.
  const DyeSpline difference = _curveSpline(midScaleNeutralDensity - baseDensity);
  std::array<Curve, 3> result;
  for (int dye = 0; dye < 3; ++dye) {
    const DyeSpline typicalSpline = _curveSpline(typical[dye]);
    const double start = kPeakWindows[dye][0];
    const double width = kPeakWindows[dye][1];
    // Both peaks are sought in the same window, so the shift is at most 49 nm either way for cyan
    // and 29 nm for the other two. A film peak at 695 and a typical one at 690 give 5, and
    // shiftSpline then reads the typical value of 690 at 695.
    const int shift = findPeak(difference, start, width) - findPeak(typicalSpline, start, width);
    const std::vector<double> fine = shiftSpline(typicalSpline, shift);
    // A second spline over the 1 nm values lets the shifted dye be read back at the wavelengths of
    // Curve's own samples.
    const DyeSpline fineSpline = _spline(fine.data(), fine.size(), FINE_SPLINE_STEP);
    for (size_t t = 0; t < Curve::sampleCount; ++t) result[dye][t] = fineSpline(Curve::wavelength(static_cast<int>(t)));
  }
  return result;
}

std::array<Curve, 3> ColorNegativeFilm::typicalProfessionalFilmDyeDensities() {
  std::array<Curve, 3> dyes;
  for (int dye = 0; dye < 3; ++dye) {
    for (size_t i = 0; i < Curve::sampleCount; ++i) {
      // The offset raises low samples more than the peak once normalised: with a raw peak of 0.57
      // the sum is 0.60, so a raw 0 ends at 0.03 / 0.60 = 0.05.
      dyes[dye][i] = typicalProfessionalFilmDyeDensityTable[dye][i] + kProfessionalDyeOffset;
    }
    dyes[dye] = _normalisedToPeak(dyes[dye]);
  }
  return dyes;
}

std::array<Curve, 3> ColorNegativeFilm::typicalConsumerFilmDyeDensities() {
  std::array<Curve, 3> dyes;
  for (int dye = 0; dye < 3; ++dye) {
    // This table is indexed sample first and dye second, the reverse of the professional one.
    for (size_t i = 0; i < Curve::sampleCount; ++i) dyes[dye][i] = typicalConsumerFilmDyeDensityTable[i][dye];
    dyes[dye] = _normalisedToPeak(dyes[dye]);
  }
  return dyes;
}

}  // namespace halidor::profiles
