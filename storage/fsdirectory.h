// The process-file directory's view of the file system: a directory that lists its entries,
// forms full paths and raises `changed` when files are added, deleted or moved, and its
// entries. FSDirectory is the one implementation, a local directory watched through
// FileWatcher (non-recursive). The hooks for remote entries keep their inert base behaviour.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/signal.h"
#include "storage/filewatcher.h"

namespace halidor::storage {

/// One entry of a watched directory.
class BaseFSEntry {
 public:
  virtual ~BaseFSEntry() = default;
  /// The entry's own name (last path component).
  virtual std::string filename() const = 0;
  /// Whether the entry lives elsewhere and must be downloaded first (false).
  virtual bool isRemote() const;
  /// Whether a download is running (false).
  virtual bool isDownloading() const;
  /// Download progress 0 to 1 (0).
  virtual double downloadProgress() const;
  /// Starts a download (does nothing).
  virtual void startDownload();
  /// Last write time in ms since the Unix epoch; may read the disk and throw its error.
  virtual std::int64_t edited() const = 0;
  /// When the entry was added: edited().
  virtual std::int64_t added() const;
  /// When the entry was created: edited().
  virtual std::int64_t created() const;
};

// `files` is guarded by `entriesLock`; `changed` may be raised on the watcher's thread.
/// A directory that can list its entries, form full paths and tell that something changed.
class BaseFSDirectory {
 public:
  virtual ~BaseFSDirectory() = default;

  /// Lists the directory again, replacing `files`; never throws.
  virtual void load() = 0;
  /// The directory's path as it was opened.
  virtual std::string fullPath() const = 0;
  /// The path of the entry `name` inside the directory; throws std::invalid_argument unless `name` is a bare file name.
  virtual std::string fullPath(const std::string& name) const = 0;

  /// A copy of the last listing, taken under the shared lock; any thread.
  std::vector<std::shared_ptr<BaseFSEntry>> getFiles() const;
  /// Replaces the listing under the exclusive lock.
  void setFiles(std::vector<std::shared_ptr<BaseFSEntry>> entries);

  /// Raised (on the watcher's thread) when a file was added, deleted or moved.
  Signal<> changed;
  /// The entries of the last listing, in the file system's order.
  std::vector<std::shared_ptr<BaseFSEntry>> files;
  /// Guards `files`.
  mutable std::shared_timed_mutex entriesLock;
};

/// An entry of a local directory.
class FSEntry : public BaseFSEntry {
 public:
  /// Keeps a copy of the listing item.
  explicit FSEntry(const std::filesystem::directory_entry& entry);
  /// Last component of the item's path.
  std::string filename() const override;
  // The listing caches no time, so every call reads it from the disk.
  /// The file's last write time in ms since the Unix epoch; throws std::filesystem::filesystem_error.
  std::int64_t edited() const override;

 private:
  std::filesystem::directory_entry entry_;
};

// Made with std::make_shared and used as std::shared_ptr<BaseFSDirectory>. The watch runs
// from the end of construction until destruction, whose first step stops its thread.
/// A local directory, watched for added, deleted and moved files.
class FSDirectory : public BaseFSDirectory, public FileWatchListener {
 public:
  /// Keeps `path` (runs of '/' collapsed), creates the directory one level deep (throws std::filesystem::filesystem_error when it cannot) and starts the watch.
  explicit FSDirectory(const std::string& path);
  /// Stops the watch before anything it reaches is destroyed.
  ~FSDirectory() override;

  /// Lists the directory (permission-denied entries skipped; errors printed, never thrown).
  void load() override;
  /// The directory path as kept by the constructor.
  std::string fullPath() const override;
  /// The directory joined with a bare file name; throws std::invalid_argument for any other name.
  std::string fullPath(const std::string& name) const override;
  /// Raises `changed` for Add, Delete and Moved; Modified raises nothing.
  void handleFileAction(WatchID watchId, const std::string& dir, const std::string& filename, FileAction action,
                        std::string oldFilename) override;

 private:
  std::filesystem::path directoryPath_;
  std::unique_ptr<FileWatcher> watcher_;
};

}  // namespace halidor::storage
