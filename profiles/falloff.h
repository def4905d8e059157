// The light falloff (vignetting) of a copy setup: a small map of relative brightness.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "profiles/baseprofile.h"

namespace halidor::profiles {

/// A light-falloff profile. A value: copies share the map's pixels by reference count.
class Falloff : public BaseProfile {
 public:
  /// Relative brightness of the flat field, CV_32F, one channel; empty until made.
  cv::Mat brightnessMap;
  /// The correction is to be applied; false until made.
  bool enabled = false;

  /// "profiles.Falloff".
  std::string className() const override;
  /// True when the map is empty.
  bool isEmpty() const override;
  /// {"brightnessMap": matrix object, "enabled": boolean}.
  nlohmann::json getProfileProperties() const override;
  /// Prints the properties, reads "brightnessMap" and, only when that worked, "enabled"; true
  /// when both were read.
  bool applyProfileProperties(const nlohmann::json& properties) override;
};

}  // namespace halidor::profiles
