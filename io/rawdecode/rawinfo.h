// What LibRaw reports about one raw file, in plain numbers and characters that need no LibRaw
// header: the loader's flags, the camera's identification and colour data, the sensor's
// layout and black levels, the geometry of the raw plane, the processed image and the
// embedded thumbnail's result. LibRaw's side (the raw decoder helper) fills it; the engine's
// raw loaders build the image format and finish the pixels from it. Also the pure functions
// both sides use.
//
// Values and pure functions only: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace halidor {

/// Entries of LibRaw's cblack array (LIBRAW_CBLACK_SIZE): four per-colour levels, the pattern's rows and columns, then the pattern.
inline constexpr size_t kRawCBlackSize = 4104;
/// Rows and columns of the colour table: every colour-filter pattern LibRaw knows (2 × 8 Bayer words, 6 × 6 X-Trans, 16 × 16 Leaf and rotated Fuji) repeats within 48.
inline constexpr int kRawColorTableSize = 48;
/// LibRaw's colour index for a site of a sensor without colour filters.
inline constexpr int kRawNoFilterColor = 6;
/// Bytes of LibRaw's make and model strings, terminator included.
inline constexpr size_t kRawNameSize = 64;

/// The sensor as LibRaw describes it after unpacking, and where its raw plane lies.
struct RawSensorLayout {
  /// LibRaw's filters word: 0 without colour filters, 9 X-Trans, 1 Leaf, ≥ 1000 a Bayer pattern.
  uint32_t filters = 0;
  /// Number of colours (3 for RGB sensors, 4 for CMYG and the like).
  int32_t colors = 0;
  /// Filter letters by colour index ("RGBG"), NUL-terminated.
  char cdesc[5] = {};
  /// LibRaw's COLOR(row, col) for row, col < kRawColorTableSize, row-major.
  std::array<uint8_t, kRawColorTableSize * kRawColorTableSize> colorTable{};
  /// The black level common to every site.
  uint32_t black = 0;
  /// The white level.
  uint32_t maximum = 0;
  /// LibRaw's per-colour and pattern black levels.
  std::array<uint32_t, kRawCBlackSize> cblack{};
  /// Whether LibRaw holds a single-plane raw image (rawdata.raw_image).
  bool hasRawImage = false;
  /// The whole sensor array: columns, rows and bytes per row.
  int32_t rawWidth = 0, rawHeight = 0;
  uint64_t rawPitch = 0;
  /// The visible area inside it.
  int32_t leftMargin = 0, topMargin = 0, visibleWidth = 0, visibleHeight = 0;
};

/// LibRaw's colour data that the camera colour records are made of (its float storage kept).
struct RawColorData {
  /// One DNG calibration (libraw_dng_color_t): EXIF LightSource code and its matrices.
  struct DNGEntry {
    /// EXIF LightSource code.
    uint16_t illuminant = 0;
    /// CameraCalibration, ColorMatrix and ForwardMatrix as LibRaw holds them (zero when absent).
    float calibration[4][4] = {};
    float colormatrix[4][3] = {};
    float forwardmatrix[3][4] = {};
  };
  /// The file's first and second calibration.
  DNGEntry dng[2];
  /// dng_levels.analogbalance.
  float analogBalance[4] = {};
  /// XYZ to camera of LibRaw's camera table.
  float camXYZ[4][3] = {};
  /// Camera to sRGB.
  float rgbCam[3][4] = {};
  /// EXIF ColorSpace (1 sRGB, 2 Adobe RGB).
  int32_t exifColorSpace = 0;
};

/// What LibRaw's processing step left, and how (decode jobs).
struct RawProcessedImage {
  /// Whether dcraw_process and the copy succeeded with a supported layout.
  bool done = false;
  /// Columns, rows, channels (1, 3 or 4) and bits per sample (8 or 16) of the image.
  int32_t width = 0, height = 0, colors = 0, bits = 0;
  /// params.user_mul as processing ended.
  float userMul[4] = {};
};

/// Everything a raw loader knows of a file once LibRaw has opened and unpacked (and perhaps processed) it.
struct RawOpenInfo {
  /// Whether LibRaw's open step failed.
  bool openFailed = false;
  /// Whether LibRaw's unpack step failed (nothing more is then known of the file).
  bool unpackFailed = false;
  /// PhotometricInterpretation LinearRaw.
  bool linearDNG = false;
  /// Fujifilm X-Trans (normalised make "Fujifilm", filters 9).
  bool xTrans = false;
  bool hasVignetteParams = false;
  /// k0..k4, cx, cy of the last usable FixVignetteRadial.
  std::array<double, 7> vignetteParams{};
  /// The size the vignette correction normalises to (LibRaw's output size once known).
  int32_t width = 0, height = 0;
  /// cblack[c] + black for red, green, blue and the second green.
  std::array<double, 4> blackLevels{};
  /// LibRaw's flip code (sizes.flip).
  int32_t flip = 0;
  /// idata.make, model, normalized_make, normalized_model; NUL-terminated.
  char make[kRawNameSize] = {}, model[kRawNameSize] = {};
  char normalizedMake[kRawNameSize] = {}, normalizedModel[kRawNameSize] = {};
  /// The colour data of the records.
  RawColorData color;
  /// The sensor and its raw plane.
  RawSensorLayout layout;
  /// LibRaw's processed image (decode jobs).
  RawProcessedImage processed;
  /// Whether unpack_thumb was called, and its result code.
  bool thumbnailUnpacked = false;
  int32_t thumbnailResult = 0;
};

static_assert(std::is_trivially_copyable_v<RawOpenInfo>, "RawOpenInfo travels between processes as bytes");

/// Ends every string of `info` within its array (a result from another process may not).
void terminateRawInfoStrings(RawOpenInfo& info);

/// True for LibRaw's success and its two thumbnail warnings; prints one line for every other code.
bool checkLibRawReturnValue(int code);
/// Divides m[0..2] by their maximum.
void normalizeMuls(double* m);
/// v with its eight bytes in reverse order.
double lEndian(double v);
/// The EXIF orientation (1 to 8) of LibRaw's flip code (sizes.flip); 1 for codes outside 0 to 7.
int exifOrientationFromLibRawFlip(int flip);

}  // namespace halidor
