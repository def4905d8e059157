#include "storage/thumbnailcache.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <opencv2/imgproc.hpp>

#include "storage/clock.h"
#include "storage/filenames.h"
#include "storage/imagepreview.h"
#include "storage/messages.h"
#include "storage/processfile.h"
#include "storage/processfiledirectory.h"

namespace halidor::storage {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueCapacity = 1024;
constexpr auto kIdleSleep = 16ms;
// The busy time-out of the connection is 0, so a statement that meets another connection's
// lock (a second cache on the same file) fails at once; it is tried again this many times,
// kBusyPause apart (half a second in all), before the request is answered empty.
constexpr int kBusyRetries = 50;
constexpr auto kBusyPause = 10ms;

const char kSchema[] =
    "CREATE TABLE output_thumbnails ("
    "id INTEGER NOT NULL PRIMARY KEY,"
    "path TEXT NOT NULL,"
    "modified INTEGER NOT NULL,"
    "width INTEGER NOT NULL,"
    "height INTEGER NOT NULL,"
    "shortside_length INTEGER GENERATED ALWAYS AS (min(width, height)) STORED,"
    "longside_length INTEGER GENERATED ALWAYS AS (max(width, height)) STORED,"
    "mimetype TEXT NOT NULL,"
    "thumbnail BLOB NOT NULL"
    ");"
    "CREATE INDEX idx_path ON output_thumbnails(path);"
    "CREATE INDEX idx_path_longside ON output_thumbnails(path, longside_length);"
    "CREATE INDEX idx_path_shortside ON output_thumbnails(path, shortside_length);";
const char kSynchronous[] = "PRAGMA synchronous = normal";
const char kReadVersion[] = "PRAGMA user_version";
const char kDropTable[] = "DROP table IF EXISTS output_thumbnails";
const char kSetVersionPrefix[] = "PRAGMA user_version = ";
const char kDelete[] = "DELETE FROM output_thumbnails where path = ?";
const char kInsert[] =
    "INSERT INTO output_thumbnails (path, modified, width, height, mimetype, thumbnail) VALUES (?, ?, ?, ?, ?, ?)";
const char kSelect[] =
    "SELECT modified, mimetype, thumbnail, longside_length from output_thumbnails WHERE path = ? "
    "ORDER BY ABS(longside_length - ?) LIMIT 1";
const char kVacuum[] = "VACUUM";

// One stored size, made before the transaction that writes it.
struct _Level {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> jpeg;
};

int _primaryCode(const SQLite::Exception& e) { return e.getErrorCode() & 0xff; }

bool _isBusy(const SQLite::Exception& e) {
  const int code = _primaryCode(e);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool _isDamaged(const SQLite::Exception& e) {
  const int code = _primaryCode(e);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Whether the file at `path` begins as every SQLite database does. Only such a file is emptied
// when SQLite finds it damaged: a path that names any other file (a caller's mistake) must not
// lose it.
bool _hasSQLiteHeader(const std::string& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // 16 bytes with its terminating zero
  char start[sizeof(kHeader)] = {};
  std::ifstream file(path, std::ios::binary);
  return file.read(start, sizeof(start)) && std::equal(start, start + sizeof(start), kHeader);
}

std::string _reason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return storagemsg::kUnknownException;
  }
}

// The answer goes out once; a callback that throws is reported, never called again.
template <class Callback, class Value>
void _answer(const Callback& callback, Value value) {
  if (!callback) return;
  try {
    callback(std::move(value));
  } catch (...) {
    std::printf(storagemsg::kThumbnailCallbackFailed, _reason(std::current_exception()).c_str());
  }
}

// The picture a path's thumbnails are made from; an empty matrix when there is none. Only
// regular files (after links) are read as images: a FIFO would block the worker for good
// and a device such as /dev/zero would never end.
Image _makePreview(const std::string& path) {
  if (!ProcessFile::isProcessFile(path) && !std::filesystem::is_regular_file(path)) return Image();
  return ImagePreview::getJPEG(path);
}

}  // namespace

ThumbnailCache::ThumbnailCache(std::string databasePath)
    : databasePath(std::move(databasePath)), dbQueue(kQueueCapacity) {
  // dbThread is declared before dbQueue and stopping, so it starts here, after them.
  dbThread = std::thread([this] { _work(); });
  try {
    _enqueue([this] { _open(); });
  } catch (...) {
    stopping.store(true);
    dbThread.join();
    throw;
  }
}

ThumbnailCache::~ThumbnailCache() {
  stopWorker();
  // dbQueue goes next (the tasks still in it are destroyed without running), then database.
}

void ThumbnailCache::stopWorker() {
  std::lock_guard lock(stopMutex_);
  stopping.store(true);
  if (dbThread.joinable()) dbThread.join();
}

void ThumbnailCache::setRootPath(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  std::lock_guard lock(rootPathMutex_);
  rootPath = std::move(path);
}

std::string ThumbnailCache::removeRootPathPrefix(std::string path) {
  std::string root;
  {
    std::lock_guard lock(rootPathMutex_);
    root = rootPath;
  }
  if (path.compare(0, root.size(), root) == 0) path.erase(0, root.size());
  return path;
}

std::int64_t ThumbnailCache::fileLastModifiedTimeMs(std::string path) {
  if (ProcessFile::isProcessFile(path)) {
    const std::shared_ptr<ProcessFile> file = ProcessFileDirectory::getProcessFileUsingCurrentInstances(path);
    std::shared_lock lock(file->propertiesLock);
    return file->editTime;
  }
  return fileTimeMilliseconds(std::filesystem::last_write_time(path));
}

void ThumbnailCache::getThumbnailData(std::string path, int longSide, DataCallback callback) {
  getThumbnailData(std::move(path), longSide, true, std::move(callback));
}

void ThumbnailCache::getThumbnailData(std::string path, int longSide, bool generate, DataCallback callback) {
  _enqueue([this, path = std::move(path), longSide, generate, callback = std::move(callback)] {
    _lookup(path, longSide, generate, callback);
  });
}

void ThumbnailCache::generateThumbnails(std::string path, std::function<void(bool)> callback) {
  Image preview;
  try {
    preview = _makePreview(path);
  } catch (...) {
    std::printf(storagemsg::kThumbnailPreviewFailed, quotedPath(path).c_str(),
                _reason(std::current_exception()).c_str());
    preview = Image();
  }
  if (preview.mat.empty()) {
    _answer(callback, false);
    return;
  }
  // On the worker (a lookup that generates) the insert runs at once: queued, it would wait
  // behind every request queued before it, each holding its decoded preview (72 MB for a
  // 24 MP camera preview) until then, and no request would be answered before all of them
  // had made their previews.
  if (std::this_thread::get_id() == dbThread.get_id()) {
    _insert(path, preview, callback);
    return;
  }
  try {
    _enqueue([this, path = std::move(path), preview = std::move(preview), callback] {
      _insert(path, preview, callback);
    });
  } catch (const std::bad_alloc&) {
    _answer(callback, false);
  }
}

void ThumbnailCache::in_dbqueue_migrateFrom(unsigned int /*fromVersion: every older version is rebuilt alike*/) {
  database->exec(kDropTable);
  std::fputs(storagemsg::kReinitializingThumbnails, stdout);
  in_dbqueue_createSchemaV4();
  database->exec(kSetVersionPrefix + std::to_string(schemaVersion));
}

void ThumbnailCache::in_dbqueue_createSchemaV4() { database->exec(kSchema); }

void ThumbnailCache::in_dbqueue_deleteThumbnails(std::string path) {
  SQLite::Statement statement(*database, kDelete);
  statement.bind(1, removeRootPathPrefix(std::move(path)));
  statement.exec();
}

// ---- Worker ---------------------------------------------------------------------------------

void ThumbnailCache::_enqueue(std::function<void()> task) {
  // The queue grows past its first 1024 slots; it fails only when memory runs out.
  if (!dbQueue.enqueue(std::move(task))) throw std::bad_alloc();
}

void ThumbnailCache::_work() {
  std::function<void()> task;
  while (!stopping.load()) {
    while (dbQueue.try_dequeue(task)) {
      try {
        task();
      } catch (...) {
        // Every task answers its own failures; this only keeps the worker alive.
        std::printf(storagemsg::kThumbnailTaskFailed, _reason(std::current_exception()).c_str());
      }
      task = nullptr;  // the task's captures go here, on the worker
      if (stopping.load()) return;
    }
    if (stopping.load()) return;
    std::this_thread::sleep_for(kIdleSleep);
  }
}

// Runs `statements` (a function of the open connection), again after a pause while another
// connection holds the lock, and once more on an emptied file when SQLite finds the file
// damaged. Other errors, and the last busy one, reach the caller.
template <class F>
auto ThumbnailCache::_sql(F&& statements) {
  bool rebuilt = false;
  for (int attempt = 0;; ++attempt) {
    try {
      return statements();
    } catch (const SQLite::Exception& e) {
      if (_isBusy(e) && attempt < kBusyRetries && !stopping.load()) {
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      if (_isDamaged(e) && !rebuilt) {
        rebuilt = true;
        if (_rebuild(e.what())) continue;
      }
      throw;
    }
  }
}

// SQLite's documented reset of a damaged file: with SQLITE_DBCONFIG_RESET_DATABASE set, a
// VACUUM empties it to a valid database of no schema (through SQLite's own locking, so
// another connection on the file sees the change), which the migration then rebuilds. False,
// with the file untouched, when it is no SQLite database at all or cannot be emptied.
bool ThumbnailCache::_rebuild(const std::string& reason) {
  if (!_hasSQLiteHeader(databasePath)) {
    std::printf(storagemsg::kThumbnailDatabaseNotSQLite, quotedPath(databasePath).c_str(), reason.c_str());
    return false;
  }
  std::printf(storagemsg::kThumbnailDatabaseRebuilt, quotedPath(databasePath).c_str(), reason.c_str());
  sqlite3* handle = database->getHandle();
  sqlite3_db_config(handle, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
  const int result = sqlite3_exec(handle, kVacuum, nullptr, nullptr, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
  if (result != SQLITE_OK) {
    std::printf(storagemsg::kThumbnailDatabaseRebuildFailed, quotedPath(databasePath).c_str(),
                sqlite3_errmsg(handle));
    return false;
  }
  in_dbqueue_migrateFrom(0);
  return true;
}

bool ThumbnailCache::_open() {
  try {
    database.reset();
    checkPathText(databasePath);
    // A std::string path: the const char* constructor would take the empty VFS name literally.
    auto connection = std::make_shared<SQLite::Database>(databasePath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0);
    database = std::move(connection);
    _sql([&] { database->exec(kSynchronous); });
    const int version = _sql([&] { return database->execAndGet(kReadVersion).getInt(); });
    if (version < schemaVersion) {
      // Read again and migrated under the write lock, in one transaction (the schema and
      // user_version commit together): a second cache opening the same new file at the
      // same time then finds version 4 instead of dropping the rows the first has stored.
      _sql([&] {
        SQLite::Transaction transaction(*database, SQLite::TransactionBehavior::IMMEDIATE);
        const int current = database->execAndGet(kReadVersion).getInt();
        if (current < schemaVersion) in_dbqueue_migrateFrom(static_cast<unsigned int>(current));
        transaction.commit();
      });
    }
    return true;
  } catch (...) {
    std::printf(storagemsg::kThumbnailDatabaseOpenFailed, quotedPath(databasePath).c_str(),
                _reason(std::current_exception()).c_str());
    database.reset();
    return false;
  }
}

// An open that failed (a lock held through the migration, a folder not there yet) is tried
// again by the next task that needs the database.
bool ThumbnailCache::_ensureOpen() { return database || _open(); }

void ThumbnailCache::_lookup(const std::string& path, int longSide, bool generate, const DataCallback& callback) {
  std::string key = path;
  bool handedOn = false;  // the callback belongs to the second lookup once generation starts
  try {
    key = removeRootPathPrefix(path);
    if (!_ensureOpen()) throw std::runtime_error(storagemsg::kThumbnailDatabaseNotOpen);

    struct Row {
      long long modified = 0;
      int longSide = 0;
      std::vector<std::uint8_t> jpeg;
    };
    std::optional<Row> row = _sql([&]() -> std::optional<Row> {
      SQLite::Statement query(*database, kSelect);
      query.bind(1, key);
      query.bind(2, longSide);
      if (!query.executeStep()) return std::nullopt;
      Row found;
      found.modified = query.getColumn(0).getInt64();
      const SQLite::Column blob = query.getColumn(2);
      const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
      found.jpeg.assign(bytes, bytes + blob.getBytes());
      found.longSide = query.getColumn(3).getInt();
      return found;
    });

    if (row) {
      const long long current = fileLastModifiedTimeMs(path);
      if (row->modified == current) {
        std::printf(storagemsg::kThumbnailFound, row->longSide, longSide, row->modified, row->modified);
        handedOn = true;
        _answer(callback, std::move(row->jpeg));
        return;
      }
      std::printf(storagemsg::kThumbnailStale, key.c_str(), row->modified, current);
    } else {
      std::printf(storagemsg::kThumbnailMissing, key.c_str(), longSide);
    }

    if (!generate) {
      std::printf(storagemsg::kThumbnailNotRegenerated, key.c_str());
      handedOn = true;
      _answer(callback, std::vector<std::uint8_t>());
      return;
    }
    // Stale rows go now, so a preview that fails leaves none. Without a row there is nothing
    // of this key to delete but what another cache on the same file has stored since the
    // look-up, and that is kept for its own answer. The insert deletes the key's rows again
    // in its own transaction, so a delete that fails here only leaves the stale rows until then.
    if (row) {
      try {
        _sql([&] { in_dbqueue_deleteThumbnails(path); });
      } catch (...) {
        std::printf(storagemsg::kThumbnailDeleteFailed, key.c_str(), _reason(std::current_exception()).c_str());
      }
    }
    handedOn = true;
    // The continuation runs on this worker, after the new rows were committed (or at once
    // when there is no preview); the second look-up runs there and then, so each request
    // is answered as soon as its own set is stored.
    generateThumbnails(path, [this, path, longSide, callback](bool) { _lookup(path, longSide, false, callback); });
  } catch (...) {
    std::printf(storagemsg::kThumbnailLookupFailed, key.c_str(), _reason(std::current_exception()).c_str());
    if (!handedOn) _answer(callback, std::vector<std::uint8_t>());
  }
}

void ThumbnailCache::_insert(const std::string& path, const Image& preview, const std::function<void(bool)>& callback) {
  std::string key = path;
  bool stored = false;
  try {
    key = removeRootPathPrefix(path);
    if (!_ensureOpen()) throw std::runtime_error(storagemsg::kThumbnailDatabaseNotOpen);
    // Taken now, after the preview was made: a source rewritten meanwhile shows as stale.
    const std::int64_t stamp = fileLastModifiedTimeMs(path);

    // Each level is made from the one before; all are encoded before the transaction, so
    // the write lock is held for the rows alone and a busy retry encodes nothing again.
    std::vector<_Level> levels;
    Image working = preview;
    for (int i = 0; i < levelCount; ++i) {
      const int target = int(maxLongSide / std::pow(2.0, i));
      working = makeThumbnail(working, target, i == 0 ? cv::INTER_AREA : cv::INTER_LINEAR);
      _Level level;
      level.width = working.mat.cols;
      level.height = working.mat.rows;
      level.jpeg = dumpThumbnailImage(working, ThumbnailFileFormatJPEG, OpenEXRLuminanceChromaDWAB);
      if (level.jpeg.empty()) throw std::runtime_error(storagemsg::kThumbnailEncodeFailed);
      levels.push_back(std::move(level));
    }

    _sql([&] {
      // IMMEDIATE takes the write lock at once or fails holding nothing, so two writers
      // never both wait on the other's read lock.
      SQLite::Transaction transaction(*database, SQLite::TransactionBehavior::IMMEDIATE);
      in_dbqueue_deleteThumbnails(path);
      SQLite::Statement insert(*database, kInsert);
      for (const _Level& level : levels) {
        insert.bind(1, key);
        insert.bind(2, stamp);
        insert.bind(3, level.width);
        insert.bind(4, level.height);
        insert.bindNoCopy(5, storagemsg::kThumbnailMimeTypeJPEG);
        insert.bindNoCopy(6, level.jpeg.data(), int(level.jpeg.size()));
        insert.exec();
        insert.reset();
      }
      transaction.commit();
    });
    for (const _Level& level : levels) std::printf(storagemsg::kThumbnailInserted, level.width, level.height);
    stored = true;
  } catch (...) {
    std::printf(storagemsg::kThumbnailInsertFailed, key.c_str(), _reason(std::current_exception()).c_str());
  }
  _answer(callback, stored);
}

}  // namespace halidor::storage
