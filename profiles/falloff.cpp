#include "profiles/falloff.h"

#include <iostream>

#include "core/jsonutil.h"

namespace halidor::profiles {
namespace {
const char* const kApplyingPropertiesText = "Applying falloff properties in profile";
}  // namespace

std::string Falloff::className() const { return "profiles.Falloff"; }

bool Falloff::isEmpty() const { return brightnessMap.empty(); }

nlohmann::json Falloff::getProfileProperties() const {
  return nlohmann::json{{"brightnessMap", brightnessMap}, {"enabled", enabled}};
}

bool Falloff::applyProfileProperties(const nlohmann::json& properties) {
  // The JSON text comes from a file or from JavaScript: written as data, with invalid UTF-8
  // replaced so that printing never throws.
  std::cout << kApplyingPropertiesText << properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  if (!safeCopyJSONValue(properties, "brightnessMap", brightnessMap)) return false;
  return safeCopyJSONValue(properties, "enabled", enabled);
}

}  // namespace halidor::profiles
