// The JavaScript class "ProcessFileDirectory": one directory of images and process files, opened
// at construction and shared with every other object on the same path. Each method converts
// its arguments, calls the storage layer on the JavaScript thread and converts the result back;
// getImageTexture16F and exportImageFile only queue their work and answer through a callback,
// applyProcessFileProperties queues its work and answers nothing.
//
// Every file name from JavaScript must be a bare name inside the directory (no separator, not
// "." or ".."): the synchronous methods throw an Error for any other name, the two methods with
// a callback answer null or 0. Methods, constructor and destructor run on the JavaScript thread;
// `changed` is also set by whichever thread raises the directory's change signal.
#pragma once

#include <atomic>
#include <memory>

#include <napi.h>

#include "core/signal.h"
#include "storage/processfiledirectory.h"

namespace halidor::js {

/// A directory of images and process files, driven from JavaScript.
class HLDProcessFileDirectory : public Napi::ObjectWrap<HLDProcessFileDirectory> {
 public:
  /// Defines the class with its sixteen methods and sets exports.ProcessFileDirectory to it.
  static void Init(Napi::Env env, Napi::Object exports);

  /// new ProcessFileDirectory(path): opens (and creates when missing) the directory; its listing stays empty until
  /// reload.
  explicit HLDProcessFileDirectory(const Napi::CallbackInfo& info);

  // The slot holds the flag, not this object: a disconnect does not wait for a slot running
  // on another thread, so the slot may outlive the wrapper by a moment.
  /// Set whenever the directory raises its change signal; read and cleared by hasChanged.
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
  /// The directory of the path given at construction; empty when the constructor's argument check failed.
  std::shared_ptr<storage::ProcessFileDirectory> directory;
  /// The slot that sets `changed`; destroyed (disconnected) before `directory` is released.
  Signal<>::ScopedConnection changeConnection;

 private:
  Napi::Value reload(const Napi::CallbackInfo& info);
  Napi::Value hasChanged(const Napi::CallbackInfo& info);
  Napi::Value listFiles(const Napi::CallbackInfo& info);
  Napi::Value getProcessFile(const Napi::CallbackInfo& info);
  Napi::Value getProcessFileProperties(const Napi::CallbackInfo& info);
  Napi::Value setProcessFileProperties(const Napi::CallbackInfo& info);
  Napi::Value applyProcessFileProperties(const Napi::CallbackInfo& info);
  Napi::Value adjustProcessFileAdjustment(const Napi::CallbackInfo& info);
  Napi::Value getImageTexture16F(const Napi::CallbackInfo& info);
  Napi::Value exportImageFile(const Napi::CallbackInfo& info);
  Napi::Value makeProcessFileWithAutoSettings(const Napi::CallbackInfo& info);
  Napi::Value flipHorizontally(const Napi::CallbackInfo& info);
  Napi::Value rotateClockwise(const Napi::CallbackInfo& info);
  Napi::Value rotateCounterClockwise(const Napi::CallbackInfo& info);
  Napi::Value revertFiles(const Napi::CallbackInfo& info);
  Napi::Value applyAutoSettingsWithoutSaving(const Napi::CallbackInfo& info);

  // The process file of a bare name (a source image's first one, made when it has none);
  // throws std::invalid_argument for any other name.
  std::shared_ptr<storage::ProcessFile> resolve(const std::string& name) const;
  // Resolves the first argument, runs the ProcessFile orientation edit `edit` on it and saves it.
  Napi::Value editOrientation(const Napi::CallbackInfo& info, void (storage::ProcessFile::*edit)());
};

}  // namespace halidor::js
