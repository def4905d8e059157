// The records of a process file as JSON values, the as-shot migration of older formats and
// the recognition of process files by name.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/color.h"
#include "core/jsonutil.h"
#include "storage/filenames.h"
#include "storage/messages.h"
#include "storage/processfile.h"

namespace halidor {

// Drops only the last extension, and only when it is .icloud: "a.CR2.icloud" becomes "a.CR2",
// while "a.CR2" comes back as it is. A leading dot stays, and a bare ".icloud" has no extension
// for std::filesystem, so it is unchanged too.
std::filesystem::path iCloudCorrectedFilename(const std::filesystem::path& path) {
  if (path.extension() != ".icloud") return path;
  std::filesystem::path corrected = path;
  corrected.replace_extension();
  return corrected;
}

}  // namespace halidor

namespace halidor::storage {
namespace {

using nlohmann::json;

// Strings from files need not be UTF-8 (camera names), so invalid bytes are replaced.
void _printJSONLine(const char* prefix, const json& value) {
  std::string line = prefix;
  line += value.dump(-1, ' ', false, json::error_handler_t::replace);
  printLine(line);
}

// The migration is decided on the stored form, before the format is read.
bool _needsAsShotMigration(const json& format) {
  if (!format.is_object()) return false;
  const auto records = format.find("colorSpaceRecords");
  if (records == format.end() || !records->is_array() || records->empty()) return false;
  // The first record decides for the whole format. If it already has asShotIlluminant, or has no
  // illuminant to take it from, nothing is migrated.
  const json& first = records->front();
  return first.is_object() && first.contains("illuminant") && !first.contains("asShotIlluminant");
}

void _migrateAsShot(ImageFormat& format) {
  for (ColorSpaceData& record : format.colorSpaceRecords) {
    // Must come first, since the RAW branch overwrites illuminant and the old value would be lost.
    // RAW records then get D65 as illuminant and D50 as adapted white point; otherwise illuminant
    // stays and serves as the adapted white point too.
    record.asShotIlluminant = record.illuminant;
    if (format.colorSpace == RAW) {
      record.illuminant = {ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
      record.adaptedWhitePointXY = {ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]};
    } else {
      record.adaptedWhitePointXY = record.illuminant;
    }
  }
}

// One byte of an old array-form "data": a number that truncates to 0 ... 255.
std::uint8_t _byteValue(const json& element) {
  // A number such as 300 fails both integer range tests, is no float and so reaches the throw, as
  // do -1 and a string. An unsigned value beyond int64 turns negative in the signed read and is
  // refused there.
  if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) return element.get<std::uint8_t>();
  if (element.is_number_integer() && element.get<std::int64_t>() >= 0 && element.get<std::int64_t>() <= 255) {
    return static_cast<std::uint8_t>(element.get<std::int64_t>());
  }
  if (element.is_number_float() && _floatFitsInteger<std::uint8_t>(element.get<double>())) {
    return static_cast<std::uint8_t>(element.get<double>());
  }
  throw std::runtime_error(storagemsg::kThumbnailDataNotByte);
}

}  // namespace

void to_json(json& j, const ProcessFileThumbnail& thumbnail) {
  // The bytes become a JSON binary value, which survives in binary encodings such as CBOR. A text
  // dump would turn it into an object with "bytes", and from_json below takes only a binary value
  // or an array as data.
  j = json{{"data", json::binary(thumbnail.data)},
           {"height", thumbnail.height},
           {"mimeType", thumbnail.mimeType},
           {"systemVersion", thumbnail.systemVersion},
           {"width", thumbnail.width}};
}

void from_json(const json& j, ProcessFileThumbnail& thumbnail) {
  ProcessFileThumbnail read;
  if (j.is_object()) {
    safeCopyJSONValue(j, "systemVersion", read.systemVersion);
    safeCopyJSONValue(j, "width", read.width);
    safeCopyJSONValue(j, "height", read.height);
    safeCopyJSONValue(j, "mimeType", read.mimeType);
    const auto data = j.find("data");
    if (data != j.end() && data->is_binary()) {
      read.data = data->get_binary();
    } else if (data != j.end() && data->is_array()) {
      try {
        read.data.reserve(data->size());
        for (const json& element : *data) read.data.push_back(_byteValue(element));
      } catch (const std::exception& e) {
        // One bad element discards the bytes read before it: [12, 300] gives no data, not a single
        // byte. The size, type and version read above are kept.
        read.data.clear();
        std::string line = storagemsg::kThumbnailDataError;
        line += e.what();
        printLine(line);
      }
    }
  }
  thumbnail = std::move(read);
}

void to_json(json& j, const ProcessFileInput& input) {
  j = json{{"captured", input.captured}, {"contentHash", input.contentHash}, {"created", input.created},
           {"filename", input.filename}, {"format", input.format},           {"thumbnail", input.thumbnail}};
}

void from_json(const json& j, ProcessFileInput& input) {
  if (!j.is_object()) throw json::type_error::create(302, storagemsg::kInputNotAnObject, &j);
  const auto format = j.find("format");
  // A missing or null format is let through, while a string, number or array is an error. The
  // thumbnail is treated more mildly: anything but an object reads as a default one.
  if (format != j.end() && !format->is_object() && !format->is_null()) {
    throw json::type_error::create(302, storagemsg::kInputFormatNotAnObject, &j);
  }

  ProcessFileInput read;
  bool migrate = false;
  if (format != j.end()) {
    _printJSONLine(storagemsg::kLoadingJSON, *format);
    migrate = _needsAsShotMigration(*format);
  }
  safeCopyJSONValue(j, "format", read.format);
  // Needs the records already read into read.format, and comes before the second print so that the
  // log shows the migrated values.
  if (migrate) _migrateAsShot(read.format);
  if (format != j.end()) _printJSONLine(storagemsg::kUpgradedFormat, read.format.toJSON());

  safeCopyJSONValue(j, "captured", read.captured);
  safeCopyJSONValue(j, "created", read.created);
  safeCopyJSONValue(j, "filename", read.filename);
  safeCopyJSONValue(j, "contentHash", read.contentHash);
  if (const auto thumbnail = j.find("thumbnail"); thumbnail != j.end()) read.thumbnail = thumbnail->get<ProcessFileThumbnail>();
  // Assigned only at the end, so an exception on the way leaves the caller's input as it was.
  input = std::move(read);
}

bool ProcessFile::isProcessFile(const std::string& name) {
  // Judges the name alone, without touching the disk. A name with .icloud behind the process file
  // extension counts as well; the comparison is case-sensitive.
  return iCloudCorrectedFilename(std::filesystem::path(name)).extension() == kProcessFileExtension;
}

}  // namespace halidor::storage
