// JSON helpers shared by every serialisable class of the engine.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace halidor {

/// Reads `source[key]` into `target` through the JSON library's conversion for T.
/// A missing key (or a source that is no object) returns false silently; a value of the
/// wrong form prints "WARNING, failed to load field <key>: <reason>" and returns false.
/// In both cases the target keeps its value. The conversion builds a fresh T, so a
/// partly valid value never leaks into the target.
template <typename T>
bool safeCopyJSONValue(const nlohmann::json& source, const std::string& key, T& target) {
  if (!source.is_object()) return false;
  auto it = source.find(key);
  if (it == source.end()) return false;
  try {
    T value = it->template get<T>();
    target = std::move(value);
    return true;
  } catch (const nlohmann::json::exception& e) {
    printf("WARNING, failed to load field %s: %s\n", key.c_str(), e.what());
    return false;
  }
}

}  // namespace halidor
