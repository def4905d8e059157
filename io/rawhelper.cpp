#include "io/rawhelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <link.h>
#endif
#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "io/rawdecode/librawdecoder.h"
#include "io/messages.h"

#if !defined(__APPLE__)
extern char** environ;
#endif

namespace halidor {

namespace {

// The process's environment, which the helper gets (a loadable bundle on macOS has no `environ`).
char** _environment() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

constexpr const char* kHelperName = "halidor-rawdecode";
// Descriptors handed to the helper are first moved this high, so that placing them at 0 and
// 3 to 6 in the child never overwrites one not yet placed.
constexpr int kFirstHighFd = 10;
// A result's largest image: OpenCV counts rows and columns in an int.
constexpr int64_t kMaxSide = INT_MAX;

std::atomic<uint64_t> _failures{0};

std::string _errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Formats one of the fixed reason texts of messages.h; the arguments are data.
template <typename... Args>
std::string _reason(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

void _fail(const std::string& reason) {
  _failures.fetch_add(1, std::memory_order_relaxed);
  std::printf(iomsg::kRawHelperFailed, reason.c_str());
}

const char* _signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGXCPU: return "SIGXCPU";
    case SIGPIPE: return "SIGPIPE";
    default: return "another signal";
  }
}

void _close(int& fd) {
  if (fd >= 0) ::close(fd);  // never retried after EINTR: the descriptor is gone either way
  fd = -1;
}

// An anonymous file in memory, closed on exec.
int _sharedFile(const char* name) {
#if defined(__linux__)
  return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
#else
  char path[] = "/tmp/halidor-raw-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd >= 0) ::unlink(path);
  return fd;
#endif
}

// A pipe closed on exec.
int _pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

bool _writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  off_t offset = 0;
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, std::min<size_t>(size, size_t(1) << 30), offset);  // at most 1 GiB a call
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    size -= size_t(n);
  }
  return true;
}

int _highCopy(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstHighFd); }

// A matrix over `data` inside the buffer of `u` that keeps the buffer alive; the caller has
// checked that it fits. A step of 0 means packed rows.
cv::Mat _sharingView(cv::UMatData* u, uint8_t* data, int rows, int cols, int type, size_t step) {
  cv::Mat m(rows, cols, type, data, step == 0 ? size_t(cv::Mat::AUTO_STEP) : step);
  m.u = u;
  CV_XADD(&u->refcount, 1);
  return m;
}

// The same over the start of `owner`'s buffer, of another shape and type.
cv::Mat _viewOf(const cv::Mat& owner, int rows, int cols, int type, size_t step) {
  return _sharingView(owner.u, owner.data, rows, cols, type, step);
}

// Owns a shared mapping of a result file for the matrices made over it: the last of them to
// go unmaps it.
class _MappingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    // New matrices (a caller re-creating one of ours) get ordinary memory.
    return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    ::munmap(u->origdata, u->size);
    delete u;
  }

  static const _MappingAllocator& instance() {
    static const _MappingAllocator allocator;
    return allocator;
  }
};

// The mapping of one result file with its reference count, and matrices sharing it.
class _SharedResult {
 public:
  _SharedResult(void* base, size_t size) {
    u_ = new cv::UMatData(&_MappingAllocator::instance());
    u_->data = u_->origdata = static_cast<uchar*>(base);
    u_->size = size;
    holder_ = view(1, int(std::min<size_t>(size, INT_MAX)), CV_8UC1, 0, 0);
  }
  // A matrix over `offset` of the mapping that keeps it alive; the caller has checked the bounds.
  cv::Mat view(int rows, int cols, int type, uint64_t offset, size_t step) const {
    return _sharingView(u_, u_->data + offset, rows, cols, type, step);
  }
  const uint8_t* base() const { return u_->data; }

 private:
  cv::UMatData* u_ = nullptr;
  cv::Mat holder_;  // the first reference; released with this object
};

bool _inside(const rawjob::Section& s, uint64_t fileSize) {
  return s.offset <= fileSize && s.size <= fileSize - s.offset;
}

// LibRaw's processed image as a matrix over `data`; false when its layout is not one of LibRaw's.
bool _pixelType(const RawProcessedImage& p, int& type, size_t& bytes) {
  if (!p.done || (p.colors != 1 && p.colors != 3 && p.colors != 4) || (p.bits != 8 && p.bits != 16) ||
      p.width <= 0 || p.height <= 0)
    return false;
  type = CV_MAKETYPE(p.bits == 16 ? CV_16U : CV_8U, p.colors);
  bytes = size_t(p.width) * size_t(p.height) * size_t(p.colors) * size_t(p.bits / 8);
  return true;
}

// Checks and takes a finished helper's result; `reason` says what is wrong otherwise.
bool _readResult(int fd, rawjob::Kind kind, RawJobOutput& out, std::string& reason) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < off_t(sizeof(rawjob::Result))) {
    reason = iomsg::kRawHelperIncomplete;
    return false;
  }
  const uint64_t fileSize = uint64_t(st.st_size);
  // Its pages exist already; the caller's first touches only map them (cheaper, measured, than
  // mapping them all up front).
  void* base = ::mmap(nullptr, size_t(fileSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    reason = _reason(iomsg::kRawHelperNoSharedMemory, _errorText(errno).c_str());
    return false;
  }
  const _SharedResult shared(base, size_t(fileSize));
  if (std::atomic_ref<uint32_t>(static_cast<rawjob::Result*>(base)->complete).load(std::memory_order_acquire) != 1) {
    reason = iomsg::kRawHelperIncomplete;
    return false;
  }
  rawjob::Result header;
  std::memcpy(&header, base, sizeof header);
  reason = iomsg::kRawHelperMalformed;
  if (header.magic != rawjob::kMagic || header.version != rawjob::kVersion || header.kind != kind) return false;
  for (const rawjob::Section& s : {header.pixels, header.raw, header.thumbnail})
    if (!_inside(s, fileSize)) return false;
  RawOpenInfo info = header.info;
  terminateRawInfoStrings(info);

  cv::Mat pixels;
  if (header.pixels.size > 0) {
    int type = 0;
    size_t bytes = 0;
    if (!_pixelType(info.processed, type, bytes) || bytes > header.pixels.size) return false;
    pixels = shared.view(info.processed.height, info.processed.width, type, header.pixels.offset, 0);
  } else {
    info.processed.done = false;
  }

  cv::Mat raw;
  const RawSensorLayout& layout = info.layout;
  if (header.raw.size > 0) {
    const int64_t rows = layout.rawHeight, cols = layout.rawWidth;
    if (!layout.hasRawImage || rows <= 0 || cols <= 0 || rows > kMaxSide || cols > kMaxSide ||
        layout.rawPitch != uint64_t(cols) * sizeof(uint16_t) || layout.rawPitch > header.raw.size / uint64_t(rows))
      return false;
    raw = shared.view(int(rows), int(cols), CV_16UC1, header.raw.offset, size_t(layout.rawPitch));
  }

  out.info = info;
  out.pixels = pixels;
  out.raw = raw;
  const uint8_t* thumbnail = shared.base() + header.thumbnail.offset;
  out.thumbnail.assign(thumbnail, thumbnail + header.thumbnail.size);
  return true;
}

// Waits until the helper closes its end of the status pipe (it has ended) or the time is up;
// false when it was killed for running too long.
bool _waitForEnd(pid_t pid, int statusFd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      return false;
    }
    pollfd p{statusFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      ::kill(pid, SIGKILL);
      return true;  // the exit status tells the rest
    }
    if (ready == 0) continue;
    char bytes[64];
    const ssize_t n = ::read(statusFd, bytes, sizeof bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;  // end of file: the helper's end is closed
  }
}

// Reaps the helper; false (and `reason`) unless it exited with status 0. A host that ignores
// SIGCHLD has its children reaped for it: their status is unknown, and the result's
// completeness decides.
bool _reap(pid_t pid, std::string& reason) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno == EINTR) continue;
    return true;  // ECHILD
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) {
    reason = _reason(iomsg::kRawHelperSignal, WTERMSIG(status), _signalName(WTERMSIG(status)));
  } else {
    reason = _reason(iomsg::kRawHelperExitStatus, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return false;
}

// Reaps a helper that has finished its job on a thread of its own, as soon as it has ended.
void _reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      std::string ignored;
      _reap(pid, ignored);
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: wait here instead
    std::string ignored;
    _reap(pid, ignored);
  }
}

struct _SpawnFiles {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  _SpawnFiles() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~_SpawnFiles() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

uint64_t rawHelperFailureCount() { return _failures.load(std::memory_order_relaxed); }

const std::string& rawHelperPath() {
  static const std::string path = [] {
    // The binary that holds this function: the engine's addon, or a program linked with the
    // engine (whose link-map name is empty).
    std::string binary;
    Dl_info info{};
#if defined(__linux__)
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&rawHelperFailureCount), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
      binary = map->l_name;
    if (binary.empty()) {
      char self[PATH_MAX + 1];
      const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
      if (n > 0) binary.assign(self, size_t(n));
    }
#else
    if (::dladdr(reinterpret_cast<void*>(&rawHelperFailureCount), &info) != 0 && info.dli_fname != nullptr)
      binary = info.dli_fname;
#endif
    if (char* resolved = ::realpath(binary.c_str(), nullptr)) {
      binary = resolved;
      std::free(resolved);
    }
    const size_t slash = binary.rfind('/');
    return (slash == std::string::npos ? std::string(".") : binary.substr(0, slash)) + "/" + kHelperName;
  }();
  return path;
}

RawHelperJob::RawHelperJob(const std::string& path) { _prepare(&path, nullptr, 0); }

RawHelperJob::RawHelperJob(const void* data, size_t size) { _prepare(nullptr, data, data == nullptr ? 0 : size); }

RawHelperJob::~RawHelperJob() {
  if (control_ != nullptr) ::munmap(control_, controlSize_);
  _close(controlFd_);
  _close(inputFd_);
}

bool RawHelperJob::_prepare(const std::string* path, const void* data, size_t size) {
  source_ = path != nullptr ? rawjob::kPath : rawjob::kBuffer;
  const size_t pathSize = path != nullptr ? path->size() : 0;
  controlSize_ = sizeof(rawjob::Control) + pathSize;
  controlFd_ = _sharedFile("halidor-raw-control");
  if (controlFd_ < 0 || ::ftruncate(controlFd_, off_t(controlSize_)) != 0) {
    setupError_ = _reason(iomsg::kRawHelperNoSharedMemory, _errorText(errno).c_str());
    return false;
  }
  void* mapped = ::mmap(nullptr, controlSize_, PROT_READ | PROT_WRITE, MAP_SHARED, controlFd_, 0);
  if (mapped == MAP_FAILED) {
    setupError_ = _reason(iomsg::kRawHelperNoSharedMemory, _errorText(errno).c_str());
    return false;
  }
  control_ = new (mapped) rawjob::Control();
  control_->source = source_;
  control_->pathSize = pathSize;
  if (pathSize > 0) std::memcpy(reinterpret_cast<char*>(control_ + 1), path->data(), pathSize);
#if defined(__linux__)
  // Only this mapping may write it from now on: a helper that LibRaw's bugs have subverted
  // cannot change what the next job on this file reads.
  ::fcntl(controlFd_, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
#endif

  if (source_ == rawjob::kBuffer) {
    inputFd_ = _sharedFile("halidor-raw-input");
    inputSize_ = size;
    if (inputFd_ < 0 || ::ftruncate(inputFd_, off_t(size)) != 0 || !_writeAll(inputFd_, data, size)) {
      setupError_ = _reason(iomsg::kRawHelperNoSharedMemory, _errorText(errno).c_str());
      return false;
    }
#if defined(__linux__)
    // The helper may read the bytes, never change them.
    ::fcntl(inputFd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
#endif
    control_->inputSize = size;
  }
  return true;
}

void RawHelperJob::stop() {
  if (control_ != nullptr) std::atomic_ref<uint32_t>(control_->stop).store(1, std::memory_order_relaxed);
}

bool RawHelperJob::run(const RawJobOptions& options, RawJobOutput& out) {
  if (!setupError_.empty()) {
    _fail(setupError_);
    return false;
  }
  rawjob::Control& c = *control_;
  c.kind = options.kind;
  c.halfSize = options.halfSize;
  c.monochromeTiffOption = options.monochromeTiffOption;
  c.quietOpen = options.quietOpen;
  c.withRawPlane = options.withRawPlane;
  c.addressSpaceLimit = options.addressSpaceLimit;

  int result = _sharedFile("halidor-raw-result");
  int status[2] = {-1, -1};
  if (result < 0 || _pipe(status) != 0) {
    _fail(_reason(iomsg::kRawHelperNoSharedMemory, _errorText(errno).c_str()));
    _close(result);
    return false;
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int high[5] = {_highCopy(devNull), _highCopy(controlFd_), _highCopy(result), _highCopy(status[1]),
                 _highCopy(inputFd_)};
  _close(status[1]);
  _close(devNull);

  pid_t pid = -1;
  int started = EBADF;
  if (high[0] >= 0 && high[1] >= 0 && high[2] >= 0 && high[3] >= 0 && (inputFd_ < 0 || high[4] >= 0)) {
    _SpawnFiles spawn;
    int prepared = posix_spawn_file_actions_adddup2(&spawn.actions, high[0], 0);
    if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(&spawn.actions, high[1], rawjob::kControlFd);
    if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(&spawn.actions, high[2], rawjob::kResultFd);
    if (prepared == 0) prepared = posix_spawn_file_actions_adddup2(&spawn.actions, high[3], rawjob::kStatusFd);
    if (prepared == 0 && high[4] >= 0)
      prepared = posix_spawn_file_actions_adddup2(&spawn.actions, high[4], rawjob::kInputFd);
    // Nothing else of this process reaches the helper, whatever its close-on-exec flags.
#if defined(__APPLE__)
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    if (prepared == 0) prepared = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, rawjob::kFirstUnusedFd);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#endif
    // The helper starts with no signal blocked and every signal at its default action.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setflags(&spawn.attributes, flags);

    const std::string& program = rawHelperPath();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    std::fflush(nullptr);  // what this process printed comes before the helper's lines
    started = prepared != 0 ? prepared
                            : ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv, _environment());
  }
  for (int& fd : high) _close(fd);
  if (started != 0) {
    _fail(_reason(iomsg::kRawHelperNotStarted, rawHelperPath().c_str(), _errorText(started).c_str()));
    _close(status[0]);
    _close(result);
    return false;
  }

  const bool inTime = _waitForEnd(pid, status[0], options.timeLimit);
  _close(status[0]);
  std::string reason;
  bool ok = false;
  if (inTime) {
    try {
      ok = _readResult(result, options.kind, out, reason);
    } catch (const std::exception& e) {  // no memory for the result's copies
      reason = e.what();
    }
  }
  _close(result);
  if (ok) {
    // A helper that finished closes its end of the pipe before it exits; the system takes a
    // while to take its memory back, which need not hold up this thread.
    _reapInBackground(pid);
    return true;
  }
  std::string ending;
  if (!_reap(pid, ending) && inTime && reason == iomsg::kRawHelperIncomplete) reason = ending;
  if (!inTime) reason = _reason(iomsg::kRawHelperTimeLimit, (long long)options.timeLimit.count());
  _fail(reason);
  return false;
}

}  // namespace halidor

namespace halidor {

namespace {

// This process's memory for an in-process job.
class _MemorySink : public rawjob::Sink {
 public:
  uint8_t* allocate(rawjob::Part part, size_t size) override {
    cv::Mat& m = part == rawjob::Part::pixels ? pixels : part == rawjob::Part::raw ? raw : thumbnail;
    m.create(1, int(size), CV_8UC1);
    return m.data;
  }
  cv::Mat pixels, raw, thumbnail;
};

}  // namespace

bool runRawJobInThisProcess(const RawJobOptions& options, const std::string* path, const void* data, size_t size,
                            RawJobOutput& out) {
  rawjob::Request request;
  request.kind = options.kind;
  request.source = path != nullptr ? rawjob::kPath : rawjob::kBuffer;
  if (path != nullptr) request.path = *path;
  request.data = data;
  request.size = data == nullptr ? 0 : size;
  request.halfSize = options.halfSize;
  request.monochromeTiffOption = options.monochromeTiffOption;
  request.quietOpen = options.quietOpen;
  request.withRawPlane = options.withRawPlane;
  _MemorySink sink;
  rawjob::run(request, sink, out.info);
  int type = 0;
  size_t bytes = 0;
  if (!sink.pixels.empty() && _pixelType(out.info.processed, type, bytes))
    out.pixels = _viewOf(sink.pixels, out.info.processed.height, out.info.processed.width, type, 0);
  const RawSensorLayout& layout = out.info.layout;
  if (!sink.raw.empty()) out.raw = _viewOf(sink.raw, layout.rawHeight, layout.rawWidth, CV_16UC1, size_t(layout.rawPitch));
  out.thumbnail.assign(sink.thumbnail.data, sink.thumbnail.data + sink.thumbnail.total());
  return true;
}

}  // namespace halidor
