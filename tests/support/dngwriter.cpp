/*
 * Builds small DNG files in memory for tests, whole or deliberately damaged, and can save them to
 * disk. makeDNGBytes checks the options, packs the pixels, fills one or two tag directories,
 * computes every offset from the directory sizes and then emits the parts in that order. Tag
 * values are encoded in the file's byte order as they are added, while opcode lists are big-endian
 * in either kind of file. The damaged variants reuse the same path, either by editing finished
 * bytes or by adding tags that replace computed ones. Rejected options end in exceptions; a failed
 * write to disk gives false.
 */
#include "support/dngwriter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace halidor::test {

namespace {

// TIFF field types and their sizes in bytes.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10;

// Tag numbers (TIFF 6.0, TIFF/EP and DNG 1.4).
enum : uint16_t {
  kNewSubfileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
  kPhotometric = 262, kMake = 271, kModel = 272, kStripOffsets = 273, kOrientation = 274,
  kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279, kPlanarConfiguration = 284,
  kSoftware = 305, kSubIFDs = 330, kCFARepeatPatternDim = 33421, kCFAPattern = 33422,
  kDNGVersion = 50706, kDNGBackwardVersion = 50707, kUniqueCameraModel = 50708, kCFAPlaneColor = 50710,
  kCFALayout = 50711, kBlackLevelRepeatDim = 50713, kBlackLevel = 50714, kWhiteLevel = 50717,
  kColorMatrix1 = 50721, kColorMatrix2 = 50722, kCameraCalibration1 = 50723, kCameraCalibration2 = 50724,
  kAnalogBalance = 50727, kAsShotNeutral = 50728, kAsShotWhiteXY = 50729, kCalibrationIlluminant1 = 50778,
  kCalibrationIlluminant2 = 50779, kForwardMatrix1 = 50964, kForwardMatrix2 = 50965, kOpcodeList1 = 51008,
  kOpcodeList2 = 51009, kOpcodeList3 = 51022,
};

// A 6 × 6 X-Trans pattern (0 red, 1 green, 2 blue): 20 green, 8 red and 8 blue sites, every row
// and column holding all three colours.
constexpr uint8_t kXTrans[6][6] = {
    {1, 1, 0, 1, 1, 2}, {1, 1, 2, 1, 1, 0}, {2, 0, 1, 0, 2, 1},
    {1, 1, 2, 1, 1, 0}, {1, 1, 0, 1, 1, 2}, {0, 2, 1, 2, 0, 1},
};

// Appends the most significant byte first, so 0x01020304 becomes 01 02 03 04. Opcode lists call
// this directly because DNG fixes their byte order regardless of the file's.
void _putBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Writes numbers in the file's byte order.
class Encoder {
 public:
  explicit Encoder(bool bigEndian) : big_(bigEndian) {}

  // Only the low 16 bits of v are kept; callers pass values that have to fit.
  void u16(std::vector<uint8_t>& out, uint32_t v) const {
    if (big_) {
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    } else {
      out.push_back(uint8_t(v));
      out.push_back(uint8_t(v >> 8));
    }
  }
  void u32(std::vector<uint8_t>& out, uint32_t v) const {
    if (big_) {
      _putBigEndian32(out, v);
    } else {
      for (int shift = 0; shift <= 24; shift += 8) out.push_back(uint8_t(v >> shift));
    }
  }
  // Overwrites four bytes in place without growing the vector, so at + 4 must not pass its end.
  void u32At(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
    std::vector<uint8_t> bytes;
    u32(bytes, v);
    std::copy(bytes.begin(), bytes.end(), out.begin() + at);
  }

 private:
  bool big_;
};

// One directory entry. count is the number of values, not bytes, and data holds them already
// encoded in the file's order. When valueField is set it is written straight into the entry's
// four-byte slot and data is ignored, which lets a caller state a count or offset that matches
// nothing.
struct Entry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> data;
  std::optional<uint32_t> valueField;
  bool verbatim = false;  // given by the caller: never patched with computed offsets
};

// Collects entries in any order and serializes them in one go. It keeps only a pointer to the
// encoder, which must outlive it.
class IFD {
 public:
  explicit IFD(const Encoder& enc) : enc_(&enc) {}

  // Each tag appears once: a later entry replaces an earlier one with the same number.
  // makeDNGBytes relies on this to let extraTags override what it generated.
  void set(Entry e) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.tag == e.tag; });
    if (it != entries_.end()) *it = std::move(e);
    else entries_.push_back(std::move(e));
  }
  void shorts(uint16_t tag, const std::vector<uint32_t>& values) {
    Entry e{tag, kShort, uint32_t(values.size()), {}, {}, false};
    for (uint32_t v : values) enc_->u16(e.data, v);
    set(std::move(e));
  }
  void longs(uint16_t tag, const std::vector<uint32_t>& values) {
    Entry e{tag, kLong, uint32_t(values.size()), {}, {}, false};
    for (uint32_t v : values) enc_->u32(e.data, v);
    set(std::move(e));
  }
  void bytes(uint16_t tag, uint16_t type, const std::vector<uint8_t>& values) {
    set(Entry{tag, type, uint32_t(values.size()), values, {}, false});
  }
  // The terminating zero is part of the value and is included in the count, as TIFF requires.
  void ascii(uint16_t tag, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    bytes(tag, kAscii, data);
  }
  // Rationals with the largest power-of-ten denominator up to 10^6 that holds the value.
  void rationals(uint16_t tag, const std::vector<double>& values, bool isSigned) {
    // Each value becomes a numerator and denominator pair, eight bytes in data, but counts as one.
    Entry e{tag, isSigned ? kSRational : kRational, uint32_t(values.size()), {}, {}, false};
    const double limit = isSigned ? 2147483647.0 : 4294967295.0;
    for (double v : values) {
      // NaN and infinity are refused here, since the casts below would be undefined for them.
      if (!std::isfinite(v) || (!isSigned && v < 0) || std::fabs(v) > limit)
        throw std::invalid_argument("DNG writer: rational value out of range");
      // The denominator shrinks until the numerator fits in 32 bits. An unsigned 5000 would need
      // 5000000000 over 1000000, so it is stored as 500000000 over 100000.
      uint32_t den = 1000000;
      while (den > 1 && std::fabs(v) * den > limit) den /= 10;
      const double scaled = std::round(v * den);
      // Negative numerators go through int32_t to get their two's complement bits: -0.5 is
      // -500000, stored as 0xFFF85EE0.
      enc_->u32(e.data, isSigned ? uint32_t(int32_t(scaled)) : uint32_t(scaled));
      enc_->u32(e.data, den);
    }
    set(std::move(e));
  }
  // The pointer refers into the entry vector, so a later set() or write() can invalidate it or
  // leave it on another entry.
  Entry* find(uint16_t tag) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.tag == tag; });
    return it == entries_.end() ? nullptr : &*it;
  }

  // Bytes of the directory plus its overflow data.
  size_t size() const {
    // Two bytes for the entry count, twelve per entry and four for the next-directory offset.
    // Values over four bytes are stored after that, rounded up to an even length, so one entry
    // with 9 bytes of data takes 2 + 12 + 4 + 10 = 28. This must agree with write(), because file
    // offsets are computed from it before anything is written.
    size_t n = 2 + 12 * entries_.size() + 4;
    for (const Entry& e : entries_)
      if (!e.valueField && e.data.size() > 4) n += (e.data.size() + 1) & ~size_t(1);
    return n;
  }

  void write(std::vector<uint8_t>& out, uint32_t nextIFD) {
    // TIFF wants the entries in ascending tag order, while the callers add them in whatever order
    // suits them.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const size_t start = out.size();
    // Offsets in a TIFF count from the start of the file, so out must already hold everything that
    // precedes this directory.
    size_t overflow = start + 2 + 12 * entries_.size() + 4;
    std::vector<uint8_t> extra;
    enc_->u16(out, uint32_t(entries_.size()));
    for (const Entry& e : entries_) {
      enc_->u16(out, e.tag);
      enc_->u16(out, e.type);
      enc_->u32(out, e.count);
      if (e.valueField) {
        enc_->u32(out, *e.valueField);
      } else if (e.data.size() > 4) {
        enc_->u32(out, uint32_t(overflow + extra.size()));
        extra.insert(extra.end(), e.data.begin(), e.data.end());
        // Keeps the next value's offset even; size() rounds in the same way.
        if (extra.size() & 1) extra.push_back(0);
      } else {
        // Values of up to four bytes sit in the entry itself, at the front of the slot with zeros
        // behind them. Because data is already in file order, it is copied as bytes and not as a
        // number.
        std::vector<uint8_t> field = e.data;
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
      }
    }
    enc_->u32(out, nextIFD);
    out.insert(out.end(), extra.begin(), extra.end());
  }

 private:
  const Encoder* enc_;
  std::vector<Entry> entries_;
};

int _samplesPerPixel(DNGSensor sensor) { return sensor == DNGSensor::linearRaw ? 3 : 1; }
bool _isCFA(DNGSensor sensor) { return sensor == DNGSensor::bayerRGGB || sensor == DNGSensor::xTrans; }
// Colour planes of the camera profile: 1 for monochrome, 3 otherwise.
int _colorPlanes(DNGSensor sensor) { return sensor == DNGSensor::monochrome ? 1 : 3; }

// The raw strips: whole rows, 16-bit samples in the file's order, 8-bit as bytes, other
// depths packed most significant bit first with each row padded to a whole byte.
std::vector<uint8_t> _rawStrips(const DNGOptions& o, const Encoder& enc, size_t& rowBytes) {
  const int samples = _samplesPerPixel(o.sensor);
  const uint32_t maxCode = (1u << o.bitsPerSample) - 1;
  const size_t perRow = size_t(o.width) * samples;
  // Rounded up to whole bytes: 73 samples of 12 bits are 876 bits, which take 110 bytes with 4
  // bits of padding. The strip sizes and offsets are later derived from this figure.
  rowBytes = (perRow * o.bitsPerSample + 7) / 8;
  std::vector<uint8_t> out;
  out.reserve(rowBytes * o.height);
  for (int y = 0; y < o.height; ++y) {
    uint64_t bitBuffer = 0;
    int bitCount = 0;
    for (int x = 0; x < o.width; ++x) {
      for (int s = 0; s < samples; ++s) {
        // Without a pixel function every sample is 1000. Clamping keeps an oversized value from
        // spilling into its neighbours when bits are packed; at 8 bits the default becomes 255.
        const uint32_t v = std::min(o.pixel ? o.pixel(x, y, s) : 1000u, maxCode);
        if (o.bitsPerSample == 16) {
          enc.u16(out, v);
        } else if (o.bitsPerSample == 8) {
          out.push_back(uint8_t(v));
        } else {
          // New samples enter at the low end and whole bytes leave from the top of the pending
          // bits. With 12-bit samples 0xABC and 0xDEF, the first emits AB and keeps 4 bits, the
          // second emits CD and EF. Bits already emitted stay in the buffer but are cut off by the
          // uint8_t cast.
          bitBuffer = (bitBuffer << o.bitsPerSample) | v;
          bitCount += o.bitsPerSample;
          while (bitCount >= 8) {
            out.push_back(uint8_t(bitBuffer >> (bitCount - 8)));
            bitCount -= 8;
          }
        }
      }
    }
    // Left-aligns the leftover bits and fills the rest with zeros, so that the next row starts on
    // a byte boundary.
    if (bitCount > 0) out.push_back(uint8_t(bitBuffer << (8 - bitCount)));
  }
  return out;
}

// The n-plane forms of a 3-colour profile's matrices (DNG sizes them by ColorPlanes).
std::vector<double> _colorRows(const std::array<double, 9>& m, int planes) {
  // A colour matrix has one row of three per plane, so a single plane keeps the first three
  // numbers.
  return std::vector<double>(m.begin(), m.begin() + 3 * planes);
}
// A camera calibration is planes by planes, which leaves a single number for monochrome.
std::vector<double> _squareMatrix(const std::array<double, 9>& m, int planes) {
  if (planes == 3) return {m.begin(), m.end()};
  return {m[0]};
}
// A forward matrix has three rows and one column per plane, so a single plane keeps the first
// column, at indices 0, 3 and 6 of the row-major array.
std::vector<double> _forwardMatrix(const std::array<double, 9>& m, int planes) {
  if (planes == 3) return {m.begin(), m.end()};
  return {m[0], m[3], m[6]};
}
template <size_t N>
std::vector<double> _firstPlanes(const std::array<double, N>& v, int planes) {
  return std::vector<double>(v.begin(), v.begin() + std::min<size_t>(N, planes));
}

// Tags describing the camera and its profile; IFD0 holds them whatever the layout.
void _addCameraTags(IFD& ifd, const DNGOptions& o) {
  ifd.bytes(kDNGVersion, kByte, {1, 4, 0, 0});
  // Opcode lists came with DNG 1.3, so a file that has them asks for a reader of at least that
  // version; others ask for 1.1. Lists passed through extraTags are not considered here.
  const bool hasOpcodes = !o.opcodeList1.empty() || !o.opcodeList2.empty() || !o.opcodeList3.empty();
  ifd.bytes(kDNGBackwardVersion, kByte, {1, uint8_t(hasOpcodes ? 3 : 1), 0, 0});
  ifd.ascii(kMake, o.make);
  ifd.ascii(kModel, o.model);
  if (!o.uniqueCameraModel.empty()) ifd.ascii(kUniqueCameraModel, o.uniqueCameraModel);
  ifd.ascii(kSoftware, "halidor test DNG writer");
  // Orientation 0 means leaving the tag out, not writing a zero.
  if (o.orientation != 0) ifd.shorts(kOrientation, {uint32_t(o.orientation)});

  const int planes = _colorPlanes(o.sensor);
  if (o.calibrations.size() > 2) throw std::invalid_argument("DNG writer: at most two calibration illuminants");
  // The position in the list picks the tag: the first calibration fills the tags ending in 1, the
  // second those ending in 2.
  for (size_t i = 0; i < o.calibrations.size(); ++i) {
    const DNGCalibration& c = o.calibrations[i];
    ifd.rationals(i == 0 ? kColorMatrix1 : kColorMatrix2, _colorRows(c.colorMatrix, planes), true);
    ifd.shorts(i == 0 ? kCalibrationIlluminant1 : kCalibrationIlluminant2, {c.illuminant});
    if (c.cameraCalibration)
      ifd.rationals(i == 0 ? kCameraCalibration1 : kCameraCalibration2, _squareMatrix(*c.cameraCalibration, planes), true);
    if (c.forwardMatrix)
      ifd.rationals(i == 0 ? kForwardMatrix1 : kForwardMatrix2, _forwardMatrix(*c.forwardMatrix, planes), true);
  }
  if (o.analogBalance) ifd.rationals(kAnalogBalance, _firstPlanes(*o.analogBalance, planes), false);
  // DNG allows only one of the two white balance tags, so the neutral wins when both are given.
  if (o.asShotNeutral) ifd.rationals(kAsShotNeutral, _firstPlanes(*o.asShotNeutral, planes), false);
  else if (o.asShotWhiteXY) ifd.rationals(kAsShotWhiteXY, {(*o.asShotWhiteXY)[0], (*o.asShotWhiteXY)[1]}, false);
}

// Tags of the raw image itself, with placeholder strip offsets.
void _addRawTags(IFD& ifd, const DNGOptions& o, size_t strips, size_t rowBytes) {
  const int samples = _samplesPerPixel(o.sensor);
  ifd.longs(kNewSubfileType, {0});
  ifd.longs(kImageWidth, {uint32_t(o.width)});
  ifd.longs(kImageLength, {uint32_t(o.height)});
  // TIFF expects one depth per sample, so linear raw lists it three times.
  ifd.shorts(kBitsPerSample, std::vector<uint32_t>(samples, uint32_t(o.bitsPerSample)));
  ifd.shorts(kCompression, {1});
  // Sensors with a colour filter array use the CFA code. Linear raw and monochrome share the
  // LinearRaw code and differ in their samples per pixel.
  ifd.shorts(kPhotometric, {_isCFA(o.sensor) ? 32803u : 34892u});
  ifd.shorts(kSamplesPerPixel, {uint32_t(samples)});
  ifd.longs(kRowsPerStrip, {uint32_t(o.rowsPerStrip)});
  ifd.shorts(kPlanarConfiguration, {1});
  // The zeros reserve room for the offsets. The directory's size depends on the number of strips
  // and not on the values, so it is final before the offsets are known.
  ifd.longs(kStripOffsets, std::vector<uint32_t>(strips, 0));
  std::vector<uint32_t> counts;
  for (size_t s = 0; s < strips; ++s) {
    // The last strip holds only the rows that remain: 49 rows in strips of 16 give 16, 16, 16 and
    // 1.
    const int rows = std::min(o.rowsPerStrip, o.height - int(s) * o.rowsPerStrip);
    counts.push_back(uint32_t(rows * rowBytes));
  }
  ifd.longs(kStripByteCounts, counts);

  if (o.sensor == DNGSensor::bayerRGGB) {
    ifd.shorts(kCFARepeatPatternDim, {2, 2});
    ifd.bytes(kCFAPattern, kByte, {0, 1, 1, 2});
  } else if (o.sensor == DNGSensor::xTrans) {
    ifd.shorts(kCFARepeatPatternDim, {6, 6});
    // Flattens the table row by row into the 36 bytes of the repeating pattern, the same table
    // dngCFAColor() reads.
    ifd.bytes(kCFAPattern, kByte, std::vector<uint8_t>(&kXTrans[0][0], &kXTrans[0][0] + 36));
  }
  if (_isCFA(o.sensor)) {
    ifd.bytes(kCFAPlaneColor, kByte, {0, 1, 2});
    ifd.shorts(kCFALayout, {1});
  }
  ifd.shorts(kBlackLevelRepeatDim, {1, 1});
  ifd.longs(kBlackLevel, std::vector<uint32_t>(samples, o.blackLevel));
  // Without an explicit white level the largest code of the bit depth is used, such as 4095 for 12
  // bits.
  const uint32_t white = o.whiteLevel.value_or((1u << o.bitsPerSample) - 1);
  ifd.longs(kWhiteLevel, std::vector<uint32_t>(samples, white));
  // The lists are copied byte for byte as an undefined type, because they carry their own byte
  // order. An empty vector means no tag.
  if (!o.opcodeList1.empty()) ifd.bytes(kOpcodeList1, kUndefined, o.opcodeList1);
  if (!o.opcodeList2.empty()) ifd.bytes(kOpcodeList2, kUndefined, o.opcodeList2);
  if (!o.opcodeList3.empty()) ifd.bytes(kOpcodeList3, kUndefined, o.opcodeList3);
}

// Runs before any pixel is produced, so the helpers can rely on positive sizes, at least one row
// per strip and shifts that stay within 32 bits.
void _validate(const DNGOptions& o) {
  if (o.width < 1 || o.height < 1 || o.width > 65535 || o.height > 65535)
    throw std::invalid_argument("DNG writer: width and height must be 1 to 65535");
  if (o.bitsPerSample < 8 || o.bitsPerSample > 16) throw std::invalid_argument("DNG writer: 8 to 16 bits per sample");
  if (o.rowsPerStrip < 1) throw std::invalid_argument("DNG writer: rowsPerStrip must be positive");
  if (o.orientation < 0 || o.orientation > 8) throw std::invalid_argument("DNG writer: orientation must be 0 to 8");
  if (!o.preview.empty() && o.preview.type() != CV_8UC3)
    throw std::invalid_argument("DNG writer: the preview must be 8-bit BGR");
  // Computed in double because the largest accepted dimensions would overflow 32-bit arithmetic.
  // The limit leaves space below 4 GB for directories and preview; makeDNGBytes checks the exact
  // total later.
  const double bytes = double(o.width) * o.height * _samplesPerPixel(o.sensor) * o.bitsPerSample / 8;
  if (bytes > 3.5e9) throw std::invalid_argument("DNG writer: the raw data would pass 4 GB");
}

}  // namespace

// Sets only the illuminant and the colour matrix; the other fields keep the defaults of
// DNGCalibration.
DNGCalibration defaultDNGCalibration() {
  DNGCalibration c;
  c.illuminant = 21;
  c.colorMatrix = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570};
  return c;
}

// Packs the seven doubles as big-endian IEEE bits, high half first, 56 bytes in all. Copying the
// bits instead of converting them lets NaN and infinity through unchanged.
DNGOpcode fixVignetteRadialOpcode(double k0, double k1, double k2, double k3, double k4, double cx, double cy) {
  DNGOpcode op;
  op.id = 3;
  for (double v : {k0, k1, k2, k3, k4, cx, cy}) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    _putBigEndian32(op.parameters, uint32_t(bits >> 32));
    _putBigEndian32(op.parameters, uint32_t(bits));
  }
  return op;
}

// Writes a count, then for each opcode a 16-byte header and its parameters, so a list with one
// vignette opcode takes 4 + 16 + 56 = 76 bytes. declaredCount and declaredLength change only the
// numbers written, not the data that follows, which makes lists that lie about their size
// possible.
std::vector<uint8_t> opcodeListBytes(const std::vector<DNGOpcode>& opcodes, std::optional<uint32_t> declaredCount) {
  std::vector<uint8_t> out;
  _putBigEndian32(out, declaredCount.value_or(uint32_t(opcodes.size())));
  for (const DNGOpcode& op : opcodes) {
    _putBigEndian32(out, op.id);
    _putBigEndian32(out, op.dngVersion);
    _putBigEndian32(out, op.flags);
    _putBigEndian32(out, op.declaredLength.value_or(uint32_t(op.parameters.size())));
    out.insert(out.end(), op.parameters.begin(), op.parameters.end());
  }
  return out;
}

// Gives the colour code at a site, matching the CFA pattern tag. For RGGB the sum of the parities
// is 0 at (0, 0), 1 at (1, 0) and (0, 1), and 2 at (1, 1). Coordinates must not be negative, or
// the X-Trans lookup would index outside the table. Sensors without a filter array get -1.
int dngCFAColor(DNGSensor sensor, int x, int y) {
  if (sensor == DNGSensor::bayerRGGB) return (y & 1) + (x & 1);
  if (sensor == DNGSensor::xTrans) return kXTrans[y % 6][x % 6];
  return -1;
}

// Throws invalid_argument for unusable options. When layoutOut is given it receives the position
// of each part, which the damaged variants use to find the bytes to change.
std::vector<uint8_t> makeDNGBytes(const DNGOptions& o, DNGLayout* layoutOut) {
  _validate(o);
  const Encoder enc(o.byteOrder == DNGByteOrder::bigEndian);

  std::vector<uint8_t> jpeg;
  if (!o.preview.empty() && !cv::imencode(".jpg", o.preview, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}))
    throw std::runtime_error("DNG writer: could not encode the preview");
  size_t rowBytes = 0;
  const std::vector<uint8_t> raw = _rawStrips(o, enc, rowBytes);
  // Rounds up, so a shorter last strip is counted too.
  const size_t strips = (size_t(o.height) + o.rowsPerStrip - 1) / o.rowsPerStrip;

  IFD ifd0(enc), sub(enc);
  const bool hasPreview = !jpeg.empty();
  // With a preview, IFD0 describes the JPEG and the raw image moves to a SubIFD; without one, both
  // sets of tags share IFD0.
  IFD& rawIFD = hasPreview ? sub : ifd0;
  _addCameraTags(ifd0, o);
  _addRawTags(rawIFD, o, strips, rowBytes);
  if (hasPreview) {
    ifd0.longs(kNewSubfileType, {1});
    ifd0.longs(kImageWidth, {uint32_t(o.preview.cols)});
    ifd0.longs(kImageLength, {uint32_t(o.preview.rows)});
    ifd0.shorts(kBitsPerSample, {8, 8, 8});
    ifd0.shorts(kCompression, {7});
    ifd0.shorts(kPhotometric, {6});
    ifd0.shorts(kSamplesPerPixel, {3});
    ifd0.longs(kRowsPerStrip, {uint32_t(o.preview.rows)});
    ifd0.shorts(kPlanarConfiguration, {1});
    ifd0.longs(kStripOffsets, {0});
    ifd0.longs(kStripByteCounts, {uint32_t(jpeg.size())});
    // One four-byte placeholder, replaced below by the raw directory's offset.
    ifd0.longs(kSubIFDs, {0});
  }
  // Added after the generated tags so that they win, and before size() is called because they can
  // change the directory's length. They go to the raw directory, which is IFD0 only when there is
  // no preview.
  for (const DNGTag& t : o.extraTags) rawIFD.set(Entry{t.tag, t.type, t.count, t.data, t.valueField, true});

  // Layout: header, IFD0, raw SubIFD, preview JPEG, raw strips (each part word-aligned).
  auto even = [](size_t n) { return (n + 1) & ~size_t(1); };
  DNGLayout layout;
  layout.ifd0 = 8;
  layout.rawIFD = hasPreview ? layout.ifd0 + even(ifd0.size()) : layout.ifd0;
  size_t end = hasPreview ? layout.rawIFD + even(sub.size()) : layout.ifd0 + even(ifd0.size());
  layout.previewData = hasPreview ? end : 0;
  layout.previewSize = jpeg.size();
  // Adds nothing when there is no preview, since the JPEG is then empty.
  end += even(jpeg.size());
  layout.rawData = end;
  layout.rawSize = raw.size();
  layout.fileSize = end + raw.size();
  // Offsets are stored in 32 bits, so a larger file could not be addressed.
  if (layout.fileSize > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("DNG writer: file over 4 GB");

  // Swaps placeholder values for real offsets. The new list must have as many values as the
  // placeholder, or the sizes computed above would no longer hold. Entries from the caller are
  // left alone, which keeps a deliberately wrong offset in the file.
  auto patch = [&](IFD& ifd, uint16_t tag, const std::vector<uint32_t>& values) {
    Entry* e = ifd.find(tag);
    if (!e || e->verbatim) return;
    e->data.clear();
    for (uint32_t v : values) enc.u32(e->data, v);
  };
  std::vector<uint32_t> offsets;
  // Strips lie back to back, so with 110-byte rows and 16 rows per strip they start 1760 bytes
  // apart.
  for (size_t s = 0; s < strips; ++s) offsets.push_back(uint32_t(layout.rawData + s * o.rowsPerStrip * rowBytes));
  patch(rawIFD, kStripOffsets, offsets);
  if (hasPreview) {
    patch(ifd0, kStripOffsets, {uint32_t(layout.previewData)});
    patch(ifd0, kSubIFDs, {uint32_t(layout.rawIFD)});
  }

  std::vector<uint8_t> out;
  out.reserve(layout.fileSize);
  // The header is eight bytes: the order mark II or MM, the TIFF number 42 and the offset of IFD0.
  out.push_back(o.byteOrder == DNGByteOrder::bigEndian ? 'M' : 'I');
  out.push_back(out.back());
  enc.u16(out, 42);
  enc.u32(out, uint32_t(layout.ifd0));
  ifd0.write(out, 0);
  // Pads exactly as even() did in the layout; leaving it out would shift every later part by a
  // byte after an odd length.
  out.resize(even(out.size()), 0);
  if (hasPreview) {
    sub.write(out, 0);
    out.resize(even(out.size()), 0);
  }
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  out.resize(even(out.size()), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  // Catches a change to size() or write() that was not made in both.
  if (out.size() != layout.fileSize) throw std::logic_error("DNG writer: layout and bytes disagree");
  if (layoutOut) *layoutOut = layout;
  return out;
}

// Writes to a temporary file beside the target and renames it, so an interrupted write does not
// leave a partial file under the final name. Exceptions from makeDNGBytes pass through before any
// file is created.
bool writeDNG(const std::string& path, const DNGOptions& options) {
  static std::atomic<unsigned> counter{0};
  const std::vector<uint8_t> bytes = makeDNGBytes(options);
  const std::filesystem::path target(path);
  std::filesystem::path temp = target;
  // The process id and counter keep names distinct between test processes and between threads in
  // one process.
  temp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    // The enclosing block destroys the stream before the rename, so buffered bytes are written out
    // first.
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    // The outcome of this cleanup overwrites ec but does not matter, as the result is false either
    // way.
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

std::vector<DNGFixture> dngFixtureSet() {
  // Values that differ from site to site and sample to sample, within 12 bits.
  const auto texture = [](int x, int y, int s) {
    // Hashes the coordinates with wrapping 32-bit products. The result lies between 200 and 3999:
    // at x, y and s of 0 the hash is 83492791, its remainder is 2991 and the value is 3191.
    const uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(s + 1) * 83492791u;
    return 200 + h % 3800;
  };
  std::vector<DNGFixture> out;
  DNGOptions bayer;
  bayer.whiteLevel = 4095;
  bayer.pixel = texture;
  out.push_back({"bayer", bayer});

  // Gathers the less common paths in one file: packed rows with padding bits, swapped byte order,
  // two calibrations, a preview that forces the SubIFD, and an opcode list.
  DNGOptions odd = bayer;
  odd.byteOrder = DNGByteOrder::bigEndian;
  odd.bitsPerSample = 12;
  odd.width = 73;
  odd.height = 49;
  odd.orientation = 6;
  odd.blackLevel = 64;
  DNGCalibration a;
  a.illuminant = 17;
  a.colorMatrix = {1.9, -0.8, -0.2, -0.5, 1.4, 0.1, 0.1, -0.4, 1.6};
  odd.calibrations = {a, defaultDNGCalibration()};
  odd.preview = cv::Mat(30, 40, CV_8UC3, cv::Scalar(40, 120, 200));
  odd.opcodeList3 = opcodeListBytes({fixVignetteRadialOpcode(0.5, -0.1, 0, 0, 0, 0.45, 0.55)});
  out.push_back({"big-endian 12-bit", odd});

  DNGOptions xTrans = bayer;  // LibRaw's full-size X-Trans needs 512 × 512
  xTrans.sensor = DNGSensor::xTrans;
  xTrans.make = "FUJIFILM";
  xTrans.model = xTrans.uniqueCameraModel = "X-T3";
  xTrans.width = xTrans.height = 512;
  out.push_back({"x-trans", xTrans});

  DNGOptions linear = bayer;
  linear.sensor = DNGSensor::linearRaw;
  out.push_back({"linear raw", linear});

  // Starts from fresh options and not from bayer, whose white level of 4095 does not fit 8 bits.
  // Clearing the calibrations leaves out the colour matrix tags.
  DNGOptions mono;
  mono.sensor = DNGSensor::monochrome;
  mono.calibrations.clear();
  mono.bitsPerSample = 8;
  // The remainder keeps values within 8 bits, so x = 100 and y = 0 give 300 % 256 = 44.
  mono.pixel = [](int x, int y, int) { return uint32_t(x * 3 + y) % 256; };
  out.push_back({"monochrome", mono});
  return out;
}

// Kept by hand: a new defect also needs a name in dngDefectName() and a case in
// makeBrokenDNGBytes().
const std::vector<DNGDefect>& allDNGDefects() {
  static const std::vector<DNGDefect> all = {
      DNGDefect::empty,           DNGDefect::truncatedHeader,    DNGDefect::truncatedInIFD,
      DNGDefect::truncatedPixels, DNGDefect::badByteOrderMark,   DNGDefect::ifdOffsetPastEnd,
      DNGDefect::stripOffsetPastEnd, DNGDefect::garbageTags,    DNGDefect::ifdLoop,
      DNGDefect::opcodeListOverrun, DNGDefect::vignetteNonFinite,
  };
  return all;
}

const char* dngDefectName(DNGDefect defect) {
  switch (defect) {
    case DNGDefect::empty: return "empty";
    case DNGDefect::truncatedHeader: return "truncatedHeader";
    case DNGDefect::truncatedInIFD: return "truncatedInIFD";
    case DNGDefect::truncatedPixels: return "truncatedPixels";
    case DNGDefect::badByteOrderMark: return "badByteOrderMark";
    case DNGDefect::ifdOffsetPastEnd: return "ifdOffsetPastEnd";
    case DNGDefect::stripOffsetPastEnd: return "stripOffsetPastEnd";
    case DNGDefect::garbageTags: return "garbageTags";
    case DNGDefect::ifdLoop: return "ifdLoop";
    case DNGDefect::opcodeListOverrun: return "opcodeListOverrun";
    case DNGDefect::vignetteNonFinite: return "vignetteNonFinite";
  }
  return "unknown";
}

// Works on a copy of the options, so base stays unchanged. Size and offset defects come from
// cutting or overwriting finished bytes, false tags from extraTags, and opcode defects from a
// crafted list.
std::vector<uint8_t> makeBrokenDNGBytes(DNGDefect defect, const DNGOptions& base) {
  DNGOptions o = base;
  const bool big = o.byteOrder == DNGByteOrder::bigEndian;
  const Encoder enc(big);
  constexpr uint32_t kFarAway = 0x7FFFFFF0;  // an offset past the end of any fixture
  // Builds a tag without data whose four-byte slot is given directly, so the count need not agree
  // with anything stored.
  auto tag = [](uint16_t t, uint16_t type, uint32_t count, uint32_t field) {
    return DNGTag{t, type, count, {}, field};
  };
  DNGLayout layout;
  switch (defect) {
    case DNGDefect::empty:
      return {};
    case DNGDefect::truncatedHeader: {
      std::vector<uint8_t> bytes = makeDNGBytes(o);
      // Keeps the order mark, the 42 and only half of the four-byte IFD0 offset.
      bytes.resize(6);
      return bytes;
    }
    case DNGDefect::truncatedInIFD: {
      std::vector<uint8_t> bytes = makeDNGBytes(o, &layout);
      // Keeps the entry count, three whole entries and half of the fourth: 8 + 2 + 36 + 6 = 52
      // bytes.
      bytes.resize(layout.ifd0 + 2 + 12 * 3 + 6);
      return bytes;
    }
    case DNGDefect::truncatedPixels: {
      std::vector<uint8_t> bytes = makeDNGBytes(o, &layout);
      // The raw data comes last in the file, so the directories and preview stay complete.
      bytes.resize(layout.rawData + layout.rawSize / 2);
      return bytes;
    }
    case DNGDefect::badByteOrderMark: {
      std::vector<uint8_t> bytes = makeDNGBytes(o);
      bytes[0] = 'I';
      bytes[1] = 'M';
      return bytes;
    }
    case DNGDefect::ifdOffsetPastEnd: {
      std::vector<uint8_t> bytes = makeDNGBytes(o);
      enc.u32At(bytes, 4, kFarAway);
      return bytes;
    }
    case DNGDefect::stripOffsetPastEnd:
      // Replaces the whole offset list with one value, while the strip byte counts remain as
      // generated.
      o.extraTags.push_back(tag(kStripOffsets, kLong, 1, kFarAway));
      return makeDNGBytes(o);
    case DNGDefect::garbageTags:
      o.extraTags.push_back(tag(kMake, kAscii, 0xFFFFFFFF, kFarAway));
      o.extraTags.push_back(tag(kCFAPattern, kByte, 1000, kFarAway));
      o.extraTags.push_back(tag(kBlackLevel, kLong, 0x10000000, kFarAway));
      o.extraTags.push_back(tag(kWhiteLevel, 99, 1, 4095));  // no such field type
      o.extraTags.push_back(tag(kColorMatrix1, kSRational, 0x40000000, kFarAway));
      o.extraTags.push_back(tag(kAsShotNeutral, kRational, 3, 0));  // reads the header as numbers
      o.extraTags.push_back(tag(kOpcodeList1, kUndefined, 8000, 1000));  // runs past the end of the file
      o.extraTags.push_back(tag(kOpcodeList2, kUndefined, 0x7FFFFFFF, kFarAway));
      o.extraTags.push_back(tag(0xABCD, 0, 5, 0x12345678));
      return makeDNGBytes(o);
    case DNGDefect::ifdLoop: {
      o.extraTags.push_back(tag(kSubIFDs, kLong, 1, 8));  // IFD0 is always at offset 8
      std::vector<uint8_t> bytes = makeDNGBytes(o, &layout);
      // Reads the entry count back in the file's order, because the next-directory offset follows
      // the last entry. With 20 entries it would be at 8 + 2 + 240 = 250.
      const size_t n = big ? (size_t(bytes[layout.ifd0]) << 8 | bytes[layout.ifd0 + 1])
                           : (size_t(bytes[layout.ifd0 + 1]) << 8 | bytes[layout.ifd0]);
      // Makes IFD0 its own successor, a second loop besides the SubIFD tag that leads back to it.
      enc.u32At(bytes, layout.ifd0 + 2 + 12 * n, uint32_t(layout.ifd0));
      return bytes;
    }
    case DNGDefect::opcodeListOverrun: {
      DNGOpcode huge = fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5);
      huge.declaredLength = kFarAway;
      // The first opcode is intact; the second claims far more parameters than it has, and the
      // list claims 1000 opcodes while holding two. The tag's own count still gives the true 148
      // bytes.
      o.opcodeList3 = opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5), huge}, 1000);
      return makeDNGBytes(o);
    }
    case DNGDefect::vignetteNonFinite: {
      const double inf = std::numeric_limits<double>::infinity();
      // The structure is valid and only the coefficients are not finite numbers.
      o.opcodeList3 = opcodeListBytes({fixVignetteRadialOpcode(std::nan(""), inf, -inf, 0, 0, 0.5, 0.5)});
      return makeDNGBytes(o);
    }
  }
  // Reached only by a value outside the cases above, such as a cast integer.
  throw std::invalid_argument("DNG writer: unknown defect");
}

}  // namespace halidor::test
