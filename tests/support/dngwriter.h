// A small hand-written TIFF/DNG writer for test fixtures: the raw decoder's tests make their
// DNG files at run time instead of shipping camera files.
//
// Layout of a written file: the 8-byte header, IFD0, the raw IFD (a SubIFD of IFD0 when a
// preview is embedded; otherwise IFD0 is the raw image itself), then the preview's JPEG bytes
// and the raw strips (contiguous, whole rows, 16-bit samples in the file's byte order, other
// depths packed most significant bit first with every row starting on a byte). Tags are
// sorted; values that do not fit the 4-byte field follow their IFD, word-aligned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace halidor::test {

/// Byte order of a written file: "II" (little-endian) or "MM" (big-endian).
enum class DNGByteOrder { littleEndian, bigEndian };

/// Kind of sensor data in the raw IFD.
enum class DNGSensor {
  bayerRGGB,   ///< PhotometricInterpretation CFA (32803), 2 × 2 pattern R G / G B, 1 sample
  xTrans,      ///< CFA with a 6 × 6 X-Trans pattern; LibRaw treats it as X-Trans only with Make "FUJIFILM"
  linearRaw,   ///< LinearRaw (34892), 3 samples per pixel (R, G, B)
  monochrome,  ///< LinearRaw (34892), 1 sample per pixel
};

/// One calibration illuminant of the camera profile (the DNG tags numbered 1 or 2).
struct DNGCalibration {
  uint16_t illuminant = 21;                               ///< EXIF LightSource code (17 A, 21 D65, 23 D50)
  std::array<double, 9> colorMatrix{};                    ///< XYZ to camera, row-major 3 × 3
  std::optional<std::array<double, 9>> cameraCalibration;  ///< reference camera to this camera, 3 × 3
  std::optional<std::array<double, 9>> forwardMatrix;      ///< white-balanced camera to XYZ (D50), 3 × 3
};

/// One D65 calibration whose colour matrix is XYZ to linear sRGB (IEC 61966-2-1).
DNGCalibration defaultDNGCalibration();

/// One opcode of a DNG opcode list; every number is written big-endian.
struct DNGOpcode {
  uint32_t id = 0;
  uint32_t dngVersion = 0x01030000;
  uint32_t flags = 0;
  std::vector<uint8_t> parameters;
  std::optional<uint32_t> declaredLength;  ///< written instead of parameters.size() (for broken lists)
};

/// FixVignetteRadial (opcode 3): gain 1 + k0 r² + k1 r⁴ + k2 r⁶ + k3 r⁸ + k4 r¹⁰ about the optical
/// centre (cx, cy), given as fractions of the image width and height.
DNGOpcode fixVignetteRadialOpcode(double k0, double k1, double k2, double k3, double k4, double cx, double cy);

/// The bytes of an opcode list tag: a big-endian count (the number of opcodes unless
/// `declaredCount` is given) followed by each opcode's 16-byte header and parameters.
std::vector<uint8_t> opcodeListBytes(const std::vector<DNGOpcode>& opcodes,
                                     std::optional<uint32_t> declaredCount = std::nullopt);

/// A tag written as given, for fixtures with unusual or deliberately wrong entries. It
/// replaces a tag of the same number. With `valueField` the 4-byte value field holds that
/// number (in the file's byte order) and `data` is not written; otherwise `data` is written
/// verbatim (it must already be in the file's byte order) inline or as overflow data.
struct DNGTag {
  uint16_t tag = 0;
  uint16_t type = 7;  ///< TIFF field type (1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, 10 SRATIONAL)
  uint32_t count = 0;
  std::vector<uint8_t> data;
  std::optional<uint32_t> valueField;
};

/// What to write. The defaults give a 72 × 48 16-bit little-endian Bayer RGGB DNG of a
/// camera LibRaw 0.20 knows, with one D65 colour matrix and a flat value of 1000.
struct DNGOptions {
  int width = 72;   ///< LibRaw refuses images under 22 × 22
  int height = 48;  ///< full-size X-Trans decoding in LibRaw needs at least 512 × 512
  DNGSensor sensor = DNGSensor::bayerRGGB;
  int bitsPerSample = 16;  ///< 8 to 16
  DNGByteOrder byteOrder = DNGByteOrder::littleEndian;
  int rowsPerStrip = 16;  ///< the strips are contiguous

  std::string make = "Canon";  ///< LibRaw leaves normalized_make empty for makes it does not know
  std::string model = "Canon EOS 5D Mark IV";
  std::string uniqueCameraModel = "Canon EOS 5D Mark IV";  ///< not written when empty
  int orientation = 1;  ///< EXIF Orientation 1 to 8; 0 writes no Orientation tag

  /// The colour profile: zero, one or two illuminants (ColorMatrix1/2 and their companions).
  /// The default is one D65 matrix, the XYZ to linear sRGB matrix of IEC 61966-2-1.
  std::vector<DNGCalibration> calibrations = {defaultDNGCalibration()};
  std::optional<std::array<double, 3>> analogBalance;
  std::optional<std::array<double, 3>> asShotNeutral;  ///< written instead of asShotWhiteXY when both are set
  std::optional<std::array<double, 2>> asShotWhiteXY;

  uint32_t blackLevel = 0;                ///< one value for every CFA site and sample
  std::optional<uint32_t> whiteLevel;     ///< default 2^bitsPerSample − 1

  cv::Mat preview;  ///< 8-bit BGR; when not empty it is embedded as a JPEG in IFD0, the raw data in a SubIFD

  /// Bytes of the three opcode list tags (see opcodeListBytes); an empty list writes no tag.
  std::vector<uint8_t> opcodeList1, opcodeList2, opcodeList3;

  /// Sample value at column x, row y, sample s (0 for CFA data; 0, 1, 2 = R, G, B for LinearRaw);
  /// clamped to 0 … 2^bitsPerSample − 1. Empty: 1000 everywhere.
  std::function<uint32_t(int x, int y, int sample)> pixel;

  std::vector<DNGTag> extraTags;  ///< added to, or replacing tags of, the raw IFD
};

/// Where the parts of a written file start (byte offsets from the start of the file).
struct DNGLayout {
  size_t ifd0 = 0;
  size_t rawIFD = 0;  ///< equals ifd0 without a preview
  size_t previewData = 0, previewSize = 0;
  size_t rawData = 0, rawSize = 0;
  size_t fileSize = 0;
};

/// The CFA colour (0 red, 1 green, 2 blue) at column x, row y of a CFA sensor's pattern; −1
/// for LinearRaw and monochrome data.
int dngCFAColor(DNGSensor sensor, int x, int y);

/// The bytes of a DNG file; `layout`, when given, receives the offsets of its parts.
/// Throws std::invalid_argument for options that cannot be written (size, bits, strips).
std::vector<uint8_t> makeDNGBytes(const DNGOptions& options, DNGLayout* layout = nullptr);

/// Writes makeDNGBytes(options) to `path` through a temporary file in the same folder that
/// is then renamed; false (and no file at `path`) when writing fails. Throws as
/// makeDNGBytes does for options it cannot write.
bool writeDNG(const std::string& path, const DNGOptions& options);

/// A named set of options for the decoder comparisons.
struct DNGFixture {
  std::string name;
  DNGOptions options;
};

/// Sound files of every kind the raw decoders meet: a textured 12-bit Bayer file; a big-endian
/// 12-bit packed one of odd size, rotated, with two calibrations, a preview and a vignetting
/// opcode; a 512 × 512 X-Trans; LinearRaw RGB; 8-bit monochrome.
std::vector<DNGFixture> dngFixtureSet();

/// Ways to break a DNG for the bad-input tests.
enum class DNGDefect {
  empty,                ///< zero bytes
  truncatedHeader,      ///< the first 6 bytes of the header only
  truncatedInIFD,       ///< cut in the middle of IFD0's entries
  truncatedPixels,      ///< cut half-way through the raw strips
  badByteOrderMark,     ///< "IM" instead of "II"
  ifdOffsetPastEnd,     ///< the header points past the end of the file
  stripOffsetPastEnd,   ///< StripOffsets points past the end of the file
  garbageTags,          ///< tags LibRaw reads with wrong types, huge counts and offsets past the end
  ifdLoop,              ///< IFD0's next-IFD pointer and a SubIFD point back at IFD0
  opcodeListOverrun,    ///< an OpcodeList3 whose opcode count and parameter length run past its bytes
  vignetteNonFinite,    ///< an OpcodeList3 FixVignetteRadial holding NaN and infinity
};

/// Every DNGDefect, for table tests.
const std::vector<DNGDefect>& allDNGDefects();

/// A short name of a defect ("truncatedPixels"), for test output.
const char* dngDefectName(DNGDefect defect);

/// The bytes of `base` broken as `defect` says.
std::vector<uint8_t> makeBrokenDNGBytes(DNGDefect defect, const DNGOptions& base = {});

}  // namespace halidor::test
