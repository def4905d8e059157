// The LibRaw settings of every raw decode in the engine, written once: the raw decoder, the
// benchmarks and the tests that run LibRaw directly all take them from here.
#pragma once

#include <libraw/libraw.h>

#include "io/rawdecode/libraw_compat.h"

namespace halidor {

/// LibRaw's demosaicing choices (params.user_qual).
enum LibRawQuality : int {
  kLibRawLinear = 0,
  kLibRawVNG = 1,
  kLibRawPPG = 2,  ///< patterned pixel grouping: what the raw loaders use
  kLibRawAHD = 3,
};

// 8096, not 8192: kept on purpose, as files that decode today must go on decoding.
/// How much memory, in MB, LibRaw may take for one file's raw data (LibRaw's own default is 2048).
inline constexpr unsigned kLibRawMaxRawMemoryMB = 8096;

/// Read options and memory limit, set before a file is opened; `zeroFiltersForMonochromeTIFFs` is the raw option flag of the loaders.
inline void setLibRawOpenSettings(LibRaw& raw, bool zeroFiltersForMonochromeTIFFs) {
  setLibRawReadOptions(raw, zeroFiltersForMonochromeTIFFs);
  setLibRawMaxRawMemoryMB(raw, kLibRawMaxRawMemoryMB);
}

/// Processing parameters: linear 16-bit camera-native RGB, neither rotated nor flipped, no automatic brightness, no white balance or camera matrix, highlights clipped, PPG demosaicing.
inline void setLibRawProcessingParams(libraw_output_params_t& p) {
  p.output_bps = 16;
  p.user_flip = 0;  // the orientation travels in the image format instead
  p.no_auto_bright = 1;
  p.no_auto_scale = 0;
  p.gamm[0] = p.gamm[1] = 1.0;  // linear
  p.output_color = 0;           // camera-native colour
  p.use_camera_wb = 0;
  p.use_camera_matrix = 0;
  p.highlight = 0;
  // PPG rather than AHD: kept on purpose, the source copies kept in process files were decoded with it.
  p.user_qual = kLibRawPPG;
}

}  // namespace halidor
