// Camera raw decoding through LibRaw into linear, camera-native 16-bit RGB (colour space RAW,
// pixel order rgb, not white-balanced) with the camera's colour records in the DNG manner,
// the EXIF orientation, the make and model, the DNG FixVignetteRadial correction and the
// embedded JPEG preview.
//
// A loader belongs to one thread at a time; LibRaw calls its progress and EXIF callbacks on
// that thread. Only stop() may be called from another thread. Separate loaders share nothing.
// LibRaw's result codes are printed by name and never thrown: a failure leaves an empty image.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libraw/libraw.h>
#include <opencv2/core.hpp>

#include "core/image.h"

namespace halidor {

/// True for LibRaw's success and its two thumbnail warnings; prints one line for every other code.
bool checkLibRawReturnValue(int code);
/// LibRaw's progress callback; `context` is the RawLoader. Prints the stage and returns non-zero once stop() was called.
int progressHandler(void* context, enum LibRaw_progress stage, int iteration, int expected);
/// LibRaw's EXIF-parser callback; `context` is the RawLoader, `ifp` LibRaw's stream at the tag's value, `len` the TIFF count.
void exifCallbackHandler(void* context, int tag, int type, int len, unsigned int ord, void* ifp, INT64 base);
/// Divides m[0..2] by their maximum.
void normalizeMuls(double* m);
/// v with its eight bytes in reverse order.
double lEndian(double v);

/// The EXIF orientation (1 to 8) of LibRaw's flip code (sizes.flip); 1 for codes outside 0 to 7.
int exifOrientationFromLibRawFlip(int flip);
/// The xy of an EXIF LightSource code of the DNG calibration table (17, 19 to 23); false for any other code.
bool lightSourceXY(int code, double xy[2]);
/// The colour records of a file from LibRaw's colour data: the DNG entries, else cam_xyz, else rgb_cam, else the EXIF colour space.
std::vector<ColorSpaceData> colorSpaceRecordsFromLibRaw(const libraw_colordata_t& color);

/// Reader of one DNG opcode list (big-endian: a 32-bit count, then per opcode a 16-byte
/// header of id, DNG version, flags and parameter length, then the parameters). Only
/// FixVignetteRadial (id 3: seven doubles k0..k4, cx, cy) is taken.
class DNGOpcodeParser {
 public:
  /// A list of `size` bytes, zero-filled, to be filled through data().
  explicit DNGOpcodeParser(size_t size);

  /// The list's bytes.
  uint8_t* data() { return bytes_.data(); }
  /// Number of bytes.
  size_t size() const { return bytes_.size(); }
  /// Shortens the list to the bytes actually read (never lengthens it).
  void truncate(size_t size);

  /// Reads every opcode. A list whose count or lengths run past its bytes is corrupt and none of its opcodes is used.
  void parse();
  /// Reads the opcode at `offset` (which must leave room for its 16-byte header) and returns the offset after it.
  size_t parseOpcode(size_t offset);

  /// Opcode count of the list (0 until parse()).
  uint32_t opcodeCount = 0;
  /// Whether a usable FixVignetteRadial was found (56 bytes of finite numbers).
  bool foundVignette = false;
  /// k0, k1, k2, k3, k4, cx, cy of the last usable FixVignetteRadial.
  std::array<double, 7> vignetteParams{};

 private:
  uint32_t _u32(size_t offset) const;
  double _f64(size_t offset) const;

  std::vector<uint8_t> bytes_;
};

/// A decoded raw image with its format (colour space RAW, orientation 1, pixel order rgb by default).
struct DemosaicedRawImage {
  DemosaicedRawImage();
  /// The pixels.
  cv::Mat mat;
  /// Their format.
  ImageFormat format;
};

/// Decodes one raw file or buffer with LibRaw. Construction opens it and reads its metadata,
/// colour records and vignette parameters; demosaic() fills `image`.
class RawLoader {
 public:
  /// Opens the file at `path`; `monochromeTiffOption` zeroes the CFA filters of monochrome TIFF-based files.
  RawLoader(std::string path, bool halfSize, bool monochromeTiffOption);
  /// Opens `size` bytes at `data`, which must stay alive and unchanged as long as the loader.
  RawLoader(const void* data, size_t size, bool halfSize, bool monochromeTiffOption);
  virtual ~RawLoader();
  RawLoader(const RawLoader&) = delete;
  RawLoader& operator=(const RawLoader&) = delete;

  /// Runs LibRaw's processing and leaves the 16-bit RGB result in `image` (empty on failure). Call it at most once.
  virtual void demosaic();
  /// The embedded JPEG preview, tagged sRGB/bgr; an empty matrix when the file has none.
  Image getThumbnail();
  /// The visible part of LibRaw's single-plane raw data (shared, valid while the loader lives) with the loader's format; empty without such data.
  Image getRawImage();
  /// The whole sensor array as CV_16UC1 over LibRaw's buffer (no copy); empty before unpacking or without single-plane data.
  cv::Mat rawDataMat();
  /// The visible region of rawDataMat() (margins removed, iwidth × iheight); empty as rawDataMat() is.
  cv::Mat rawContentMat();
  /// The colour-filter letter ('R', 'G', 'B', ...) at column x, row y; '\0' for a sensor without colour filters.
  char sensorColor(size_t x, size_t y);
  /// Fujifilm X-Trans sensor (LibRaw filters 9).
  bool isXTrans() const;
  /// Not a linear DNG and LibRaw holds a single-plane raw image.
  bool isMosaiced() const;
  /// Sets the FixVignetteRadial parameters k0..k4, cx, cy.
  void setVignetteCorrectionParams(const double* params);
  /// Has no effect: the decoded image is never white-balanced.
  void setColorMultipliersFromWhitePoint(const double* whiteXY);
  /// Asks LibRaw to cancel at its next progress report; safe from any thread.
  void stop();

  /// Multiplies every pixel of a CV_16UC3 `image` by the vignette gain, when parameters are set.
  void applyVignetteCorrection();
  /// One value times the vignette gain at column x, row y, saturated to 0..65535.
  void correctVignette(uint16_t& value, int x, int y) const;
  /// Three values times the vignette gain at column x, row y.
  void correctVignette(cv::Vec3w& pixel, int x, int y) const;

  /// Whether the file's PhotometricInterpretation is LinearRaw.
  bool isLinearDNG() const { return linearDNG_; }
  /// Whether FixVignetteRadial parameters are set.
  bool hasVignetteParams() const { return hasVignetteParams_; }
  /// k0..k4, cx, cy.
  const std::array<double, 7>& vignetteParams() const { return vignetteParams_; }
  /// Whether LibRaw's open step failed.
  bool openFailed() const { return openFailed_; }
  /// Whether LibRaw's unpack step failed.
  bool unpackFailed() const { return unpackFailed_; }
  /// Size the vignette correction normalises to (LibRaw's output size once known).
  int width() const { return width_; }
  /// See width().
  int height() const { return height_; }
  /// cblack[c] + black for red, green, blue and the second green of a Bayer sensor, after unpacking.
  const std::array<double, 4>& blackLevels() const { return blackLevels_; }
  /// 65535 / white level once the streaming loader has scaled the raw data; 1 before.
  double scale() const { return scale_; }
  /// The LibRaw instance (for the streaming loader and tests).
  LibRaw* libRaw() { return libraw_.get(); }

  /// The decoded image and its format (colour space RAW, pixel order rgb, orientation, metadata, records).
  Image image;

 protected:
  bool halfSize_ = false;
  bool vignetteCorrectionEnabled_ = true;
  bool linearDNG_ = false;
  int width_ = 0, height_ = 0;
  std::array<double, 4> blackLevels_{};
  double scale_ = 1.0;
  bool unpackFailed_ = false;
  bool openFailed_ = false;
  bool blackSubtracted_ = false;
  bool hasVignetteParams_ = false;
  std::array<double, 7> vignetteParams_{};

  /// The gain 1 + k0 r² + ... + k4 r¹⁰ at column x, row y of a width_ × height_ image.
  double vignetteGain(int x, int y) const;

 private:
  friend int progressHandler(void*, enum LibRaw_progress, int, int);
  friend void exifCallbackHandler(void*, int, int, int, unsigned int, void*, INT64);

  void _init(bool halfSize, bool monochromeTiffOption);
  void _applyParameters(bool beforeUnpack);
  void _load();
  void _readOpcodeList(int len, LibRaw_abstract_datastream* stream);
  void _readPhotometricInterpretation(int type, int len, unsigned ord, LibRaw_abstract_datastream* stream);

  std::unique_ptr<LibRaw> libraw_;
  std::atomic<bool> stopRequested_{false};
};

}  // namespace halidor
