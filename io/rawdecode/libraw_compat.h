// One place for the LibRaw API differences between 0.20 (Debian 12) and 0.21.
//
// What differs:
// - The options word for reading raw data: 0.21 has `imgdata.rawparams.options` with the
//   LIBRAW_RAWOPTIONS_* flags (CONVERTFLOAT_TO_INT = 2, ZEROFILTERS_FOR_MONOCHROMETIFFS = 256);
//   0.20 has `imgdata.params.raw_processing_options` with the LIBRAW_PROCESSING_* flags
//   (CONVERTFLOAT_TO_INT = 128, ZEROFILTERS_FOR_MONOCHROMETIFFS = 131072), whose default also
//   holds the two Sigma DP2 Quattro interpolation bits (default 176; 0.21's default is 2). So
//   "LibRaw's default plus zero-filters" is 2 or 258 there and 176 or 131248 here.
// - The memory limit for raw data: `imgdata.rawparams.max_raw_memory_mb` in 0.21,
//   `imgdata.params.max_raw_memory_mb` in 0.20.
// - `LibRaw::open_buffer` takes `const void*` in 0.21 and `void*` in 0.20 (it only reads).
// Everything else the raw loaders use (the processing parameters in `imgdata.params`, the
// progress and EXIF-parser callbacks, COLOR, thumbnails, copy_mem_image, convertFloatToInt
// and the error codes) is the same in both.
#pragma once

#include <cstddef>

#include <libraw/libraw.h>

namespace halidor {

/// LibRaw's read options: float raw data converted to integers and, when asked, the CFA
/// filters of monochrome TIFF-based files zeroed (LibRaw's default plus zero-filters).
inline void setLibRawReadOptions(LibRaw& raw, bool zeroFiltersForMonochromeTIFFs) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  unsigned options = LIBRAW_RAWOPTIONS_CONVERTFLOAT_TO_INT;
  if (zeroFiltersForMonochromeTIFFs) options |= LIBRAW_RAWOPTIONS_ZEROFILTERS_FOR_MONOCHROMETIFFS;
  raw.imgdata.rawparams.options = options;
#else
  unsigned options = LIBRAW_PROCESSING_DP2Q_INTERPOLATERG | LIBRAW_PROCESSING_DP2Q_INTERPOLATEAF |
                     LIBRAW_PROCESSING_CONVERTFLOAT_TO_INT;
  if (zeroFiltersForMonochromeTIFFs) options |= LIBRAW_PROCESSING_ZEROFILTERS_FOR_MONOCHROMETIFFS;
  raw.imgdata.params.raw_processing_options = options;
#endif
}

/// Whether the zero-filters option for monochrome TIFF-based files is set.
inline bool libRawZeroFiltersForMonochromeTIFFs(const LibRaw& raw) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  return (raw.imgdata.rawparams.options & LIBRAW_RAWOPTIONS_ZEROFILTERS_FOR_MONOCHROMETIFFS) != 0;
#else
  return (raw.imgdata.params.raw_processing_options & LIBRAW_PROCESSING_ZEROFILTERS_FOR_MONOCHROMETIFFS) != 0;
#endif
}

/// Whether float raw data is converted to integers while unpacking.
inline bool libRawConvertsFloatToInt(const LibRaw& raw) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  return (raw.imgdata.rawparams.options & LIBRAW_RAWOPTIONS_CONVERTFLOAT_TO_INT) != 0;
#else
  return (raw.imgdata.params.raw_processing_options & LIBRAW_PROCESSING_CONVERTFLOAT_TO_INT) != 0;
#endif
}

/// The most memory, in MB, LibRaw may take for one file's raw data.
inline void setLibRawMaxRawMemoryMB(LibRaw& raw, unsigned megabytes) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  raw.imgdata.rawparams.max_raw_memory_mb = megabytes;
#else
  raw.imgdata.params.max_raw_memory_mb = megabytes;
#endif
}

/// The memory limit set by setLibRawMaxRawMemoryMB (LibRaw's default is 2048).
inline unsigned libRawMaxRawMemoryMB(const LibRaw& raw) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  return raw.imgdata.rawparams.max_raw_memory_mb;
#else
  return raw.imgdata.params.max_raw_memory_mb;
#endif
}

/// LibRaw::open_buffer over bytes the caller keeps alive until the LibRaw object is recycled
/// or destroyed; LibRaw never writes to them.
inline int libRawOpenBuffer(LibRaw& raw, const void* data, size_t size) {
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  return raw.open_buffer(data, size);
#else
  return raw.open_buffer(const_cast<void*>(data), size);
#endif
}

}  // namespace halidor
