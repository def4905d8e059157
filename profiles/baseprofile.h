// The common part of every profile: identity strings and a version, merged with the profile
// kind's own keys into one properties object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/serializable.h"

namespace halidor {

/// A named, versioned description of one element of the imaging chain. A value type: copies
/// are independent and nothing is locked; a profile shared between threads is only read.
class BaseProfile : public Serializable {
 public:
  /// Stable identifier, compared byte for byte and never parsed.
  std::string id;
  /// Display name.
  std::string name;
  /// Short display name.
  std::string shortName;
  /// Free text; may hold line breaks.
  std::string description;
  /// Profile version; 0 for every profile the engine builds.
  int version = 0;

  /// Empty strings, version 0.
  BaseProfile() = default;
  /// The four strings, version 0.
  BaseProfile(std::string id, std::string name, std::string shortName, std::string description);

  /// {"description", "id", "name", "shortName", "version"} updated with getProfileProperties().
  nlohmann::json getProperties() const override;
  /// Reads the five base keys (each guarded, results ignored), then applyProfileProperties().
  bool applyProperties(const nlohmann::json& properties) override;

  /// The kind's own keys.
  virtual nlohmann::json getProfileProperties() const = 0;
  /// Reads the kind's own keys; the result is that of applyProperties.
  virtual bool applyProfileProperties(const nlohmann::json& properties) = 0;
};

}  // namespace halidor
