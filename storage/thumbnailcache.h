// The thumbnail database: finished JPEG thumbnails of images in an SQLite file, four sizes
// per path (long sides 1024, 512, 256 and 128, or the preview's own size when it is
// smaller), stamped with the source's modification time in ms since the Unix epoch (a
// process file's editTime). A request gets the stored size nearest to the one asked for
// while the stamp still matches; otherwise the set is rebuilt from a fresh preview first.
//
// The file: table output_thumbnails (id, path, modified, width, height, the generated
// shortside_length and longside_length, mimetype "image/jpeg", thumbnail) with three
// indexes, PRAGMA user_version 4. A file of a lower version is emptied and rebuilt; a higher
// one is used as it is. Rows are keyed by the path with the root path removed from its
// front; nothing else is normalised.
//
// Threads: every statement, stamp, preview (a process file's waits for the render thread)
// and callback runs on the cache's own worker, which polls its lock-free queue and sleeps
// 16 ms when it is empty. The owner's thread constructs and destroys the cache, sets the
// root and queues requests. Every request is answered exactly once, on the worker, with an
// empty vector when there is no thumbnail; a failure of any kind (an unreadable source, a
// locked, missing or damaged database) never ends the worker. A damaged SQLite database is
// reset to an empty one, with a warning; a file that is no SQLite database is left as it is.
// Requests still queued when the worker stops (stopWorker, or the destructor) are dropped
// without being answered. The cache must not be destroyed on its own worker (a callback must
// not hold its last reference).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <concurrentqueue/concurrentqueue.h>

#include "core/image.h"

namespace halidor::storage {

/// JPEG thumbnails of images in an SQLite file, made and served on a worker thread of its own.
class ThumbnailCache {
 public:
  /// The answer to a request: JPEG file bytes, empty when there is no thumbnail.
  using DataCallback = std::function<void(std::vector<std::uint8_t>)>;

  /// The database version this code creates and expects in PRAGMA user_version.
  static constexpr int schemaVersion = 4;
  /// Long side of the largest stored size, in pixels.
  static constexpr int maxLongSide = 1024;
  /// Sizes stored per path: size i has the long side maxLongSide / 2^i.
  static constexpr int levelCount = 4;

  /// Starts the worker and queues the opening of the database at `databasePath` (created when missing); returns at once.
  explicit ThumbnailCache(std::string databasePath);
  /// Waits for the task in progress, drops the queued ones unanswered and closes the database.
  ~ThumbnailCache();
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  /// Sets the prefix removed from paths to form their keys; "/" is appended unless `path` ends in one ("" gives "/").
  void setRootPath(std::string path);
  /// getThumbnailData(path, longSide, true, callback).
  void getThumbnailData(std::string path, int longSide, DataCallback callback);
  // With `generate` a missing or stale set is rebuilt from a fresh preview before the
  // answer; without it a miss is answered empty.
  /// Queues a request for the stored JPEG of `path` whose long side is nearest to `longSide`; `callback` runs once on the worker.
  void getThumbnailData(std::string path, int longSide, bool generate, DataCallback callback);
  // On the worker (where a lookup calls it) the four sizes are stored before it returns;
  // from another thread the preview is made there and the storing is queued for the
  // worker. The callback runs on the worker, or on the calling thread when there is no
  // preview (a preview that throws counts as none).
  /// Makes the preview of `path` on the calling thread and stores its four sizes; `callback(true)` once stored, `callback(false)` on any failure.
  void generateThumbnails(std::string path, std::function<void(bool)> callback);
  // Throws std::filesystem::filesystem_error when a plain file's time cannot be read.
  /// The stamp of `path` in ms since the Unix epoch: a process file's editTime, else the file's last write time.
  static std::int64_t fileLastModifiedTimeMs(std::string path);
  /// The key of `path`: `path` without the root path at its front when it begins with it, else `path` itself.
  std::string removeRootPathPrefix(std::string path);

  /// Worker only: drops the table, prints the reinitialising line, creates the schema and sets the version.
  void in_dbqueue_migrateFrom(unsigned int fromVersion);
  /// Worker only: creates the table and its three indexes in one script.
  void in_dbqueue_createSchemaV4();
  /// Worker only: deletes every row of the key of `path`.
  void in_dbqueue_deleteThumbnails(std::string path);

  /// The root path ("" until set, then ending in "/"); read and written under rootPathMutex_.
  std::string rootPath;
  /// The database file given at construction.
  const std::string databasePath;
  /// The connection; null until opened (and after an open that failed). Worker only.
  std::shared_ptr<SQLite::Database> database;
  /// The worker.
  std::thread dbThread;
  /// Tasks for the worker; FIFO per producing thread.
  moodycamel::ConcurrentQueue<std::function<void()>> dbQueue;
  /// Set by stopWorker; the worker ends after its current task.
  std::atomic<bool> stopping{false};

  // A host about to exit calls it before the libraries the worker uses are torn down. Any
  // thread but the worker's; the destructor calls it too.
  /// Ends the worker after its current task and waits for it; later requests are dropped unanswered.
  void stopWorker();

 private:
  void _work();
  bool _open();
  bool _ensureOpen();
  void _lookup(const std::string& path, int longSide, bool generate, const DataCallback& callback);
  void _insert(const std::string& path, const Image& preview, const std::function<void(bool)>& callback);
  bool _rebuild(const std::string& reason);
  template <class F>
  auto _sql(F&& statements);
  void _enqueue(std::function<void()> task);

  std::mutex rootPathMutex_;
  std::mutex stopMutex_;  // one joiner of dbThread at a time
};

}  // namespace halidor::storage
