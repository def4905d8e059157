#include "core/serializable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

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

// Paths and library messages are data: written as they are, never used as a format.
void _printLine(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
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

bool _writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// A name for the temporary file beside `base`, short enough for any file system and cut
// at a UTF-8 character boundary.
std::string _temporaryName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  std::size_t keep = std::min<std::size_t>(base.size(), 180);
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return "." + base.substr(0, keep) + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// Writes the bytes to a new file in the target's directory and renames it over the target,
// so the target is either the old file or the complete new one. A symbolic link is kept and
// the file it points to replaced. An existing file's permission bits are carried over.
bool _replaceFile(const std::string& pathText, const std::vector<std::uint8_t>& bytes) {
  fs::path target(pathText);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") return false;

  struct stat existing {};
  const bool hadFile = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = target.parent_path() / _temporaryName(base);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = (!hadFile || ::fchmod(fd, existing.st_mode & 0777) == 0) && _writeAll(fd, bytes.data(), bytes.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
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
  return _replaceFile(path, bytes);
}

}  // namespace halidor
