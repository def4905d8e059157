// JSON helpers shared by every serialisable class of the engine: the guarded field copy,
// decoders for outside data (CBOR files and buffers, JSON text from JavaScript) that refuse
// deep nesting, and the JSON forms of the OpenCV values the engine stores.
//
// Kept on purpose though nothing in the engine calls them yet: the `cv::Rect2d` conversions. They
// are part of the library's interface, which callers to come rely on.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace halidor {

/// Deepest nesting of arrays and objects accepted from outside data (files, JavaScript).
inline constexpr std::size_t kMaxJSONNestingDepth = 256;

/// Thrown by the decoders below when data nests deeper than kMaxJSONNestingDepth.
class JSONNestingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws nlohmann::json::exception for malformed data, JSONNestingError past the limit.
/// Decodes exactly one CBOR item (no trailing bytes, tags refused), nesting at most 256 deep.
nlohmann::json decodeCBOR(const std::uint8_t* data, std::size_t length);

// Throws nlohmann::json::exception for malformed text, JSONNestingError past the limit.
/// Parses one JSON text (only whitespace after it), nesting at most 256 deep.
nlohmann::json parseJSONText(const std::string& text);

// Converting any other value to T is undefined behaviour.
/// True when a floating JSON number truncates to a value that integer type T holds.
template <typename T>
bool _floatFitsInteger(double value) {
  if (std::isnan(value)) return false;
  const double truncated = std::trunc(value);
  const double lowest = static_cast<double>(std::numeric_limits<T>::min());
  const double pastHighest = std::ldexp(1.0, std::numeric_limits<T>::digits);  // max + 1, exact
  return truncated >= lowest && truncated < pastHighest;
}

/// The reason given when a JSON number does not fit the integer it is read into.
inline constexpr const char* kNumberOutOfRangeText = "number out of range of the target type";

// Booleans and other non-numbers answer true: their conversion decides about them.
/// True when JSON number `j` (a fraction truncated toward zero) is a value that integer type T holds.
template <typename T>
bool _numberFitsInteger(const nlohmann::json& j) {
  if (j.is_number_float()) return _floatFitsInteger<T>(j.template get<double>());
  if (j.is_number_unsigned()) return std::in_range<T>(j.template get<std::uint64_t>());
  if (j.is_number_integer()) return std::in_range<T>(j.template get<std::int64_t>());
  return true;
}

// Throws the JSON library's type_error 302 for anything but a number (booleans included) and
// its out_of_range 406 for a number outside T's range (NaN included).
/// JSON number `j` as integer type T, a fraction truncated toward zero.
template <typename T>
T _numberToInteger(const nlohmann::json& j) {
  if (!j.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(), &j);
  }
  if (!_numberFitsInteger<T>(j)) throw nlohmann::json::out_of_range::create(406, kNumberOutOfRangeText, &j);
  return j.is_number_float() ? static_cast<T>(j.template get<double>()) : j.template get<T>();
}

// A missing key (or a source that is no object) returns false silently; a value of the
// wrong form prints "WARNING, failed to load field <key>: <reason>" and returns false.
// In both cases the target keeps its value. The conversion builds a fresh T, so a partly
// valid value never leaks into the target. A number outside the range of an integer target
// (or NaN) counts as a value of the wrong form, so it can never wrap into a valid-looking one.
/// Reads `source[key]` into `target` through the JSON library's conversion for T.
template <typename T>
bool safeCopyJSONValue(const nlohmann::json& source, const std::string& key, T& target) {
  if (!source.is_object()) return false;
  auto it = source.find(key);
  if (it == source.end()) return false;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!_numberFitsInteger<T>(*it)) {
      printf("WARNING, failed to load field %s: %s\n", key.c_str(), kNumberOutOfRangeText);
      return false;
    }
  }
  try {
    T value = it->template get<T>();
    target = std::move(value);
    return true;
  } catch (const nlohmann::json::exception& e) {
    printf("WARNING, failed to load field %s: %s\n", key.c_str(), e.what());
    return false;
  }
}

/// A system-clock time in whole milliseconds since 1970-01-01 UTC, the form in which times are stored.
using TimePointMs = std::chrono::sys_time<std::chrono::milliseconds>;

}  // namespace halidor

// The JSON form of TimePointMs: an integer count of milliseconds. Reading takes any number (a
// fraction truncated toward zero) within the 64-bit count and refuses booleans, through the
// JSON library's exceptions, so that safeCopyJSONValue warns and keeps the target.
template <>
struct nlohmann::adl_serializer<halidor::TimePointMs> {
  /// Writes the count of milliseconds since 1970 as a JSON integer.
  static void to_json(nlohmann::json& j, const halidor::TimePointMs& time) { j = time.time_since_epoch().count(); }
  /// Reads a count of milliseconds since 1970.
  static void from_json(const nlohmann::json& j, halidor::TimePointMs& time) {
    time = halidor::TimePointMs(std::chrono::milliseconds(halidor::_numberToInteger<std::int64_t>(j)));
  }
};

// Found by the JSON library through argument-dependent lookup, so they live with the types.
namespace cv {

// Throws std::invalid_argument for a non-empty matrix of more than two dimensions.
/// Writes {"cols", "data" (element bytes, little-endian, as numbers 0-255), "rows", "type"}.
void to_json(nlohmann::json& j, const Mat& mat);
// A malformed object prints "Unable to load mat from JSON: ..." and leaves `mat` as it was.
/// Rebuilds a matrix from its JSON object, into storage of its own.
void from_json(const nlohmann::json& j, Mat& mat);

/// Writes [[m00, m01, m02], [m10, m11, m12], [m20, m21, m22]].
void to_json(nlohmann::json& j, const Matx33d& m);
/// Reads the three rows; throws the JSON library's exception (target unchanged) on a bad shape.
void from_json(const nlohmann::json& j, Matx33d& m);

/// Writes {"x", "y"} as floating numbers.
void to_json(nlohmann::json& j, const Point2d& p);
/// Reads {"x", "y"}; throws the JSON library's exception (target unchanged) on a bad member.
void from_json(const nlohmann::json& j, Point2d& p);

/// Writes {"height", "width"} as floating numbers.
void to_json(nlohmann::json& j, const Size2d& s);
/// Reads {"width", "height"}; throws the JSON library's exception (target unchanged).
void from_json(const nlohmann::json& j, Size2d& s);

/// Writes {"height", "width", "x", "y"} as floating numbers.
void to_json(nlohmann::json& j, const Rect2d& r);
/// Reads {"x", "y", "width", "height"}; throws the JSON library's exception (target unchanged).
void from_json(const nlohmann::json& j, Rect2d& r);

}  // namespace cv
