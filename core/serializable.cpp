#include "core/serializable.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/fileutil.h"
#include "core/jsonutil.h"

namespace halidor {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const kAttemptingLoadText = "Attempting to load serialized data from path";
const char* const kFileMissingText = "Error reading cbor from ";
const char* const kFileMissingTailText = ", the file does not exist.";
const char* const kBufferParseFailedText = "Error parsing cbor from buffer: ";
const char* const kFileParseFailedText = "Error parsing cbor from file ";
const char* const kApplyFailedText = "Error applying properties to ";
const char* const kVersionRefusedText = "Error: refusing data whose systemVersion is not a whole number in range: ";

// Paths and library messages are data: written as they are, never used as a format.
void _printLine(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
}

// A version number must be a whole number that int holds: a fraction, NaN or a value past
// the range would otherwise truncate or wrap into a version that looks valid.
bool _isWholeVersion(const json& version) {
  if (version.is_number_float()) {
    const double v = version.get<double>();
    if (std::trunc(v) != v) return false;  // NaN and fractions
  }
  return _numberFitsInteger<int>(version);
}

// A JSON number as text; floating values with %.17g, so that NaN and infinities read as such
// (the JSON writer prints them as null).
std::string _numberText(const json& number) {
  if (!number.is_number_float()) return number.dump();
  char text[32];
  snprintf(text, sizeof text, "%.17g", number.get<double>());
  return text;
}

// Everything a regular file holds; anything else at the path (a directory, a pipe, a
// device) yields no bytes, and an unreadable file yields what could be read.
std::vector<std::uint8_t> _readRegularFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return bytes;
  std::ifstream in(path, std::ios::binary);
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  return bytes;
}

}  // namespace

bool Serializable::isEmpty() const { return false; }

bool Serializable::operator==(const Serializable& other) const { return toJSON() == other.toJSON(); }

bool Serializable::operator!=(const Serializable& other) const { return !(*this == other); }

json Serializable::migrate(const json& envelope, int systemVersion) { return envelope; }

json Serializable::toJSON() const {
  return json{{"class", className()}, {"properties", getProperties()}, {"systemVersion", HALIDOR_VERSION}};
}

bool Serializable::setStateFromJSON(const json& envelope) {
  // A private copy: applyProperties may change the value `envelope` refers to.
  const json copy = envelope;
  return _applyEnvelope(copy);
}

bool Serializable::_applyEnvelope(const json& envelope) {
  std::string savedClassName;
  int savedSystemVersion = HALIDOR_VERSION;
  // Both checks come before anything is applied; a refused envelope changes nothing.
  safeCopyJSONValue(envelope, "class", savedClassName);
  if (!savedClassName.empty() && savedClassName != className()) return false;
  // A number that is no usable version refuses the envelope; a non-number (a string, null)
  // warns through the guarded copy and reads as the current version, as a missing one does.
  const auto version = envelope.is_object() ? envelope.find("systemVersion") : envelope.end();
  if (version != envelope.end() && version->is_number() && !_isWholeVersion(*version)) {
    _printLine(kVersionRefusedText + _numberText(*version));
    return false;
  }
  if (safeCopyJSONValue(envelope, "systemVersion", savedSystemVersion) && savedSystemVersion > HALIDOR_VERSION) {
    return false;
  }

  json migrated;
  const json* current = &envelope;
  if (savedSystemVersion <= 0) {
    migrated = migrate(envelope, savedSystemVersion);
    current = &migrated;
  }
  if (!current->is_object()) return false;
  const auto properties = current->find("properties");
  if (properties == current->end() || !properties->is_object()) return false;

  try {
    return applyProperties(*properties);
  } catch (const std::exception& e) {
    _printLine(kApplyFailedText + className() + ": " + e.what());
    return false;
  }
}

bool Serializable::load(const std::uint8_t* data, std::size_t length) {
  json document;
  try {
    document = decodeCBOR(data, length);
  } catch (const std::exception& e) {
    _printLine(kBufferParseFailedText + std::string(e.what()));
    return false;
  }
  return _applyEnvelope(document);
}

bool Serializable::load(const char* data, std::size_t length) {
  return load(reinterpret_cast<const std::uint8_t*>(data), length);
}

bool Serializable::load(const std::string& path) {
  _printLine(kAttemptingLoadText + path);
  fflush(stdout);

  std::error_code ec;
  if (fs::status(path, ec).type() == fs::file_type::not_found) {
    _printLine(kFileMissingText + path + kFileMissingTailText);
    return false;
  }
  json document;
  try {
    const std::vector<std::uint8_t> bytes = _readRegularFile(path);
    document = decodeCBOR(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    _printLine(kFileParseFailedText + path + ": " + e.what());
    return false;
  }
  return _applyEnvelope(document);
}

bool Serializable::save(const std::string& path) const {
  // Encoded in full before the file system is touched.
  const std::vector<std::uint8_t> bytes = json::to_cbor(toJSON());
  return writeFileReplacing(path, bytes.data(), bytes.size());
}

}  // namespace halidor
