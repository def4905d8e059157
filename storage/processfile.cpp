#include "storage/processfile.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/fileutil.h"
#include "core/jsonutil.h"
#include "process/processfactory.h"
#include "storage/clock.h"
#include "storage/filenames.h"
#include "storage/identifiers.h"
#include "storage/messages.h"

namespace halidor::storage {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The class the processor properties name for their process ("process" then "class"), as the
// processor reads it; empty when they name none.
std::string _processClassName(const json& processorProperties) {
  const auto envelope = processorProperties.find("process");
  if (envelope == processorProperties.end() || !envelope->is_object()) return {};
  const auto name = envelope->find("class");
  return name != envelope->end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

ProcessFile::ProcessFile(const std::string& path) : path(path) {
  printLine(storagemsg::kLoadingProcessFile + path);
  createTime = nowMilliseconds();
  editTime = createTime;
  uuid = halidor::uuid(16);
}

ProcessFile::ProcessFile(const char* data, std::size_t length) { Serializable::load(data, length); }

std::string ProcessFile::className() const { return "ProcessFile"; }

json ProcessFile::getProperties() const {
  json properties;
  {
    std::shared_lock<std::shared_timed_mutex> lock(propertiesLock);
    properties = json{{"createTime", createTime},
                      {"editTime", editTime},
                      {"processorProperties", processorProperties},
                      {"uuid", uuid}};
  }
  std::lock_guard<std::mutex> lock(inputsLock);
  properties["inputs"] = inputs;
  return properties;
}

bool ProcessFile::applyProperties(const json& properties) {
  {
    std::unique_lock<std::shared_timed_mutex> lock(propertiesLock);
    safeCopyJSONValue(properties, "uuid", uuid);
    safeCopyJSONValue(properties, "createTime", createTime);
    safeCopyJSONValue(properties, "editTime", editTime);
    if (const auto stored = properties.find("processorProperties");
        stored != properties.end() && stored->is_object()) {
      processorProperties = *stored;
      // A process of a later version converts as the digital process here, and a save would
      // store that one's settings over the file's own: the file is kept on disk as it is.
      const std::string processClass = _processClassName(processorProperties);
      if (!processClass.empty() && !isProcessClassName(processClass)) {
        printLine(storagemsg::kUnknownProcessKept + quotedPath(path.string()) + storagemsg::kUnknownProcessKeptTail +
                  processClass);
        keepContent_ = true;
      }
    }
  }
  std::lock_guard<std::mutex> lock(inputsLock);
  if (safeCopyJSONValue(properties, "inputs", inputs)) {
    // Decoded copies belong to the inputs they were made from.
    inputThumbnails.clear();
  } else if (properties.contains("inputs")) {
    // A list that cannot be read is kept on disk: a save would write the file without it.
    keepContent_ = true;
  }
  return true;
}

bool ProcessFile::load() {
  keepContent_ = false;
  const bool loaded = Serializable::load(path.string());
  if (loaded) {
    keepDamagedFile_ = keepContent_.load();
    return true;
  }
  // Anything at the path that did not load (or whose status is unknown) is kept from saves.
  std::error_code error;
  keepDamagedFile_ = fs::symlink_status(path, error).type() != fs::file_type::not_found;
  return false;
}

bool ProcessFile::save() {
  if (keepDamagedFile_) {
    printLine(storagemsg::kSaveRefused + quotedPath(path.string()) + storagemsg::kSaveRefusedTail);
    return false;
  }
  return _write(path.string());
}

bool ProcessFile::saveToPath(const std::string& target) {
  std::error_code error;
  if (keepDamagedFile_ && fs::equivalent(target, path, error)) {
    printLine(storagemsg::kSaveRefused + quotedPath(target) + storagemsg::kSaveRefusedTail);
    return false;
  }
  return _write(target);
}

bool ProcessFile::saveAs(const std::string& target) { return saveToPath(target); }

bool ProcessFile::_write(const std::string& target) {
  // Saves of one object run one at a time, so the last snapshot taken is the one left on
  // disk; the snapshot takes the object's locks itself.
  std::lock_guard<std::mutex> lock(saveMutex_);
  const std::vector<std::uint8_t> bytes = json::to_cbor(toJSON());
  std::string error;
  if (!writeFileReplacing(target, bytes.data(), bytes.size(), &error)) {
    printLine(storagemsg::kSaveFailed + quotedPath(target) + storagemsg::kReasonSeparator + error);
    return false;
  }
  return true;
}

json ProcessFile::getProcessorProperties() const {
  std::shared_lock<std::shared_timed_mutex> lock(propertiesLock);
  return processorProperties;
}

void ProcessFile::setProcessorProperties(const json& properties) {
  std::unique_lock<std::shared_timed_mutex> lock(propertiesLock);
  processorProperties = properties;
  editTime = nowMilliseconds();
  const std::string line = storagemsg::kEmittingOnChange + quotedPath(path.string()) + storagemsg::kEmittingFilename +
                           getFilename() + storagemsg::kEmittingEditTime + std::to_string(editTime);
  printLine(line);
  onChange(this);
}

std::string ProcessFile::getFilename() const {
  const std::string name = path.filename().string();
  printLine(storagemsg::kGettingFilename + quotedPath(path.string()) + storagemsg::kGettingFilenameSeparator +
             quotedPath(name));
  return name;
}

fs::path ProcessFile::siblingPath(const std::string& name) const { return pathInDirectory(path.parent_path(), name); }

bool ProcessFile::remove(bool removeInput) {
  if (removeInput) {
    std::string source;
    {
      std::lock_guard<std::mutex> lock(inputsLock);
      if (!inputs.empty()) source = inputs[0].filename;
    }
    if (!source.empty()) {
      try {
        fs::remove(siblingPath(source));
      } catch (const std::invalid_argument& e) {
        printLine(storagemsg::kRemoveInputFailed + std::string(e.what()));  // a name that is no sibling
      } catch (const std::exception&) {
        printLine(storagemsg::kRemoveInputFailed + quotedPath((path.parent_path() / source).string()));
      }
    }
  }
  const bool removed = fs::remove(path);
  if (removed) keepDamagedFile_ = false;  // nothing left to keep: a save writes the file anew
  return removed;
}

}  // namespace halidor::storage
