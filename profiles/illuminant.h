// The light source behind the film: a relative spectral power distribution.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/curve.h"
#include "profiles/baseprofile.h"

namespace halidor::profiles {

/// A light source; its curve is relative spectral power on the 44-sample grid.
class Illuminant : public BaseProfile {
 public:
  /// Relative spectral power; peak 1 when made by the full constructor, as read when loaded.
  Curve spectralDistribution;

  /// Empty strings, version 0, all-zero curve (isEmpty() is true).
  Illuminant() = default;
  // Throws std::range_error "Invalid spectral distribution: empty or negative!" when no sample
  // is above 0.
  /// Stores the curve divided by its largest sample, so that the stored peak is exactly 1.
  Illuminant(std::string id, std::string name, std::string shortName, std::string description,
             const Curve& spectralDistribution);

  /// "profiles.Illuminant".
  std::string className() const override;
  /// True when the curve's min() and max() are both exactly 0.
  bool isEmpty() const override;
  /// {"spectralDistribution": curve object}.
  nlohmann::json getProfileProperties() const override;
  /// Reads "spectralDistribution" as it is (no normalisation); false when missing or unreadable.
  bool applyProfileProperties(const nlohmann::json& properties) override;
};

}  // namespace halidor::profiles
