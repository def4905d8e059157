// The engine's view of one directory of images and process files: the listing that the
// application shows (every process file, and every image that no process file uses), the
// resolution of a name to a ProcessFile (making one for an image that has none), a bounded
// cache of ProcessFile objects, one change signal for all of them, and reverts.
//
// There is at most one live instance per directory path (a registry of weak pointers keyed
// by the path as opened, character for character). Every name a caller passes is a bare file
// name: anything else (a separator, "..", an absolute path, NUL, a control character, the
// empty name) throws std::invalid_argument before anything happens, so no name reaches
// outside the directory.
//
// Locks: `cacheLock` before `filesLock`; a process file's own lock before `filesLock` (its
// change slot runs inside it); the registry lock and `loadingLock` are never held while
// another is taken. onChange is raised with none of the directory's locks held, on the
// thread that made the change.
//
// Behaviour kept as specified, and worth knowing:
// - getProcessFile of a name that is no process file treats it as a source image, also when
//   it is no image or does not exist: a process file without input is then made for it.
// - Before the first load() there is no source map, so getProcessFile of an image that
//   already has a process file on disk makes another one (a-2.hdlp).
// - load() reads the process files on the calling thread; with more of them than the cache
//   holds, every load() reads the evicted ones again.
// - A process file that cannot be read is cached and listed as a fresh object (new
//   identifier, times of its load, no source); its own save refuses to overwrite the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/imageformat.h"
#include "core/signal.h"
#include "storage/fsdirectory.h"
#include "storage/lru_cache.h"
#include "storage/processfile.h"

namespace halidor::storage {

/// One directory's listing, process-file cache and change signal; always held by std::shared_ptr.
class ProcessFileDirectory : public std::enable_shared_from_this<ProcessFileDirectory> {
 public:
  /// One row of the listing; times in ms since the Unix epoch.
  struct ProcessFileInfo {
    /// Process file: its createTime; image: its last write time.
    std::int64_t createTime = 0;
    /// Process file: its editTime; image: its last write time.
    std::int64_t modificationTime = 0;
    /// Bare name of the listed file.
    std::string filename;
    /// Process file: the name of its first input ("" without inputs); image: its own name.
    std::string sourceFilename;
  };

  // The directory is created when missing (a missing parent throws the path library's
  // error, and nothing is registered); an instance already live for the path is returned and
  // `cacheSize` then ignored.
  /// The instance for `path`, watched, with a cache of `cacheSize` process files.
  static std::shared_ptr<ProcessFileDirectory> open(const std::string& path, int cacheSize);
  /// The instance for `fs->fullPath()`: the live one, else a new one over `fs`.
  static std::shared_ptr<ProcessFileDirectory> open(std::shared_ptr<BaseFSDirectory> fs, int cacheSize);
  /// An empty instance over `fs` (nothing listed until load()); use open().
  ProcessFileDirectory(std::shared_ptr<BaseFSDirectory> fs, int cacheSize);
  /// Releases the cache, the listing and the watched directory; process files that live on never call into it again.
  ~ProcessFileDirectory();
  ProcessFileDirectory(const ProcessFileDirectory&) = delete;
  ProcessFileDirectory& operator=(const ProcessFileDirectory&) = delete;

  // The directory key is the parent path as a string: a directory opened with a trailing
  // separator is not found. Without a live instance the object is loaded on its own,
  // neither cached nor connected.
  /// The process file at the full `path`, shared with the live instance of its directory when there is one.
  static std::shared_ptr<ProcessFile> getProcessFileUsingCurrentInstances(const std::string& path);

  // Returns at once when another rescan is running. Raises no onChange.
  /// Lists the directory again and rebuilds the listing and the source map.
  void load();
  /// A copy of the listing, ordered by ascending createTime; any thread.
  std::vector<ProcessFileInfo> getFiles() const;
  // A name that is no process-file name is a source image: its best process file, made
  // (with the digital process and automatic settings, on the render thread) when it has none.
  /// The ProcessFile object of `name` (a process file or a source image), cached.
  std::shared_ptr<ProcessFile> getProcessFile(const std::string& name);
  /// The first process file that the last load() found for the image, else a new one made for it.
  std::string bestProcessFileForSourceFile(const std::string& sourceFilename);
  /// Makes a process file for the image with the process `processClassName` and automatic settings; its name.
  std::string makeProcessFileWithAutoSettings(const std::string& sourceFilename, const std::string& processClassName,
                                              ImageFormat* format);
  // The name is reserved from its choice until the file is saved, so creations running at
  // once never choose the same one. An image that cannot be loaded still gets a (saved)
  // process file without input.
  /// Makes, lists and saves a process file for the image with `properties` (and automatic settings); its name.
  std::string makeProcessFileForSourceFile(const std::string& sourceFilename, const nlohmann::json& properties,
                                           bool autoSettings, ImageFormat* format);
  /// The first of stem.hdlp, stem-2.hdlp, stem-3.hdlp ... that is free on disk (and not reserved).
  std::string availableNewProcessFileName(const std::string& sourceFilename);
  // The row stays in place with the source's name and the process file's times until the
  // next load(); a process file without a usable source name loses its row instead.
  /// Deletes the process file `name` and shows its source in its place; false for a name that is no process file.
  bool revert(const std::string& name);
  /// Copies the file at `path` into the directory (unless it is there already), rescans; its name.
  std::string import(const std::string& path);
  /// Writes `size` bytes as the file `name` (atomically; std::runtime_error when that fails), rescans; `name`.
  std::string create(const std::string& name, const void* data, std::size_t size);
  // Runs inside `file`'s onChange, with its propertiesLock held: reads editTime unlocked.
  /// Updates the modification time of the file's rows and raises onChange.
  void handleProcessFileChanged(ProcessFile* file);

  /// The watched directory; fullPath(name) forms the paths of its files.
  std::shared_ptr<BaseFSDirectory> fsDirectory;
  /// Raised when a process file of this directory changed, was created or reverted, or a file was imported or created.
  Signal<> onChange;
  /// The listing, ordered by ascending createTime (filesLock).
  std::vector<ProcessFileInfo> files;
  /// A rescan is running (loadingLock).
  bool loading = false;
  /// Guards `loading`.
  std::shared_timed_mutex loadingLock;
  /// Guards `cache`; exclusive even to read, since a hit reorders it.
  std::shared_timed_mutex cacheLock;
  /// Guards `files` and `sourceFileMap`.
  mutable std::shared_timed_mutex filesLock;
  /// ProcessFile objects by bare process-file name (cacheLock).
  cache::lru_cache<std::string, std::shared_ptr<ProcessFile>> cache;
  /// Source image name (as stored in an input) to the process files that use it, in discovery order (filesLock).
  std::unordered_map<std::string, std::vector<std::string>> sourceFileMap;

 private:
  void _connect(const std::shared_ptr<ProcessFile>& file);
  std::string _freeProcessFileName(const std::string& sourceFilename);  // creationMutex_ held

  // Creations: the names chosen and not yet saved, and the images whose best process file is
  // being made (a second request for one waits for it instead of making another).
  std::mutex creationMutex_;
  std::condition_variable creationDone_;
  std::set<std::string> reservedNames_;
  std::set<std::string> sourcesInCreation_;

  static std::unordered_map<std::string, std::weak_ptr<ProcessFileDirectory>> _dirCache;  // _dirCacheLock
  static std::shared_timed_mutex _dirCacheLock;
};

}  // namespace halidor::storage
