/*
 * Keeps a listing of one local directory and signals when it may be out of date. Constructing an
 * FSDirectory creates the folder and starts a watcher, whose thread calls handleFileAction; that
 * only raises `changed` and does not reread the disk itself. load() gathers entries without
 * holding the lock and publishes them through setFiles, so getFiles returns either the old listing
 * or the new one, whole.
 */
#include "storage/fsdirectory.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "storage/clock.h"
#include "storage/filenames.h"
#include "storage/messages.h"

namespace halidor::storage {

namespace fs = std::filesystem;

bool BaseFSEntry::isRemote() const { return false; }

bool BaseFSEntry::isDownloading() const { return false; }

double BaseFSEntry::downloadProgress() const { return 0.0; }

void BaseFSEntry::startDownload() {}

// Goes through the virtual edited(), so for an FSEntry this too reads the disk and can throw.
std::int64_t BaseFSEntry::added() const { return edited(); }

std::int64_t BaseFSEntry::created() const { return edited(); }

std::vector<std::shared_ptr<BaseFSEntry>> BaseFSDirectory::getFiles() const {
  std::shared_lock<std::shared_timed_mutex> lock(entriesLock);
  // Copies the pointers, not the entries; a caller's entries stay alive after setFiles replaces
  // the listing.
  return files;
}

void BaseFSDirectory::setFiles(std::vector<std::shared_ptr<BaseFSEntry>> entries) {
  std::unique_lock<std::shared_timed_mutex> lock(entriesLock);
  files = std::move(entries);
}

FSEntry::FSEntry(const fs::directory_entry& entry) : entry_(entry) {}

std::string FSEntry::filename() const { return entry_.path().filename().string(); }

std::int64_t FSEntry::edited() const { return fileTimeMilliseconds(fs::last_write_time(entry_.path())); }

FSDirectory::FSDirectory(const std::string& path) : directoryPath_(collapseSeparators(path)) {
  checkPathText(path);
  const std::string quoted = quotedPath(directoryPath_.string());
  printLine(storagemsg::kFSDirectoryPath + quoted + storagemsg::kFSDirectoryArrow + quoted);
  // An existing directory is no error, but a missing parent throws. This must precede addWatch,
  // which fails on a directory that does not exist.
  fs::create_directory(directoryPath_);

  watcher_ = std::make_unique<FileWatcher>();
  watcher_->addWatch(directoryPath_.string(), this);
  watcher_->watch();
}

// Stopped in the destructor body, while the object is still a full FSDirectory and a callback in
// progress can use `changed`.
FSDirectory::~FSDirectory() { watcher_.reset(); }

void FSDirectory::load() {
  std::vector<std::shared_ptr<BaseFSEntry>> entries;
  const std::string directory = directoryPath_.string();
  std::error_code error;
  fs::directory_iterator it(directoryPath_, fs::directory_options::skip_permission_denied, error);
  if (error) {
    std::printf(storagemsg::kListingError, directory.c_str(), error.message().c_str());
  } else {
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::directory_entry& item = *it;
      const std::string itemPath = item.path().string();
      std::error_code statusError;
      const fs::file_status status = item.status(statusError);
      // status() follows links, so a dangling link lands here. The type is tested before the error
      // code, which may be set for a missing file as well.
      if (status.type() == fs::file_type::not_found) {
        std::printf(storagemsg::kFileMissing, itemPath.c_str());
        continue;
      }
      if (statusError) {
        // One entry that cannot be read (a link loop, say) is left out; the files after it in
        // the folder's order are listed still.
        std::printf(storagemsg::kListingError, directory.c_str(), (itemPath + ": " + statusError.message()).c_str());
        continue;
      }
      try {
        entries.push_back(std::make_shared<FSEntry>(item));
      } catch (const std::exception& e) {
        std::printf(storagemsg::kEntryError, itemPath.c_str(), e.what());
      }
    }
    // A failed increment ends the loop; the entries gathered before it are still published.
    if (error) std::printf(storagemsg::kListingError, directory.c_str(), error.message().c_str());
  }
  // Also reached when the directory could not be opened: the previous listing then gives way to an
  // empty one.
  setFiles(std::move(entries));
}

std::string FSDirectory::fullPath() const { return directoryPath_.string(); }

std::string FSDirectory::fullPath(const std::string& name) const { return pathInDirectory(directoryPath_, name).string(); }

void FSDirectory::handleFileAction(WatchID, const std::string&, const std::string&, FileAction action, std::string) {
  switch (action) {
    case FileAction::Add:
    case FileAction::Delete:
    case FileAction::Moved:
      changed();
      break;
    case FileAction::Modified:
      // A write changes no name in the listing, and edited() reads the time afresh.
      break;
    default:
      printLine(storagemsg::kUnknownFileAction);
      break;
  }
}

}  // namespace halidor::storage
