// The camera or scanner that photographed the film: relative channel sensitivities.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/curve.h"
#include "profiles/baseprofile.h"

namespace halidor::profiles {

/// A sensor; its curves are the relative sensitivities of the red, green and blue channels.
class Sensor : public BaseProfile {
 public:
  /// Channel sensitivities in the order red, green, blue; empty for the default sensor.
  std::vector<Curve> spectralSensitivities;

  /// Empty strings, version 0, no curves (isEmpty() is true).
  Sensor() = default;
  // When no channel sum is above 0 the curves are kept as given and a warning is printed,
  // rather than divided by zero. An empty vector stays empty, silently.
  /// Stores the curves divided by the largest channel sum, so that channel sums exactly 1.
  Sensor(std::string id, std::string name, std::string shortName, std::string description,
         std::vector<Curve> spectralSensitivities);

  /// "profiles.Sensor".
  std::string className() const override;
  /// True when there are no curves.
  bool isEmpty() const override;
  /// {"spectralSensitivities": [curve objects in vector order]}.
  nlohmann::json getProfileProperties() const override;
  /// Replaces the curves with the array read (no normalisation); false when missing or no array.
  bool applyProfileProperties(const nlohmann::json& properties) override;
};

}  // namespace halidor::profiles
