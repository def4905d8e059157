/*
 * Turns raw inotify records into listener calls. addWatch registers a directory with the kernel
 * and stores its listener under the watch descriptor; watch() starts the thread, whose loop sleeps
 * in poll() and hands each block it reads to _dispatch. There the descriptor leads back to the
 * listener, and a rename found whole becomes one call. The mutex guards the table shared by
 * callers and thread, and is released before a listener runs.
 */
#include "storage/filewatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace halidor::storage {
namespace {

// IN_ONLYDIR makes adding anything but a directory fail; IN_EXCL_UNLINK stops events for files
// already unlinked but still held open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_ONLYDIR | IN_EXCL_UNLINK;

struct _Event {
  int wd;
  std::uint32_t mask;
  std::uint32_t cookie;
  std::string name;
  bool consumed = false;  // the IN_MOVED_TO half of a rename already reported as Moved
};

}  // namespace

FileWatcher::FileWatcher() {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FileWatcher::~FileWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Closed only after the join, so the thread cannot poll or read a descriptor number that was
  // closed and perhaps reused.
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

WatchID FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener) {
  if (inotify_ < 0 || listener == nullptr) return -1;
  const int wd = ::inotify_add_watch(inotify_, directory.c_str(), kWatchMask);
  if (wd < 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // inotify returns the same descriptor for a directory already watched, so adding it again
  // replaces its listener.
  watches_[wd] = Watch{directory, listener};
  return wd;
}

void FileWatcher::watch() {
  if (thread_.joinable() || inotify_ < 0 || wake_ < 0) return;
  thread_ = std::thread([this] { _run(); });
}

void FileWatcher::_run() {
  // Big enough for many events at once; aligned for struct inotify_event.
  alignas(struct inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the inotify descriptor, so a stop request wins over events still queued.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
    if (length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (length <= 0) return;
    _dispatch(buffer, long(length));
  }
}

void FileWatcher::_dispatch(const char* buffer, long length) {
  // The whole block is parsed first, so that the first half of a rename can look ahead for its
  // second.
  std::vector<_Event> events;
  for (long offset = 0; offset + long(sizeof(inotify_event)) <= length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    _Event e{event->wd, event->mask, event->cookie, event->len > 0 ? std::string(event->name) : std::string()};
    events.push_back(std::move(e));
    // Records vary in length: len counts the name with its NUL padding, and is 0 when there is no
    // name.
    offset += long(sizeof(inotify_event)) + long(event->len);
  }

  for (std::size_t i = 0; i < events.size(); ++i) {
    _Event& e = events[i];
    if (e.consumed) continue;
    // Handled before the lookup below, because an overflow record carries descriptor -1, which
    // matches no watch.
    if (e.mask & IN_Q_OVERFLOW) {
      // Events were lost: tell every listener that something was added.
      std::vector<std::pair<int, Watch>> all;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        all.assign(watches_.begin(), watches_.end());
      }
      for (auto& [wd, watch] : all) watch.listener->handleFileAction(wd, watch.directory, "", FileAction::Add, "");
      continue;
    }
    Watch watch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = watches_.find(e.wd);
      if (found == watches_.end()) continue;
      if (e.mask & IN_IGNORED) {  // the watch ended (directory deleted or unmounted)
        watches_.erase(found);
        continue;
      }
      // Copied so that the listener runs without the lock and may itself call addWatch.
      watch = found->second;
    }
    FileAction action;
    std::string oldName;
    std::string name = e.name;
    if (e.mask & IN_CREATE) {
      action = FileAction::Add;
    } else if (e.mask & IN_DELETE) {
      action = FileAction::Delete;
    } else if (e.mask & IN_MOVED_FROM) {
      // A rename inside the directory queues MOVED_FROM and MOVED_TO with one cookie.
      action = FileAction::Delete;
      // Renaming a.jpg to b.jpg gives one Moved with name b.jpg and oldName a.jpg. With no partner
      // in this block, or one under another watch, the halves are reported as Delete and Add.
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        _Event& to = events[j];
        if (!to.consumed && (to.mask & IN_MOVED_TO) && to.cookie == e.cookie && to.wd == e.wd) {
          to.consumed = true;
          action = FileAction::Moved;
          oldName = name;
          name = to.name;
          break;
        }
      }
    } else if (e.mask & IN_MOVED_TO) {
      action = FileAction::Add;
    } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      action = FileAction::Modified;
    } else {
      continue;
    }
    watch.listener->handleFileAction(e.wd, watch.directory, name, action, oldName);
  }
}

}  // namespace halidor::storage
