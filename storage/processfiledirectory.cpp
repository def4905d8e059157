#include "storage/processfiledirectory.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/fileutil.h"
#include "io/imageloader.h"
#include "storage/filenames.h"
#include "storage/messages.h"

namespace halidor::storage {

namespace fs = std::filesystem;
using nlohmann::json;

std::unordered_map<std::string, std::weak_ptr<ProcessFileDirectory>> ProcessFileDirectory::_dirCache;
std::shared_timed_mutex ProcessFileDirectory::_dirCacheLock;

namespace {

// The times of a process file as a reader outside its change slot takes them.
std::pair<std::int64_t, std::int64_t> _times(const ProcessFile& file) {
  std::shared_lock<std::shared_timed_mutex> lock(file.propertiesLock);
  return {file.createTime, file.editTime};
}

std::vector<std::string> _inputFilenames(const ProcessFile& file) {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> lock(file.inputsLock);
  for (const ProcessFileInput& input : file.inputs) names.push_back(input.filename);
  return names;
}

bool _isImageName(const std::string& name) { return filenameImageFormat(name) != FileFormatUnknown; }

// Runs a function when the scope ends, also by an exception.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace

ProcessFileDirectory::ProcessFileDirectory(std::shared_ptr<BaseFSDirectory> fs, int cacheSize)
    : fsDirectory(std::move(fs)), cache(std::size_t(cacheSize)) {}

// The cache's objects that nobody else holds die here; those that live on keep a slot that
// tracks this directory's lifetime and is never called again.
ProcessFileDirectory::~ProcessFileDirectory() = default;

std::shared_ptr<ProcessFileDirectory> ProcessFileDirectory::open(const std::string& path, int cacheSize) {
  return open(std::make_shared<FSDirectory>(path), cacheSize);
}

std::shared_ptr<ProcessFileDirectory> ProcessFileDirectory::open(std::shared_ptr<BaseFSDirectory> fs,
                                                                 int cacheSize) {
  std::unique_lock<std::shared_timed_mutex> lock(_dirCacheLock);
  const std::string key = fs->fullPath();
  if (const auto found = _dirCache.find(key); found != _dirCache.end()) {
    if (std::shared_ptr<ProcessFileDirectory> live = found->second.lock()) return live;
  }
  auto directory = std::make_shared<ProcessFileDirectory>(std::move(fs), cacheSize);
  _dirCache[key] = directory;
  return directory;
}

std::shared_ptr<ProcessFile> ProcessFileDirectory::getProcessFileUsingCurrentInstances(const std::string& path) {
  const fs::path file(path);
  const std::string key = file.parent_path().string();
  std::shared_ptr<ProcessFileDirectory> live;
  {
    std::shared_lock<std::shared_timed_mutex> lock(_dirCacheLock);
    if (const auto found = _dirCache.find(key); found != _dirCache.end()) live = found->second.lock();
  }
  if (live) {
    printLine(storagemsg::kUsingCachedDirectory + key);
    return live->getProcessFile(file.filename().string());
  }
  printLine(storagemsg::kDirectoryCacheMiss + key);
  auto standalone = std::make_shared<ProcessFile>(path);
  standalone->load();
  return standalone;
}

void ProcessFileDirectory::load() {
  {
    std::unique_lock<std::shared_timed_mutex> lock(loadingLock);
    if (loading) return;  // the rescan that is running stands for this one
    loading = true;
  }
  const ScopeExit clearLoading([this] {
    std::unique_lock<std::shared_timed_mutex> lock(loadingLock);
    loading = false;
  });

  fsDirectory->load();
  const std::vector<std::shared_ptr<BaseFSEntry>> entries = fsDirectory->getFiles();

  std::vector<ProcessFileInfo> rows;
  std::unordered_set<std::string> usedSources;
  std::unordered_set<std::string> imageNames;
  std::unordered_map<std::string, std::vector<std::string>> newSourceMap;
  rows.reserve(entries.size());

  for (const std::shared_ptr<BaseFSEntry>& entry : entries) {
    try {
      if (entry->isRemote()) {
        if (!entry->isDownloading()) {
          printLine(storagemsg::kRequestingDownload + quotedPath(entry->filename()));
          entry->startDownload();
        }
        continue;
      }
      const std::string name = entry->filename();
      if (ProcessFile::isProcessFile(name)) {
        const std::shared_ptr<ProcessFile> object = getProcessFile(name);
        const auto [createTime, editTime] = _times(*object);
        rows.push_back({createTime, editTime, name, object->getInputImageFilename(0)});
        for (const std::string& source : _inputFilenames(*object)) {
          usedSources.insert(source);
          newSourceMap[source].push_back(name);
        }
      } else if (_isImageName(name)) {
        imageNames.insert(name);
        const std::int64_t written = entry->edited();
        rows.push_back({written, written, name, name});
      }
    } catch (const std::exception& e) {
      printLine(storagemsg::kErrorLoadingFile + std::string(e.what()));
    }
  }

  // An image that a process file uses is not listed, nor one that carries one more
  // extension behind the name of an image or a used source (an export a.CR2.jpg of a.CR2).
  std::vector<ProcessFileInfo> kept;
  kept.reserve(rows.size());
  for (ProcessFileInfo& row : rows) {
    const std::string less = fs::path(row.filename).replace_extension().string();
    if (usedSources.count(row.filename) || usedSources.count(less) || imageNames.count(less)) continue;
    kept.push_back(std::move(row));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ProcessFileInfo& a, const ProcessFileInfo& b) { return a.createTime < b.createTime; });

  std::unique_lock<std::shared_timed_mutex> lock(filesLock);
  files = std::move(kept);
  sourceFileMap = std::move(newSourceMap);
}

std::vector<ProcessFileDirectory::ProcessFileInfo> ProcessFileDirectory::getFiles() const {
  std::shared_lock<std::shared_timed_mutex> lock(filesLock);
  return files;
}

std::shared_ptr<ProcessFile> ProcessFileDirectory::getProcessFile(const std::string& requested) {
  checkBareFilename(requested);
  const std::string name =
      ProcessFile::isProcessFile(requested) ? requested : bestProcessFileForSourceFile(requested);
  {
    std::unique_lock<std::shared_timed_mutex> lock(cacheLock);
    if (cache.contains(name)) {
      printLine(storagemsg::kCacheHit + name);
      return cache.get(name);
    }
  }
  printLine(storagemsg::kCacheMiss + name);
  auto object = std::make_shared<ProcessFile>(fsDirectory->fullPath(name));
  object->load();  // a file that cannot be read leaves the fresh object, which refuses to save over it

  std::unique_lock<std::shared_timed_mutex> lock(cacheLock);
  // Another thread may have loaded the same name meanwhile: its object stays the only one,
  // and ours (never connected) is dropped.
  if (cache.contains(name)) return cache.get(name);
  _connect(object);
  cache.put(name, object);
  return object;
}

void ProcessFileDirectory::_connect(const std::shared_ptr<ProcessFile>& file) {
  // The slot locks this directory while it runs and is skipped once the directory is gone,
  // so a process file that outlives its directory never calls into it.
  Signal<ProcessFile*>::Slot slot([this](ProcessFile* changed) { handleProcessFileChanged(changed); });
  slot.track_foreign(weak_from_this());
  file->onChange.connect(slot);
}

std::string ProcessFileDirectory::bestProcessFileForSourceFile(const std::string& sourceFilename) {
  checkBareFilename(sourceFilename);
  std::unique_lock<std::mutex> creation(creationMutex_);
  for (;;) {
    {
      std::shared_lock<std::shared_timed_mutex> lock(filesLock);
      if (const auto found = sourceFileMap.find(sourceFilename);
          found != sourceFileMap.end() && !found->second.empty()) {
        return found->second.front();
      }
    }
    // One image named twice at once (a batch edit) gets one process file: the second
    // request waits for the first creation and then finds it in the source map.
    if (!sourcesInCreation_.count(sourceFilename)) break;
    creationDone_.wait(creation);
  }
  sourcesInCreation_.insert(sourceFilename);
  creation.unlock();

  const ScopeExit endCreation([&] {
    {
      std::lock_guard<std::mutex> lock(creationMutex_);
      sourcesInCreation_.erase(sourceFilename);
    }
    creationDone_.notify_all();
  });
  return makeProcessFileWithAutoSettings(sourceFilename, "process.Digital", nullptr);
}

std::string ProcessFileDirectory::makeProcessFileWithAutoSettings(const std::string& sourceFilename,
                                                                  const std::string& processClassName,
                                                                  ImageFormat* format) {
  const json properties = {{"process", {{"class", processClassName}}}};
  return makeProcessFileForSourceFile(sourceFilename, properties, true, format);
}

std::string ProcessFileDirectory::makeProcessFileForSourceFile(const std::string& sourceFilename,
                                                               const json& properties, bool autoSettings,
                                                               ImageFormat* format) {
  checkBareFilename(sourceFilename);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(creationMutex_);
    name = _freeProcessFileName(sourceFilename);
    reservedNames_.insert(name);
  }
  const ScopeExit releaseName([&] {
    std::lock_guard<std::mutex> lock(creationMutex_);
    reservedNames_.erase(name);
  });

  auto object = std::make_shared<ProcessFile>(fsDirectory->fullPath(name));
  object->setProcessorProperties(properties);
  object->addInputImage(sourceFilename, format, -1);  // -1 (no input) still makes the file
  if (autoSettings) {
    printLine(storagemsg::kApplyingAutoSettings);
    object->applyProcessorProperties(json(), true);
    printLine(storagemsg::kDoneApplyingAutoSettings);
  }

  // Read before filesLock: a process file's lock is never taken inside it.
  const auto [createTime, editTime] = _times(*object);
  ProcessFileInfo row{createTime, editTime, name, object->getInputImageFilename(0)};
  {
    std::unique_lock<std::shared_timed_mutex> lock(filesLock);
    sourceFileMap[sourceFilename].push_back(name);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const ProcessFileInfo& listed) { return listed.filename == sourceFilename; }),
                files.end());
    const auto at = std::upper_bound(files.begin(), files.end(), row.createTime,
                                     [](std::int64_t time, const ProcessFileInfo& listed) {
                                       return time < listed.createTime;
                                     });
    files.insert(at, std::move(row));
  }
  onChange();
  object->save();
  return name;
}

std::string ProcessFileDirectory::_freeProcessFileName(const std::string& sourceFilename) {
  const std::string stem = fs::path(sourceFilename).filename().stem().string();
  for (unsigned long i = 1;; ++i) {
    const std::string candidate = i == 1 ? stem + kProcessFileExtension
                                         : stem + "-" + std::to_string(i) + kProcessFileExtension;
    if (reservedNames_.count(candidate)) continue;
    // A file, a directory or a symbolic link (even one to nothing, which a save would follow
    // out of the directory) counts as taken; an unknown status throws.
    if (!fs::exists(fs::symlink_status(fsDirectory->fullPath(candidate)))) return candidate;
  }
}

std::string ProcessFileDirectory::availableNewProcessFileName(const std::string& sourceFilename) {
  checkBareFilename(sourceFilename);
  std::lock_guard<std::mutex> lock(creationMutex_);
  return _freeProcessFileName(sourceFilename);
}

void ProcessFileDirectory::handleProcessFileChanged(ProcessFile* file) {
  const std::string name = file->getFilename();
  printLine(storagemsg::kChangeEvent + name);
  {
    std::unique_lock<std::shared_timed_mutex> lock(filesLock);
    for (ProcessFileInfo& row : files) {
      if (row.filename != name) continue;
      // The raising thread holds the file's propertiesLock: editTime is read without it.
      printLine(storagemsg::kUpdatingModifiedTime + row.filename + storagemsg::kReasonSeparator +
                std::to_string(file->editTime));
      row.modificationTime = file->editTime;
    }
  }
  onChange();
}

bool ProcessFileDirectory::revert(const std::string& name) {
  checkBareFilename(name);
  if (!ProcessFile::isProcessFile(name)) return false;
  const std::shared_ptr<ProcessFile> object = getProcessFile(name);
  const std::vector<std::string> sources = _inputFilenames(*object);
  // The row shows the last input in place of the process file; a stored name that is no
  // bare name (the file is outside data) is never shown as one of this directory's files.
  std::string replacement = sources.empty() ? std::string() : sources.back();
  if (!bareFilenameError(replacement).empty()) replacement.clear();
  {
    std::unique_lock<std::shared_timed_mutex> cacheGuard(cacheLock);
    std::unique_lock<std::shared_timed_mutex> filesGuard(filesLock);
    // Deleted first: when that throws, the listing and the map are as they were.
    object->remove(false);
    for (const std::string& source : sources) {
      std::vector<std::string>& users = sourceFileMap[source];
      users.erase(std::remove(users.begin(), users.end(), name), users.end());
    }
    printLine(storagemsg::kAttemptingChange);
    for (auto row = files.begin(); row != files.end();) {
      printLine(row->filename + storagemsg::kRevertCompare + name + "?");
      if (row->filename != name) {
        ++row;
      } else if (replacement.empty()) {
        printLine(storagemsg::kRevertDroppingRow + name);
        row = files.erase(row);
      } else {
        printLine(storagemsg::kRevertUpdating + row->filename + storagemsg::kRevertReplacing + replacement);
        row->filename = replacement;
        ++row;
      }
    }
    cache.erase(name);
  }
  // Raised with no lock held, so a slot may list the directory.
  onChange();
  return true;
}

std::string ProcessFileDirectory::import(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::string target = fsDirectory->fullPath(name);  // throws unless a bare name
  if (fs::path(target) != fs::path(path)) fs::copy_file(path, target);
  load();
  onChange();
  return name;
}

std::string ProcessFileDirectory::create(const std::string& name, const void* data, std::size_t size) {
  const std::string target = fsDirectory->fullPath(name);  // throws unless a bare name
  std::string error;
  if (!writeFileReplacing(target, data, size, &error)) {
    throw std::runtime_error(storagemsg::kCreateFailed + quotedPath(target) + storagemsg::kReasonSeparator + error);
  }
  load();
  onChange();
  return name;
}

}  // namespace halidor::storage
