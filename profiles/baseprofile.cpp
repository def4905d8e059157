#include "profiles/baseprofile.h"

#include <utility>

#include "core/jsonutil.h"

namespace halidor {

BaseProfile::BaseProfile(std::string id, std::string name, std::string shortName, std::string description)
    : id(std::move(id)), name(std::move(name)), shortName(std::move(shortName)), description(std::move(description)) {}

nlohmann::json BaseProfile::getProperties() const {
  nlohmann::json properties = {
      {"id", id}, {"name", name}, {"shortName", shortName}, {"description", description}, {"version", version}};
  // A kind's key replaces a base key of the same name (no kind uses one).
  properties.update(getProfileProperties());
  return properties;
}

bool BaseProfile::applyProperties(const nlohmann::json& properties) {
  // A bad identity field warns and keeps its value; it never decides the result.
  safeCopyJSONValue(properties, "id", id);
  safeCopyJSONValue(properties, "name", name);
  safeCopyJSONValue(properties, "shortName", shortName);
  safeCopyJSONValue(properties, "description", description);
  safeCopyJSONValue(properties, "version", version);
  return applyProfileProperties(properties);
}

}  // namespace halidor
