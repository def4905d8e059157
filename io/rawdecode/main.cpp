// halidor-rawdecode: the engine's raw decoder helper. The engine starts one per job, with the
// descriptors of io/rawdecode/rawjob.h; it runs LibRaw on one raw file, writes what LibRaw
// found into the shared result file and exits. If LibRaw crashes on the file, only this
// process dies. It links LibRaw and nothing of the engine's that needs more, so that it starts
// in a few milliseconds.
//
// Single-threaded but for LibRaw's worker threads. It ends with _exit: the system takes back
// LibRaw's memory faster than its destructors would.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <fcntl.h>
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include "io/messages.h"
#include "io/rawdecode/librawdecoder.h"
#include "io/rawdecode/rawjob.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALIDOR_RAWDECODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALIDOR_RAWDECODE_ASAN 1
#endif
#endif

#if defined(HALIDOR_RAWDECODE_ASAN)
// AddressSanitizer reserves terabytes of address space, so RLIMIT_AS cannot bound this build.
// Its own allocator limit stands in for it: a larger single allocation fails as it would
// under the limit (the environment's ASAN_OPTIONS still come on top).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=16384"; }
static_assert(halidor::rawjob::kAddressSpaceLimitMB == 16384, "the allocation limit above is the engine's address-space limit");
#endif

namespace halidor {
namespace {

using rawjob::Section;

// Exit statuses of a helper that could not work; the engine reports the status.
constexpr int kExitNotStarted = 64, kExitBadControl = 65, kExitNoResult = 66;

uint64_t _pageAligned(uint64_t n) {
  static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// The result file, grown one page-aligned section at a time. Sections stay mapped until exit.
class ResultFile : public rawjob::Sink {
 public:
  explicit ResultFile(int fd) : fd_(fd) {}

  // A writable section of `size` bytes; null when the file cannot grow. Its pages are
  // allocated and mapped at once, which costs less than a page fault on each.
  uint8_t* section(size_t size, Section& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t offset = end_, end = _pageAligned(end_ + size);
    if (::ftruncate(fd_, off_t(end)) != 0) return nullptr;
#if defined(__linux__)
    if (::fallocate(fd_, 0, off_t(offset), off_t(end - offset)) != 0) return nullptr;
    constexpr int kPopulate = MAP_POPULATE;
#else
    constexpr int kPopulate = 0;
#endif
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | kPopulate, fd_, off_t(offset));
    if (p == MAP_FAILED) return nullptr;
    end_ = end;
    out = Section{offset, size};
    return static_cast<uint8_t*>(p);
  }

  // Shared memory costs more to allocate than private memory: the pixels' section is made on
  // another thread while LibRaw processes.
  void expect(rawjob::Part part, size_t size) override {
    if (part != rawjob::Part::pixels || size == 0 || prepared_.valid()) return;
    prepared_ = std::async(std::launch::async, [this, size] {
      Prepared p;
      p.data = section(size, p.section);
      return p;
    });
  }

  uint8_t* allocate(rawjob::Part part, size_t size) override {
    Section& s = part == rawjob::Part::pixels ? result.pixels : part == rawjob::Part::raw ? result.raw : result.thumbnail;
    if (part == rawjob::Part::pixels && prepared_.valid()) {
      const Prepared p = prepared_.get();
      if (p.data != nullptr && size <= p.section.size) {
        s = Section{p.section.offset, size};
        return p.data;
      }
      // Larger than expected: the prepared pages go back.
      if (p.data != nullptr) release(p.data, p.section);
    }
    return section(size, s);
  }

  // The record the sections are entered in; written at offset 0 at the end.
  rawjob::Result result;

 private:
  struct Prepared {
    uint8_t* data = nullptr;
    Section section;
  };

  void release(uint8_t* data, const Section& section) {
    ::munmap(data, section.size);
#if defined(__linux__)
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(section.offset), off_t(section.size));
#endif
  }

  int fd_;
  uint64_t end_ = 0;
  std::mutex mutex_;
  std::future<Prepared> prepared_;
};

// Read-only view of a shared file of `size` bytes; null for no bytes.
const uint8_t* _mapInput(int fd, uint64_t size) {
  if (size == 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) < size) return nullptr;
  void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
}

void _applyLimits(const rawjob::Control& control) {
  const rlimit noCore{0, 0};  // a crash on a hostile file leaves no core file behind
  ::setrlimit(RLIMIT_CORE, &noCore);
#if !defined(HALIDOR_RAWDECODE_ASAN)
  if (control.addressSpaceLimit > 0) {
    const rlimit space{rlim_t(control.addressSpaceLimit), rlim_t(control.addressSpaceLimit)};
    ::setrlimit(RLIMIT_AS, &space);
  }
#endif
}

int _main() {
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output must not end the job
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the engine is gone: so is its job
#endif
  struct stat st {};
  if (::fstat(rawjob::kResultFd, &st) != 0 || ::fstat(rawjob::kControlFd, &st) != 0) {
    std::fputs(iomsg::kRawHelperUsage, stderr);
    return kExitNotStarted;
  }

  // The control record and the path after it.
  if (uint64_t(st.st_size) < sizeof(rawjob::Control)) return kExitBadControl;
  const size_t controlSize = size_t(st.st_size);
  void* mapped = ::mmap(nullptr, controlSize, PROT_READ, MAP_SHARED, rawjob::kControlFd, 0);
  if (mapped == MAP_FAILED) return kExitBadControl;
  const auto& control = *static_cast<const rawjob::Control*>(mapped);
  if (control.magic != rawjob::kMagic || control.version != rawjob::kVersion ||
      control.pathSize > controlSize - sizeof(rawjob::Control) ||
      (control.kind != rawjob::kOpen && control.kind != rawjob::kDecode) ||
      (control.source != rawjob::kPath && control.source != rawjob::kBuffer))
    return kExitBadControl;

  rawjob::Request request;
  request.kind = rawjob::Kind(control.kind);
  request.source = rawjob::Source(control.source);
  request.path.assign(reinterpret_cast<const char*>(&control + 1), size_t(control.pathSize));
  if (request.source == rawjob::kBuffer) {
    request.data = _mapInput(rawjob::kInputFd, control.inputSize);
    request.size = size_t(control.inputSize);
    if (request.size > 0 && request.data == nullptr) return kExitBadControl;
  }
  request.halfSize = control.halfSize != 0;
  request.monochromeTiffOption = control.monochromeTiffOption != 0;
  request.quietOpen = control.quietOpen != 0;
  request.withRawPlane = control.withRawPlane != 0;
  request.stop = &control.stop;

  _applyLimits(control);

  ResultFile file(rawjob::kResultFd);
  Section headerSection;
  auto* header = reinterpret_cast<rawjob::Result*>(file.section(sizeof(rawjob::Result), headerSection));
  if (header == nullptr) return kExitNoResult;
  rawjob::Result& result = file.result;
  // The decoder is left to the exit: LibRaw's buffers go with the process.
  static std::unique_ptr<LibRawDecoder> decoder;
  decoder = rawjob::run(request, file, result.info);
  result.kind = control.kind;
  result.complete = 0;
  std::memcpy(header, &result, sizeof result);
  std::atomic_ref<uint32_t>(header->complete).store(1, std::memory_order_release);
  // Done: the engine may go on at once, while the system takes this process's memory back.
  std::fflush(stdout);
  ::close(rawjob::kStatusFd);
  return 0;
}

}  // namespace
}  // namespace halidor

int main() { ::_exit(halidor::_main()); }
