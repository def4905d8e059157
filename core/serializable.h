// The stored form shared by every persistent class: the class envelope
// {"class", "properties", "systemVersion"}, read back with checks of the class name and the
// format version, and kept on disk as CBOR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace halidor {

/// Version of the envelope format this library writes; envelopes above it are refused.
inline constexpr int HALIDOR_VERSION = 1;

/// Base of every object stored or exchanged as JSON. No locks: callers that share an
/// object between threads serialise applyProperties, load and save themselves.
class Serializable {
 public:
  virtual ~Serializable() = default;

  /// Stable class name written as "class".
  virtual std::string className() const = 0;
  /// False in the base; profiles that can be empty override it.
  virtual bool isEmpty() const;
  /// True when both objects' toJSON() envelopes are equal JSON values.
  virtual bool operator==(const Serializable& other) const;
  /// Negation of operator==.
  virtual bool operator!=(const Serializable& other) const;
  /// Brings an envelope of an older version (0 or below) up to date; the base returns it unchanged.
  virtual nlohmann::json migrate(const nlohmann::json& envelope, int systemVersion);
  /// The object's own fields as a JSON object.
  virtual nlohmann::json getProperties() const = 0;
  /// Reads the fields back (each through safeCopyJSONValue); true on success.
  virtual bool applyProperties(const nlohmann::json& properties) = 0;

  /// The envelope {"class": className(), "properties": getProperties(), "systemVersion": 1}.
  nlohmann::json toJSON() const;
  // Refused (false, nothing changed): another "class", a "systemVersion" above 1, or one that is a
  // number but no whole number within int (1.5, NaN, 2^31, 1e300; with a printed line).
  /// Checks an envelope's class and version, migrates older ones and applies its properties.
  bool setStateFromJSON(const nlohmann::json& envelope);
  /// Decodes one CBOR item from memory and applies it; false (with a printed line) on bad data.
  bool load(const std::uint8_t* data, std::size_t length);
  /// Same as above for a char buffer.
  bool load(const char* data, std::size_t length);
  /// Reads a CBOR file and applies it; prints what it attempts and why it fails.
  bool load(const std::string& path);
  // Writes a temporary file beside the target and renames it over it, so on false the
  // previous file is untouched (writeFileReplacing: a read-only target is refused, a symbolic
  // link is written through). Prints nothing; exceptions of getProperties pass through.
  /// Replaces the file at `path` with toJSON() encoded as CBOR.
  bool save(const std::string& path) const;

 protected:
  Serializable() = default;
  Serializable(const Serializable&) = default;
  Serializable(Serializable&&) = default;
  Serializable& operator=(const Serializable&) = default;
  Serializable& operator=(Serializable&&) = default;

 private:
  bool _applyEnvelope(const nlohmann::json& envelope);
};

}  // namespace halidor
