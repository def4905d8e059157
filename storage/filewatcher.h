// Watching directories for files that are added, deleted, moved or modified, on Linux inotify.
// One thread per watcher waits in poll() on the inotify descriptor and an eventfd; the
// destructor signals the eventfd and joins the thread, so no callback runs after it returns.
// Failures (no inotify, a directory that cannot be watched) stay silent: the watch just
// reports nothing.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace halidor::storage {

/// Identifier of one watch; negative when the watch could not be added.
using WatchID = long;

/// What happened to a file of a watched directory (the numbers are those listeners compare).
enum class FileAction : int {
  Add = 1,       ///< created, or moved in from elsewhere
  Delete = 2,    ///< deleted, or moved out
  Modified = 3,  ///< written to
  Moved = 4,     ///< renamed inside the directory (`oldFilename` holds the old name)
};

/// Receives the events of the watches it was added with.
class FileWatchListener {
 public:
  virtual ~FileWatchListener() = default;
  /// Runs on the watcher's thread; `dir` is the watched directory as it was added.
  virtual void handleFileAction(WatchID watchId, const std::string& dir, const std::string& filename,
                                FileAction action, std::string oldFilename) = 0;
};

/// Non-recursive directory watches with one event thread.
class FileWatcher {
 public:
  FileWatcher();
  /// Stops the thread and waits for it; a running callback finishes first.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  /// Watches the files directly inside `directory` for `listener`, which must outlive the watcher.
  WatchID addWatch(const std::string& directory, FileWatchListener* listener);
  /// Starts the event thread (the first call only).
  void watch();

 private:
  struct Watch {
    std::string directory;
    FileWatchListener* listener = nullptr;
  };
  void _run();
  void _dispatch(const char* buffer, long length);

  int inotify_ = -1;
  int wake_ = -1;
  std::mutex mutex_;  // guards watches_
  std::map<int, Watch> watches_;
  std::thread thread_;
};

}  // namespace halidor::storage
