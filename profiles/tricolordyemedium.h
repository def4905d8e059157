// The three-dye medium of a print or a negative: spectral density of the support and of each dye.
//
// Kept on purpose though nothing in the engine calls it yet: `densityCurveFromIncompleteCurve`. It
// is part of the library's interface, which callers to come rely on.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/curve.h"
#include "profiles/baseprofile.h"

namespace halidor::profiles {

/// Spectral densities (base 10) of a medium: its support and its cyan, magenta and yellow dyes.
class TriColorDyeMedium : public BaseProfile {
 public:
  /// Density of the support.
  Curve baseDensity;
  /// Density of each dye at unit amount: cyan, magenta, yellow.
  std::array<Curve, 3> channelMidDensities;

  /// Empty strings, version 0 and the built-in dyes (Gaussian bands, see the source).
  TriColorDyeMedium();

  /// "profiles.TriColorDyeMedium".
  std::string className() const override;
  /// Always false.
  bool isEmpty() const override;
  /// {"baseDensity": curve object, "channelMidDensities": [cyan, magenta, yellow]}.
  nlohmann::json getProfileProperties() const override;
  // Nothing else reads a medium from JSON; the keys are read back (guarded) so a stored medium
  // round-trips, but a bad key never fails the call.
  /// Reads "baseDensity" and "channelMidDensities" when present; always true.
  bool applyProfileProperties(const nlohmann::json& properties) override;
};

// Throws std::invalid_argument when `values` is empty.
/// Places `values` at 10 nm steps from `startNm` (truncated to the grid) and holds the first and
/// last values flat outward; values before 360 nm are dropped.
Curve densityCurveFromIncompleteCurve(int startNm, std::vector<double> values);

}  // namespace halidor::profiles
