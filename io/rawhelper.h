// Running the raw decoder helper program (halidor-rawdecode, beside the binary that holds the
// engine): LibRaw crashes on some crafted files, so the engine never runs it in its own
// process. One job is one helper process: started with posix_spawn, handed the file (a path,
// or the bytes in a sealed shared-memory file) and nothing else, limited in time and address
// space, and always reaped (one that finished, on a thread of its own while the system takes its
// memory back). Its result comes back in shared memory: the helper writes the
// pixels and the raw plane there and they are mapped here, not copied again; the matrices
// returned keep the mapping alive.
//
// A helper that crashes, is killed, runs past its time limit or leaves no complete result
// makes the job fail with one warning line; the calling process is never harmed.
//
// Jobs run on the caller's thread and block it; any number of threads may run jobs at once.
// A job object belongs to one thread, but stop() may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "io/rawdecode/rawinfo.h"
#include "io/rawdecode/rawjob.h"

namespace halidor {

/// How long one job may run: past it the helper is killed. A 150-megapixel file takes a few seconds.
inline constexpr std::chrono::milliseconds kRawHelperTimeLimit{60000};
/// Address space one helper may map (RLIMIT_AS), in bytes. A full-size decode maps about 20 MB per megapixel: room for 800 megapixels, five times the largest cameras'.
inline constexpr uint64_t kRawHelperAddressSpaceLimit = rawjob::kAddressSpaceLimitMB << 20;

/// What one job asks of the helper.
struct RawJobOptions {
  /// Open only, or open and process.
  rawjob::Kind kind = rawjob::kDecode;
  /// LibRaw's half-size decoding (X-Trans: full size, halved afterwards).
  bool halfSize = false;
  /// Zero the CFA filters of monochrome TIFF-based files (false for ".raf" and ".3fr").
  bool monochromeTiffOption = true;
  /// Open without printing (LibRaw's lines were printed by an earlier job on the same file).
  bool quietOpen = false;
  /// Open jobs: hand back LibRaw's raw plane too.
  bool withRawPlane = false;
  /// Past this the helper is killed.
  std::chrono::milliseconds timeLimit = kRawHelperTimeLimit;
  /// RLIMIT_AS of the helper in bytes; 0 for no limit.
  uint64_t addressSpaceLimit = kRawHelperAddressSpaceLimit;
};

/// What a finished job gives: what LibRaw found, and the matrices over the shared result (empty when the job made none).
struct RawJobOutput {
  RawOpenInfo info;
  /// LibRaw's processed image (decode jobs): 8- or 16-bit, 1, 3 or 4 channels in RGB order.
  cv::Mat pixels;
  /// LibRaw's whole raw plane, CV_16UC1 (open jobs of files with single-plane data).
  cv::Mat raw;
  /// The embedded JPEG preview's bytes (open jobs).
  std::vector<uint8_t> thumbnail;
};

/// One raw file and the jobs run on it.
class RawHelperJob {
 public:
  /// Jobs on the file at `path` (opened by the helper, as the path is given).
  explicit RawHelperJob(const std::string& path);
  /// Jobs on a copy of `size` bytes at `data` (null data counts as no bytes); the bytes need to live only during the call.
  RawHelperJob(const void* data, size_t size);
  ~RawHelperJob();
  RawHelperJob(const RawHelperJob&) = delete;
  RawHelperJob& operator=(const RawHelperJob&) = delete;

  /// Runs one job to its end; false, with a warning line printed, when the helper could not run or gave no complete, well-formed result.
  bool run(const RawJobOptions& options, RawJobOutput& out);
  /// Asks the running job, and every later one, to cancel at LibRaw's next progress report; any thread.
  void stop();

 private:
  bool _prepare(const std::string* path, const void* data, size_t size);

  int controlFd_ = -1;
  int inputFd_ = -1;
  rawjob::Control* control_ = nullptr;
  size_t controlSize_ = 0;
  uint64_t inputSize_ = 0;
  rawjob::Source source_ = rawjob::kPath;
  std::string setupError_;
};

/// Runs the same job with LibRaw in this process, crashes and all: for the tests and benchmarks that compare the helper with it, never for files from outside.
bool runRawJobInThisProcess(const RawJobOptions& options, const std::string* path, const void* data, size_t size,
                            RawJobOutput& out);

/// Helpers that failed (crashed, were killed, ran out of time, could not start or gave no usable result) since the process started.
uint64_t rawHelperFailureCount();

/// The helper program's path: "halidor-rawdecode" in the directory of the binary that holds the engine's code.
const std::string& rawHelperPath();

}  // namespace halidor
