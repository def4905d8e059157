// The JavaScript class "ThumbnailCache" (class name "ThumbnailCacheConstructor"): rendered JPEG
// thumbnails of images and process files, kept in an SQLite database that the engine fills on
// demand. Each object owns its own cache with its own worker thread, also for one database
// path. Methods run on the JavaScript thread; answers arrive through a callback.
#pragma once

#include <memory>

#include <napi.h>

#include "storage/thumbnailcache.h"

namespace halidor::js {

/// Thumbnails from one database, driven from JavaScript.
class HLDThumbnailCache : public Napi::ObjectWrap<HLDThumbnailCache> {
 public:
  /// Defines the class with setRootPath and getThumbnail and sets exports.ThumbnailCache to it.
  static void Init(Napi::Env env, Napi::Object exports);

  /// new ThumbnailCache(databasePath): starts the cache's thread, whose first task opens (or creates) the database.
  explicit HLDThumbnailCache(const Napi::CallbackInfo& info);

  /// The cache; empty when the constructor's argument check failed. Its thread stops when the last owner lets go.
  std::shared_ptr<storage::ThumbnailCache> cache;

 private:
  // setRootPath(path): the prefix removed from image paths to form their keys.
  Napi::Value setRootPath(const Napi::CallbackInfo& info);
  // getThumbnail(path, longSide, callback): the callback gets a Buffer with the stored JPEG
  // whose long side is nearest to longSide (made on a miss), or an empty Buffer.
  Napi::Value getThumbnail(const Napi::CallbackInfo& info);
};

}  // namespace halidor::js
