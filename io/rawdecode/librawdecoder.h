// Camera raw decoding with LibRaw in the calling process: LibRaw's set-up and processing
// parameters (linear, camera-native, not white-balanced), the EXIF callback that reads the
// DNG opcode lists and the photometric interpretation, and LibRaw's processing into 16-bit
// RGB. What it finds goes into a RawOpenInfo; the engine makes the image format and finishes
// the pixels from that (io/rawimage.h).
//
// LibRaw crashes on some crafted files, so the engine runs this only inside the raw decoder
// helper program (io/rawdecode/main.cpp), which links nothing but LibRaw; tests and benchmarks
// run it directly to compare with the helper.
//
// A decoder belongs to one thread; LibRaw calls its progress and EXIF callbacks on that
// thread. The stop flag it is given may be set from any thread or process. LibRaw's result
// codes are printed by name and never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <libraw/libraw.h>

#include "io/rawdecode/rawinfo.h"

namespace halidor {

/// LibRaw's progress callback; `context` is the LibRawDecoder. Prints the stage and returns non-zero once its stop flag is set.
int progressHandler(void* context, enum LibRaw_progress stage, int iteration, int expected);
/// LibRaw's EXIF-parser callback; `context` is the LibRawDecoder, `ifp` LibRaw's stream at the tag's value, `len` the TIFF count.
void exifCallbackHandler(void* context, int tag, int type, int len, unsigned int ord, void* ifp, INT64 base);
/// The colour data of LibRaw's that the colour records are made from, copied.
RawColorData rawColorData(const libraw_colordata_t& color);

/// Decodes one raw file or buffer with LibRaw. Construction opens and unpacks it and reads its
/// metadata, colour data and vignette parameters; process() runs LibRaw's processing.
class LibRawDecoder {
 public:
  /// Opens the file at `path`; `monochromeTiffOption` zeroes the CFA filters of monochrome TIFF-based files.
  LibRawDecoder(std::string path, bool halfSize, bool monochromeTiffOption);
  /// Opens `size` bytes at `data`, which must stay alive and unchanged as long as the decoder.
  LibRawDecoder(const void* data, size_t size, bool halfSize, bool monochromeTiffOption);
  ~LibRawDecoder();
  LibRawDecoder(const LibRawDecoder&) = delete;
  LibRawDecoder& operator=(const LibRawDecoder&) = delete;

  /// A flag (null for none) that makes LibRaw cancel at its next progress report once non-zero; read atomically.
  void setStopFlag(const uint32_t* stop) { stop_ = stop; }
  /// Runs LibRaw's processing and copies its image (channels in RGB order, rows packed) into `allocate(bytes)`; info().processed describes it. False, with the reason printed, when there is none. Call it at most once.
  bool process(const std::function<uint8_t*(size_t bytes)>& allocate);
  /// Calls LibRaw's unpack_thumb (unless unpacking failed) and records its result in info().
  void unpackThumbnail();
  /// The embedded JPEG preview's bytes as LibRaw holds them; empty without one.
  std::span<const uint8_t> thumbnailJPEG() const;
  /// LibRaw's whole single-plane raw image (info().layout: rawHeight rows of rawPitch bytes); null without one.
  const uint8_t* rawImage() const;

  /// What is known of the file.
  const RawOpenInfo& info() const { return info_; }

 private:
  friend int progressHandler(void*, enum LibRaw_progress, int, int);
  friend void exifCallbackHandler(void*, int, int, int, unsigned int, void*, INT64);

  void _init(bool monochromeTiffOption);
  void _applyParameters(bool beforeUnpack);
  void _load();
  void _describe();
  void _readOpcodeList(int len, LibRaw_abstract_datastream* stream);
  void _readPhotometricInterpretation(int type, int len, unsigned ord, LibRaw_abstract_datastream* stream);
  bool _isXTrans() const;

  bool halfSize_ = false;
  RawOpenInfo info_;
  const uint32_t* stop_ = nullptr;
  std::unique_ptr<LibRaw> libraw_;
};

}  // namespace halidor
