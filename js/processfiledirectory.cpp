#include "js/processfiledirectory.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jsonutil.h"
#include "js/callbacks.h"
#include "js/convert.h"
#include "js/errors.h"
#include "js/messages.h"
#include "js/tasks.h"
#include "pipeline/imageprocessor.h"
#include "process/process.h"
#include "storage/filenames.h"

namespace halidor::js {

namespace {

// The cache of process files a directory keeps for JavaScript.
constexpr int kCacheSize = 64;
// The format whose exports are TIFF files; every other value gives JPEG.
constexpr int kTIFFFormat = 2;

// Every element of `value` (a JavaScript array) as a string, converted before anything is done
// with any of them; Node-API's own errors for a non-array or a non-string element.
std::vector<std::string> _names(const Napi::Value& value) {
  const Napi::Array array = value.As<Napi::Array>();
  const uint32_t length = array.Length();
  std::vector<std::string> names;
  names.reserve(length);
  for (uint32_t i = 0; i < length; ++i) names.push_back(array.Get(i).As<Napi::String>().Utf8Value());
  return names;
}

// Levels of arrays and objects in `value` (0 for a scalar); `value` is at most 256 deep.
std::size_t _nestingDepth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const nlohmann::json& element : value) deepest = std::max(deepest, _nestingDepth(element));
    ++deepest;
  }
  return deepest;
}

// Nested at most as deep as a process file's load accepts: deeper properties would be saved
// as a file that no load reads, and far deeper ones would overflow the writer's stack.
/// Strict JSON (no comments); the parser's error for anything else.
nlohmann::json _parseProperties(const std::string& text) {
  static_assert(storage::kMaxProcessorPropertiesDepth == 254, "msg::kPropertiesTooDeep names the limit");
  nlohmann::json properties = parseJSONText(text);
  if (_nestingDepth(properties) > storage::kMaxProcessorPropertiesDepth) {
    throw JSONNestingError(msg::kPropertiesTooDeep);
  }
  return properties;
}

// For the calls that answer through a callback: a refused name is printed and answered, not thrown.
bool _acceptedName(const std::string& name) {
  try {
    storage::checkBareFilename(name);
    return true;
  } catch (const std::invalid_argument& e) {
    std::printf("%s%s\n", msg::kRefusedName, e.what());
    return false;
  }
}

// A save that did not happen is an error of the call: the change would be lost with the cache.
void _save(storage::ProcessFile& processFile) {
  if (!processFile.save()) throw std::runtime_error(msg::kNotSaved + processFile.path.filename().string());
}

// The listing row of one process file; its times are read under its lock.
storage::ProcessFileDirectory::ProcessFileInfo _info(storage::ProcessFile& processFile) {
  storage::ProcessFileDirectory::ProcessFileInfo info;
  {
    std::shared_lock<std::shared_timed_mutex> lock(processFile.propertiesLock);
    info.createTime = processFile.createTime;
    info.modificationTime = processFile.editTime;
  }
  info.filename = processFile.getFilename();
  info.sourceFilename = processFile.getInputImageFilename(0);
  return info;
}

}  // namespace

void HLDProcessFileDirectory::Init(Napi::Env env, Napi::Object exports) {
  using D = HLDProcessFileDirectory;
  Napi::Function constructor =
      DefineClass(env, msg::kProcessFileDirectoryClass,
                  {
                      InstanceMethod("reload", &D::reload),
                      InstanceMethod("hasChanged", &D::hasChanged),
                      InstanceMethod("listFiles", &D::listFiles),
                      InstanceMethod("getProcessFile", &D::getProcessFile),
                      InstanceMethod("getProcessFileProperties", &D::getProcessFileProperties),
                      InstanceMethod("setProcessFileProperties", &D::setProcessFileProperties),
                      InstanceMethod("applyProcessFileProperties", &D::applyProcessFileProperties),
                      InstanceMethod("adjustProcessFileAdjustment", &D::adjustProcessFileAdjustment),
                      InstanceMethod("getImageTexture16F", &D::getImageTexture16F),
                      InstanceMethod("exportImageFile", &D::exportImageFile),
                      InstanceMethod("makeProcessFileWithAutoSettings", &D::makeProcessFileWithAutoSettings),
                      InstanceMethod("flipHorizontally", &D::flipHorizontally),
                      InstanceMethod("rotateClockwise", &D::rotateClockwise),
                      InstanceMethod("rotateCounterClockwise", &D::rotateCounterClockwise),
                      InstanceMethod("revertFiles", &D::revertFiles),
                      InstanceMethod("applyAutoSettingsWithoutSaving", &D::applyAutoSettingsWithoutSaving),
                  });
  // Kept for the life of the process: nothing ever releases it.
  new Napi::FunctionReference(Napi::Persistent(constructor));
  exports.Set(msg::kProcessFileDirectoryClass, constructor);
}

HLDProcessFileDirectory::HLDProcessFileDirectory(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<HLDProcessFileDirectory>(info) {
  guardNativeCall(info.Env(), [&] {
    const std::string path = stringArgument(info, 0, msg::kPathArgument);
    std::printf("%s%s\n", msg::kInitializingDirectory, path.c_str());
    directory = storage::ProcessFileDirectory::open(path, kCacheSize);
    changeConnection = directory->onChange.connect([flag = changed] { flag->store(true); });
  });
}

std::shared_ptr<storage::ProcessFile> HLDProcessFileDirectory::resolve(const std::string& name) const {
  storage::checkBareFilename(name);
  return directory->getProcessFile(name);
}

Napi::Value HLDProcessFileDirectory::reload(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    directory->load();
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::hasChanged(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), changed->exchange(false));
}

Napi::Value HLDProcessFileDirectory::listFiles(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const auto files = directory->getFiles();
    Napi::Array entries = Napi::Array::New(info.Env(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      entries.Set(static_cast<uint32_t>(i), ProcessFileInfoWrapper(info.Env(), files[i]));
    }
    return entries;
  });
}

Napi::Value HLDProcessFileDirectory::getProcessFile(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = stringArgument(info, 0, msg::kFilenameArgument);
    std::printf("%s%s\n", msg::kGettingProcessFile, name.c_str());
    return ProcessFileInfoWrapper(info.Env(), _info(*resolve(name)));
  });
}

Napi::Value HLDProcessFileDirectory::getProcessFileProperties(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = stringArgument(info, 0, msg::kFilenameArgument);
    std::printf("%s%s\n", msg::kGettingProperties, name.c_str());
    return Napi::String::New(info.Env(), resolve(name)->getProcessorProperties().dump());
  });
}

Napi::Value HLDProcessFileDirectory::setProcessFileProperties(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = stringArgument(info, 0, msg::kSetPropertiesArguments);
    const std::string text = stringArgument(info, 1, msg::kSetPropertiesArguments);
    auto processFile = resolve(name);
    const nlohmann::json properties = _parseProperties(text);
    processFile->setProcessorProperties(properties);
    _save(*processFile);
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::applyProcessFileProperties(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    nlohmann::json properties = _parseProperties(info[1].As<Napi::String>().Utf8Value());
    std::vector<std::string> names = _names(info[0]);
    const bool autoSettings = info.Length() >= 3 && info[2].As<Napi::Boolean>().Value();
    // Every name is checked before the first task is queued.
    for (const auto& name : names) storage::checkBareFilename(name);
    for (auto& name : names) queuePropertyTask(std::move(name), directory, properties, autoSettings);
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::adjustProcessFileAdjustment(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const int32_t paradigm = info[1].As<Napi::Number>().Int32Value();
    const double steps = info[2].As<Napi::Number>().DoubleValue();
    const std::vector<std::string> names = _names(info[0]);
    for (const auto& name : names) storage::checkBareFilename(name);
    for (const auto& name : names) {
      std::printf("%s%s\n", msg::kEditing, name.c_str());
      auto processFile = resolve(name);
      processFile->edit([&](std::shared_ptr<ImageProcessor> processor) {
        // The stream's default notation: six significant digits.
        std::printf("%s%d%s%g\n", msg::kFieldAdjustment, paradigm, msg::kBy, steps);
        std::unique_lock<std::shared_timed_mutex> lock(processor->processLock);
        processor->process->adjustField(static_cast<ProcessAdjustmentFieldParadigm>(paradigm), steps);
      });
      _save(*processFile);
    }
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::getImageTexture16F(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = info[0].As<Napi::String>().Utf8Value();
    const bool halfSize = info[1].As<Napi::Boolean>().Value();
    auto responder = makeResponder<Image>(info.Env(), info.This(), info[2], msg::kTextureResourceName);
    queueOrDismiss(*responder, [&] {
      if (!_acceptedName(name)) {
        responder->send(nullptr);
        return;
      }
      // The name is the image file's own: it is not resolved to a process file.
      queueTextureTask(directory->fsDirectory->fullPath(name), halfSize, responder);
    });
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::exportImageFile(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = info[0].As<Napi::String>().Utf8Value();
    const std::string outputDirectory = info[1].As<Napi::String>().Utf8Value();
    const int32_t format = info[2].As<Napi::Number>().Int32Value();
    const int32_t bitDepth = info[3].As<Napi::Number>().Int32Value();
    auto responder = makeResponder<double>(info.Env(), info.This(), info[4], msg::kCallbackResourceName);
    queueOrDismiss(*responder, [&] {
      if (!_acceptedName(name)) {
        responder->send(std::make_unique<double>(0));
        return;
      }
      ExportJob job;
      job.processFile = directory->getProcessFile(name);
      job.source = job.processFile->getInputImageFilename(0);
      job.bitDepth = bitDepth;
      const char* extension = format == kTIFFFormat ? ".tiff" : ".jpg";
      std::printf("%s%d\n", msg::kOutputFormatCheck, format);
      // The stored source name is untrusted: the output is named after its last component
      // only, and the source is read only from inside the directory. An output folder holding
      // a NUL is refused: the file system would write where the text is cut.
      try {
        storage::checkPathText(outputDirectory);
        job.outputPath =
            (std::filesystem::path(outputDirectory) / (storage::exportFilename(job.source) + extension)).string();
        job.sourcePath = directory->fsDirectory->fullPath(job.source);
      } catch (const std::invalid_argument& e) {
        std::printf("%s%s\n", msg::kRefusedName, e.what());
        responder->send(std::make_unique<double>(0));
        return;
      }
      std::printf("%s%s%s%s\n", msg::kInputPathIs, job.source.c_str(), msg::kOutputPathIs,
                  storage::quotedPath(job.outputPath).c_str());
      queueExportTask(std::move(job), responder);
    });
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::makeProcessFileWithAutoSettings(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = stringArgument(info, 0, msg::kMakeWithAutoSettingsArguments);
    const std::string processClass = stringArgument(info, 1, msg::kMakeWithAutoSettingsArguments);
    storage::checkBareFilename(name);
    directory->makeProcessFileWithAutoSettings(name, processClass, nullptr);
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::editOrientation(const Napi::CallbackInfo& info,
                                                     void (storage::ProcessFile::*edit)()) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    auto processFile = resolve(info[0].As<Napi::String>().Utf8Value());
    ((*processFile).*edit)();
    _save(*processFile);
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::flipHorizontally(const Napi::CallbackInfo& info) {
  return editOrientation(info, &storage::ProcessFile::flipHorizontally);
}

Napi::Value HLDProcessFileDirectory::rotateClockwise(const Napi::CallbackInfo& info) {
  return editOrientation(info, &storage::ProcessFile::rotateClockwise);
}

Napi::Value HLDProcessFileDirectory::rotateCounterClockwise(const Napi::CallbackInfo& info) {
  return editOrientation(info, &storage::ProcessFile::rotateCounterClockwise);
}

Napi::Value HLDProcessFileDirectory::revertFiles(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const Napi::Array names = info[0].As<Napi::Array>();
    // Element by element: the names before a bad one stay reverted.
    for (uint32_t i = 0; i < names.Length(); ++i) {
      const std::string name = names.Get(i).As<Napi::String>().Utf8Value();
      storage::checkBareFilename(name);
      directory->revert(name);
    }
    return info.Env().Undefined();
  });
}

Napi::Value HLDProcessFileDirectory::applyAutoSettingsWithoutSaving(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string name = info[0].As<Napi::String>().Utf8Value();
    const std::string text = info[1].As<Napi::String>().Utf8Value();
    // Read and checked, but automatic settings are applied either way.
    if (info.Length() > 2) static_cast<void>(info[2].As<Napi::Boolean>().Value());
    auto processFile = resolve(name);
    processFile->applyProcessorProperties(_parseProperties(text), true);
    return Napi::String::New(info.Env(), processFile->getProcessorProperties().dump());
  });
}

}  // namespace halidor::js
