/*
 * Runs one LibRaw job in the calling process. After opening the file or buffer, an open job copies
 * the preview and raw plane into sink memory, while a decode job lets processing draw its memory
 * from the sink. The findings are copied to `info` last, so they include what those steps changed.
 * An exception replaces them with a failed-open record.
 */
#include "io/rawdecode/rawjob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "io/messages.h"
#include "io/rawdecode/librawdecoder.h"

namespace halidor::rawjob {

namespace {

// Standard output goes to /dev/null while it lives (LibRaw's lines of a repeated open).
class QuietStdout {
 public:
  explicit QuietStdout(bool quiet) {
    if (!quiet) return;
    // Text already buffered must leave before descriptor 1 is switched; the destructor flushes
    // again so that silenced text does not surface after the restore.
    std::fflush(stdout);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a saved copy output could not be restored, so it then stays unsilenced. The switch
    // affects the whole process, other threads included.
    if (saved_ >= 0 && null >= 0) ::dup2(null, 1);
    if (null >= 0) ::close(null);
  }
  ~QuietStdout() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

std::unique_ptr<LibRawDecoder> run(const Request& request, Sink& sink, RawOpenInfo& info) {
  std::unique_ptr<LibRawDecoder> decoder;
  try {
    {
      // Unwinding ends the silence before the catch block runs, so its error line is still
      // printed.
      QuietStdout quiet(request.quietOpen);
      if (request.source == kPath) {
        decoder = std::make_unique<LibRawDecoder>(request.path, request.halfSize, request.monochromeTiffOption);
      } else {
        decoder = std::make_unique<LibRawDecoder>(request.data, request.size, request.halfSize,
                                                  request.monochromeTiffOption);
      }
    }
    // The open above repeats what the engine's loader did before anyone could ask it to stop.
    decoder->setStopFlag(request.stop);
    bool packedRaw = false;
    if (request.kind == kOpen) {
      decoder->unpackThumbnail();
      const std::span<const uint8_t> jpeg = decoder->thumbnailJPEG();
      if (!jpeg.empty()) {
        uint8_t* p = sink.allocate(Part::thumbnail, jpeg.size());
        if (p == nullptr) throw std::bad_alloc();
        std::memcpy(p, jpeg.data(), jpeg.size());
      }
      const RawSensorLayout& layout = decoder->info().layout;
      const uint8_t* raw = request.withRawPlane ? decoder->rawImage() : nullptr;
      if (raw != nullptr) {
        // Packed rows: two bytes per column.
        const size_t rowBytes = size_t(layout.rawWidth) * sizeof(uint16_t);
        uint8_t* p = sink.allocate(Part::raw, rowBytes * size_t(layout.rawHeight));
        if (p == nullptr) throw std::bad_alloc();
        for (size_t y = 0; y < size_t(layout.rawHeight); ++y)
          std::memcpy(p + rowBytes * y, raw + size_t(layout.rawPitch) * y, rowBytes);
        packedRaw = true;
      }
    } else {
      // LibRaw's image will be about this large (16 bits per colour); the sink may prepare its
      // memory while LibRaw processes.
      const RawOpenInfo& found = decoder->info();
      // Only an estimate: 6000 × 4000 with 3 colours announces 144,000,000 bytes.
      if (!found.unpackFailed && found.width > 0 && found.height > 0)
        sink.expect(Part::pixels, size_t(found.width) * size_t(found.height) *
                                      size_t(std::max(found.layout.colors, 1)) * sizeof(uint16_t));
      decoder->process([&](size_t bytes) { return sink.allocate(Part::pixels, bytes); });
    }
    info = decoder->info();
    // The copied rows have no padding, so LibRaw's own pitch no longer fits them: 6000 columns
    // give 12000 bytes. This must follow the assignment above, which would overwrite it.
    if (packedRaw) info.layout.rawPitch = uint64_t(info.layout.rawWidth) * sizeof(uint16_t);
  } catch (const std::exception& e) {
    std::printf(iomsg::kRawLoadError, e.what());
    info = RawOpenInfo();
    info.openFailed = info.unpackFailed = true;
    decoder.reset();
  }
  return decoder;
}

}  // namespace halidor::rawjob
