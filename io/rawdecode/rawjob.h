// One job of the raw decoder, and the exchange between the engine and its raw decoder helper
// program (halidor-rawdecode), which both sides are built with. One job per helper process:
//
//   descriptor 3  the control file: a Control followed by the file's path (path jobs). The
//                 engine writes it (and may set `stop` while the helper runs); the helper can
//                 only read it.
//   descriptor 4  the result file, empty at start. The helper grows it and writes a Result
//                 at offset 0 and page-aligned sections after it (LibRaw's processed pixels,
//                 the raw plane, the thumbnail's JPEG bytes).
//   descriptor 5  the write end of a pipe: the helper closes it once its result is complete,
//                 and it closes anyway when the helper ends, however it ends.
//   descriptor 6  the raw file's bytes (buffer jobs), sealed.
//   0 is /dev/null, 1 and 2 are the engine's; nothing else is open in the helper.
//
// The helper sets `complete` last, just before it exits with status 0. Every number the engine
// reads from the result is checked before use: a helper that LibRaw's bugs have subverted
// must not be able to make the engine read outside its mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "io/rawdecode/rawinfo.h"

namespace halidor {
class LibRawDecoder;
}  // namespace halidor

namespace halidor::rawjob {

inline constexpr uint32_t kMagic = 0x4A524448;  // "HDRJ" little-endian
inline constexpr uint32_t kVersion = 1;

/// The engine's address-space limit for a helper, in MB (sanitizer builds bound single allocations by it instead).
inline constexpr uint64_t kAddressSpaceLimitMB = 16384;

inline constexpr int kControlFd = 3;
inline constexpr int kResultFd = 4;
inline constexpr int kStatusFd = 5;
inline constexpr int kInputFd = 6;
inline constexpr int kFirstUnusedFd = 7;

/// What the helper does.
enum Kind : uint32_t {
  /// Open and unpack: the loader's findings, the thumbnail's bytes and, when asked, the raw plane.
  kOpen = 1,
  /// Open, unpack and process: the loader's findings and LibRaw's processed pixels.
  kDecode = 2,
};

/// Where the raw file is.
enum Source : uint32_t {
  kPath = 1,    ///< the path after the control record
  kBuffer = 2,  ///< the bytes of descriptor 6
};

/// The control record at offset 0 of descriptor 3.
struct Control {
  /// kMagic and kVersion: a control file of this build.
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  /// A Kind.
  uint32_t kind = kDecode;
  /// A Source.
  uint32_t source = kPath;
  /// LibRaw's half-size decoding.
  uint8_t halfSize = 0;
  /// The raw option flag (zero the CFA filters of monochrome TIFF-based files).
  uint8_t monochromeTiffOption = 0;
  /// Open without printing (the second job of a loader, whose first job printed the same lines).
  uint8_t quietOpen = 0;
  /// Open jobs: hand back the raw plane too.
  uint8_t withRawPlane = 0;
  /// RLIMIT_AS for the decode, in bytes; 0 for none.
  uint64_t addressSpaceLimit = 0;
  /// Bytes of descriptor 6 (buffer jobs).
  uint64_t inputSize = 0;
  /// Bytes of the path that follows this record (path jobs), without a terminator.
  uint64_t pathSize = 0;
  /// Non-zero asks LibRaw to cancel at its next progress report; accessed atomically.
  alignas(8) uint32_t stop = 0;
};

/// A part of the result file, page-aligned.
struct Section {
  /// Bytes from the start of the file.
  uint64_t offset = 0;
  /// Bytes; 0 for a part the job did not make.
  uint64_t size = 0;
};

/// The record at offset 0 of descriptor 4.
struct Result {
  /// As in Control.
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  /// The job's Kind.
  uint32_t kind = 0;
  /// 1 once every other field and section is written; accessed atomically.
  alignas(8) uint32_t complete = 0;
  /// What LibRaw found.
  RawOpenInfo info;
  /// LibRaw's processed image (decode jobs): info.processed says its layout, rows packed.
  Section pixels;
  /// LibRaw's raw plane (open jobs): info.layout.rawHeight rows of info.layout.rawPitch bytes.
  Section raw;
  /// The embedded JPEG preview (open jobs).
  Section thumbnail;
};

static_assert(std::is_trivially_copyable_v<Control> && std::is_trivially_copyable_v<Result>);

/// The parts of a job's result that are bytes of their own.
enum class Part { pixels, raw, thumbnail };

/// Where a job's bytes go: sections of the result file in the helper, this process's memory in tests.
class Sink {
 public:
  virtual ~Sink() = default;
  /// `size` (more than 0) writable bytes for `part`; null when there is no room for them.
  virtual uint8_t* allocate(Part part, size_t size) = 0;
  /// About `size` bytes for `part` will be asked for later: a sink may get them ready meanwhile.
  virtual void expect(Part part, size_t size) {}
};

/// One job: what to do, on which file, how.
struct Request {
  /// What to do.
  Kind kind = kDecode;
  /// Where the file is.
  Source source = kPath;
  /// The file (path jobs).
  std::string path;
  /// Its bytes (buffer jobs), alive during the job.
  const void* data = nullptr;
  /// Bytes at `data`.
  size_t size = 0;
  /// As in Control.
  bool halfSize = false;
  bool monochromeTiffOption = true;
  bool quietOpen = false;
  bool withRawPlane = false;
  /// Cancels LibRaw once non-zero (see Control::stop); may be null.
  const uint32_t* stop = nullptr;
};

// LibRaw's failures are in `info` as a decoder's own would be; an exception (no memory) is
// printed as a raw loading error and leaves `info` as of a file that could not be opened.
/// Runs one job with LibRaw in this process: `info` receives what was found, `sink` the bytes. Returns the decoder (null after an exception), which holds LibRaw's memory until the caller drops it.
std::unique_ptr<LibRawDecoder> run(const Request& request, Sink& sink, RawOpenInfo& info);

}  // namespace halidor::rawjob
