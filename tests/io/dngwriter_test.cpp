// The DNG fixture writer, checked against a separately written TIFF reader and against
// LibRaw itself (the decoder the raw loaders use), and the LibRaw version shim.
#include "support/dngwriter.h"
#include "support/tempdir.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "io/rawdecode/librawsettings.h"

namespace fs = std::filesystem;
using namespace halidor::test;

namespace {

// ---------------------------------------------------------------------------------------------
// A minimal TIFF directory reader, independent of the writer.

struct TiffEntry {
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t field = 0;     // the value field as a number
  size_t valueStart = 0;  // where the value bytes are
};

// Byte access goes through at(), so an offset outside the file throws std::out_of_range and fails
// the test instead of reading stray memory.
class TiffReader {
 public:
  // Only the first byte decides the byte order: 'M' means big-endian, anything else is taken as
  // little-endian. An empty vector throws here.
  explicit TiffReader(const std::vector<uint8_t>& bytes) : b_(bytes), big_(bytes.at(0) == 'M') {}

  bool bigEndian() const { return big_; }
  // Returns 32 bits so that u32() can shift the result by 16 without signed overflow. The bytes 01
  // 02 give 258 in a big-endian file and 513 in a little-endian one.
  uint32_t u16(size_t p) const { return big_ ? (b_.at(p) << 8 | b_.at(p + 1)) : (b_.at(p + 1) << 8 | b_.at(p)); }
  uint32_t u32(size_t p) const {
    return big_ ? (u16(p) << 16 | u16(p + 2)) : (u16(p + 2) << 16 | u16(p));
  }
  // The header is the two-byte order mark, the number 42 in two bytes, then this four-byte offset.
  uint32_t firstIFD() const { return u32(4); }

  // Reads one directory; `tags` receives the tag numbers in file order.
  std::map<uint16_t, TiffEntry> ifd(size_t at, std::vector<uint16_t>& tags, uint32_t& next) const {
    std::map<uint16_t, TiffEntry> out;
    const uint32_t n = u16(at);
    for (uint32_t i = 0; i < n; ++i) {
      // A directory is a two-byte count followed by 12-byte entries, so entry 2 starts 26 bytes
      // after the directory does.
      const size_t e = at + 2 + 12 * i;
      // Tag, type, count and value field lie at bytes 0, 2, 4 and 8 of the entry. valueStart first
      // assumes that the value sits in the entry itself.
      TiffEntry t{uint16_t(u16(e + 2)), u32(e + 4), u32(e + 8), e + 8};
      // Up to four bytes are stored inline; beyond that the field is an offset. Two SHORTs (4
      // bytes) stay in the entry, three (6 bytes) are found at t.field.
      if (size(t.type) * t.count > 4) t.valueStart = t.field;
      tags.push_back(uint16_t(u16(e)));
      // A repeated tag overwrites the earlier entry in the map but appears twice in `tags`, which
      // is how the caller can detect duplicates.
      out[tags.back()] = t;
    }
    // The offset of the next directory follows the last entry; 0 ends the chain.
    next = u32(at + 2 + 12 * n);
    return out;
  }
  // Reads from valueStart and not from `field`, because an inline SHORT fills only the first two
  // bytes: in a big-endian file the value 1 would make `field` 65536. Types other than SHORT (3)
  // and LONG (4) are read as single bytes.
  std::vector<uint32_t> ints(const TiffEntry& t) const {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < t.count; ++i)
      v.push_back(t.type == 3 ? u16(t.valueStart + 2 * i) : t.type == 4 ? u32(t.valueStart + 4 * i) : b_.at(t.valueStart + i));
    return v;
  }
  // Each value takes eight bytes, numerator first, then denominator.
  std::vector<double> rationals(const TiffEntry& t) const {
    std::vector<double> v;
    for (uint32_t i = 0; i < t.count; ++i) {
      const uint32_t num = u32(t.valueStart + 8 * i), den = u32(t.valueStart + 8 * i + 4);
      // Type 10 is the signed rational, so its numerator is reinterpreted as a signed number;
      // without that, a negative matrix entry would come out as a huge positive one.
      v.push_back((t.type == 10 ? double(int32_t(num)) : double(num)) / den);
    }
    return v;
  }
  // Bytes per value for a TIFF type number. Types not listed count as one byte, which is right for
  // BYTE, ASCII, SBYTE and UNDEFINED.
  static size_t size(uint16_t type) {
    return type == 3 || type == 8 ? 2 : type == 4 || type == 9 || type == 11 ? 4 : type == 5 || type == 10 || type == 12 ? 8 : 1;
  }

 private:
  // A reference, not a copy: the vector must outlive the reader.
  const std::vector<uint8_t>& b_;
  bool big_;
};

// ---------------------------------------------------------------------------------------------
// LibRaw helpers.

// The raw loaders' decoding parameters (linear, unbalanced, unrotated), with multipliers of 1
// as the loaders end up handing LibRaw.
void linearParams(LibRaw& raw) {
  halidor::setLibRawProcessingParams(raw.imgdata.params);
  // Comes after the shared settings so that the ones replace whatever multipliers that call
  // stored. LibRaw ignores user multipliers while the first is zero.
  for (float& m : raw.imgdata.params.user_mul) m = 1.0f;
}

// LibRaw's data-error callback prints to stderr; count the reports instead.
void countDataErrors(void* context, const char*, const int) { ++*static_cast<int*>(context); }

// What recordTag saw of one tag, kept so that tests can compare it after LibRaw has moved on.
struct SeenTag {
  int marker = 0;  // the high 16 bits LibRaw adds: (IFD number + 1) << 4 for TIFF directories
  int len = 0;
  // The byte order word that LibRaw passes along: 0x4949 for II, 0x4D4D for MM.
  unsigned ord = 0;
  // Holds what could really be read, so it can be shorter than `len` promises when the file ends
  // early.
  std::vector<uint8_t> bytes;
};

// LibRaw calls this while it parses the directories, with the stream placed at the tag's value.
// `context` must be the map given to set_exifparser_handler.
void recordTag(void* context, int tag, int type, int len, unsigned ord, void* ifp, INT64 base) {
  auto& seen = *static_cast<std::map<int, SeenTag>*>(context);
  const int number = tag & 0xFFFF;
  // Keeps PhotometricInterpretation (262) and the three opcode lists; other tags are not read at
  // all.
  if (number != 262 && number != 0xC740 && number != 0xC741 && number != 0xC74E) return;
  // `len` is the TIFF count, not a number of bytes.
  const size_t bytes = size_t(std::max(len, 0)) * TiffReader::size(uint16_t(type));
  SeenTag s{tag >> 16, len, ord, std::vector<uint8_t>(bytes)};
  // With an item size of 1, read() returns a number of bytes, and the buffer is cut to it. A list
  // that runs past the end of the file thus keeps just the bytes that exist.
  s.bytes.resize(size_t(static_cast<LibRaw_abstract_datastream*>(ifp)->read(s.bytes.data(), 1, s.bytes.size())));
  // If a tag occurs in several directories, the last one seen wins.
  seen[number] = std::move(s);
}

// Opcode lists are big-endian whatever the file's own byte order. Shifting the bytes in makes the
// result independent of the host, and memcpy turns the bit pattern into a double without breaking
// aliasing rules.
double bigEndianDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}


// A value that differs from pixel to pixel and sample to sample, within `bits`.
std::function<uint32_t(int, int, int)> rampPixels(int bits) {
  // Steps of 37 per column, 101 per row and 7 per sample make shifted or swapped samples show up.
  // With 8 bits, x = 10, y = 3, s = 0 gives 678 % 256 = 166.
  return [bits](int x, int y, int s) { return uint32_t((x * 37 + y * 101 + s * 7 + 5) % (1u << bits)); };
}

// These matrices are row-major, entry (r, k) at 3 * r + k. The values differ between the two
// illuminants, so a swapped pair is noticed, and the negative entries exercise signed rationals.
const std::array<double, 9> kIlluminantAMatrix = {1.9, -0.8, -0.2, -0.5, 1.4, 0.1, 0.1, -0.4, 1.6};
const std::array<double, 9> kCalibrationA = {1.05, 0, 0, 0, 1, 0, 0, 0, 0.95};
const std::array<double, 9> kCalibrationD65 = {0.98, 0, 0, 0, 1, 0, 0, 0, 1.03};
const std::array<double, 9> kForwardA = {0.61, 0.28, 0.08, 0.24, 0.71, 0.05, 0.03, 0.12, 0.68};
const std::array<double, 9> kForwardD65 = {0.65, 0.25, 0.07, 0.27, 0.68, 0.05, 0.02, 0.09, 0.72};

// Two calibration illuminants (standard light A, then D65) with every companion tag.
DNGOptions twoIlluminantOptions() {
  DNGOptions o;
  DNGCalibration a{17, kIlluminantAMatrix, kCalibrationA, kForwardA};
  // The default calibration is the D65 one (illuminant 21) and brings its own colour matrix, so
  // only the companion matrices are added.
  DNGCalibration d65 = defaultDNGCalibration();
  d65.cameraCalibration = kCalibrationD65;
  d65.forwardMatrix = kForwardD65;
  o.calibrations = {a, d65};
  o.analogBalance = {{1.0, 1.2, 0.9}};
  o.asShotNeutral = {{0.5, 1.0, 0.7}};
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The file structure, read back with the reader above.

TEST(DNGWriter, WritesSortedDirectoriesWithValidOffsets) {
  for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
    for (bool preview : {false, true}) {
      SCOPED_TRACE(std::string(order == DNGByteOrder::bigEndian ? "MM" : "II") + (preview ? " preview" : ""));
      DNGOptions o = twoIlluminantOptions();
      o.byteOrder = order;
      // An odd width at 12 bits ends each row on half a byte, and 49 rows do not divide by 10, so
      // both row padding and a short last strip are exercised.
      o.width = 73;
      o.height = 49;
      o.bitsPerSample = 12;
      o.rowsPerStrip = 10;
      // The white point is given as xy chromaticity in place of the neutral, and the checks below
      // expect just the AsShotWhiteXY tag.
      o.asShotNeutral.reset();
      o.asShotWhiteXY = {{0.3457, 0.3585}};
      o.opcodeList2 = opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5)});
      // cv::Mat takes rows first: this preview is 40 wide and 30 high.
      if (preview) o.preview = cv::Mat(30, 40, CV_8UC3, cv::Scalar(40, 120, 200));
      DNGLayout layout;
      const std::vector<uint8_t> bytes = makeDNGBytes(o, &layout);
      ASSERT_EQ(bytes.size(), layout.fileSize);

      // The reader refers to `bytes`, which stays unchanged for the rest of the loop body.
      const TiffReader tiff(bytes);
      const char* mark = order == DNGByteOrder::bigEndian ? "MM" : "II";
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), mark);
      EXPECT_EQ(tiff.u16(2), 42u);
      EXPECT_EQ(tiff.firstIFD(), layout.ifd0);

      // Reads one directory and checks the rules that hold for both IFD0 and the SubIFD. It uses
      // EXPECT because ASSERT needs a function that returns void.
      auto readIFD = [&](size_t at) {
        std::vector<uint16_t> tags;
        // Starts non-zero, so the zero expected below has to come from the file.
        uint32_t next = 1;
        auto entries = tiff.ifd(at, tags, next);
        EXPECT_EQ(next, 0u);
        // Sorted and without equal neighbours means strictly ascending, the order TIFF demands of
        // directory entries.
        EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()) &&
                    std::adjacent_find(tags.begin(), tags.end()) == tags.end());
        for (const auto& [tag, e] : entries) {
          const size_t n = TiffReader::size(e.type) * e.count;
          EXPECT_LE(e.valueStart + n, bytes.size()) << "tag " << tag;
          // Values stored outside the entry must begin at an even offset, as TIFF requires; inline
          // values have no offset to check.
          if (n > 4) {
            EXPECT_EQ(e.valueStart % 2, 0u) << "tag " << tag;
          }
        }
        return entries;
      };
      auto ifd0 = readIFD(layout.ifd0);
      // Without a preview IFD0 describes the raw image itself. With one, IFD0 describes the
      // preview and `raw` is replaced by the SubIFD below.
      auto raw = ifd0;
      if (preview) {
        // NewSubfileType 1 marks a reduced-size image, and compression 7 is JPEG.
        EXPECT_EQ(tiff.ints(ifd0.at(254)), std::vector<uint32_t>{1});
        EXPECT_EQ(tiff.ints(ifd0.at(259)), std::vector<uint32_t>{7});
        EXPECT_EQ(tiff.ints(ifd0.at(273)), std::vector<uint32_t>{uint32_t(layout.previewData)});
        // The preview is a single strip, so its offset and byte count cut out a complete JPEG that
        // a normal decoder must accept.
        const std::vector<uint8_t> jpeg(bytes.begin() + layout.previewData,
                                        bytes.begin() + layout.previewData + tiff.ints(ifd0.at(279)).at(0));
        EXPECT_EQ(cv::imdecode(jpeg, cv::IMREAD_COLOR).size(), cv::Size(40, 30));
        // One SubIFD offset is a single LONG that fits in the entry; ASSERT guards the directory
        // read that follows.
        ASSERT_EQ(ifd0.at(330).count, 1u);
        raw = readIFD(tiff.ints(ifd0.at(330)).at(0));
      } else {
        EXPECT_EQ(ifd0.count(330), 0u);
      }
      EXPECT_EQ(tiff.ints(raw.at(254)), std::vector<uint32_t>{0});
      EXPECT_EQ(tiff.ints(raw.at(256)), std::vector<uint32_t>{73});
      EXPECT_EQ(tiff.ints(raw.at(257)), std::vector<uint32_t>{49});
      EXPECT_EQ(tiff.ints(raw.at(258)), std::vector<uint32_t>{12});
      // 32803 is the photometric value for a colour filter array; the pattern bytes 0, 1, 1, 2
      // stand for red, green, green, blue.
      EXPECT_EQ(tiff.ints(raw.at(262)), std::vector<uint32_t>{32803});
      EXPECT_EQ(tiff.ints(raw.at(33422)), (std::vector<uint32_t>{0, 1, 1, 2}));

      // Five strips of 10, 10, 10, 10 and 9 rows of 110 bytes (73 × 12 bits, padded to a byte), back to back.
      const std::vector<uint32_t> offsets = tiff.ints(raw.at(273)), counts = tiff.ints(raw.at(279));
      ASSERT_EQ(offsets.size(), 5u);
      EXPECT_EQ(counts, (std::vector<uint32_t>{1100, 1100, 1100, 1100, 990}));
      EXPECT_EQ(offsets[0], layout.rawData);
      for (size_t s = 1; s < offsets.size(); ++s) EXPECT_EQ(offsets[s], offsets[s - 1] + counts[s - 1]);
      // The raw strips come last, so the end of the final strip is the end of the file.
      EXPECT_EQ(offsets.back() + counts.back(), bytes.size());

      // The camera profile stays in IFD0.
      EXPECT_EQ(ifd0.at(50721).type, 10);
      // With illuminant A first, the D65 matrix lands in ColorMatrix2. The tolerance allows for
      // rounding to a fraction.
      const std::vector<double> cm2 = tiff.rationals(ifd0.at(50722));
      const std::array<double, 9> srgb = defaultDNGCalibration().colorMatrix;
      ASSERT_EQ(cm2.size(), 9u);
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(cm2[i], srgb[i], 1e-6);
      EXPECT_EQ(tiff.ints(ifd0.at(50778)), std::vector<uint32_t>{17});
      EXPECT_EQ(tiff.ints(ifd0.at(50779)), std::vector<uint32_t>{21});
      const std::vector<double> xy = tiff.rationals(ifd0.at(50729));
      ASSERT_EQ(xy.size(), 2u);
      EXPECT_NEAR(xy[0], 0.3457, 1e-6);
      EXPECT_NEAR(xy[1], 0.3585, 1e-6);
      EXPECT_EQ(ifd0.count(50728), 0u);
      // Type 7 is UNDEFINED, whose count is in bytes: 4 for the opcode count, 16 for the opcode
      // header and 56 for seven doubles, 76 in all.
      EXPECT_EQ(raw.at(51009).type, 7);
      EXPECT_EQ(raw.at(51009).count, 4u + 16 + 56);
    }
  }
}

// Each case spoils one setting of otherwise valid defaults, so the exception can be put down to
// that setting. The bit depths 7 and 17 lie just outside the range; 8 and 16 are written by the
// fixtures further down.
TEST(DNGWriter, RefusesOptionsItCannotWrite) {
  const std::vector<std::function<void(DNGOptions&)>> cases = {
      [](DNGOptions& o) { o.width = 0; },
      [](DNGOptions& o) { o.bitsPerSample = 7; },
      [](DNGOptions& o) { o.bitsPerSample = 17; },
      [](DNGOptions& o) { o.rowsPerStrip = 0; },
      [](DNGOptions& o) { o.orientation = 9; },
      [](DNGOptions& o) { o.preview = cv::Mat(8, 8, CV_16UC3); },
      [](DNGOptions& o) { o.analogBalance = {{1, -1, 1}}; },  // RATIONAL holds no negative number
      [](DNGOptions& o) { o.calibrations.resize(3, defaultDNGCalibration()); },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Fresh options for each case keep one bad setting from masking the next.
    DNGOptions o;
    cases[i](o);
    EXPECT_THROW(makeDNGBytes(o), std::invalid_argument) << "case " << i;
  }
}

TEST(DNGWriter, WriteDNGRenamesIntoPlaceAndReportsFailure) {
  TempDir dir("dngwriter");
  const fs::path good = dir / "a.dng";
  ASSERT_TRUE(writeDNG(good.string(), DNGOptions{}));
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first argument stop the line from being parsed as a function
  // declaration.
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Also shows that the writer is deterministic: equal options give equal bytes.
  EXPECT_EQ(written, makeDNGBytes(DNGOptions{}));

  // A directory in the way: the rename fails and the temporary file is removed.
  fs::create_directory(dir / "taken.dng");
  // An entry inside keeps the directory from being empty, so it cannot simply be replaced.
  fs::create_directory(dir.path() / "taken.dng" / "x");
  EXPECT_FALSE(writeDNG(dir / "taken.dng", DNGOptions{}));
  // Here the parent directory does not exist, so no file can be created at all.
  EXPECT_FALSE(writeDNG((dir.path() / "missing" / "b.dng").string(), DNGOptions{}));
  size_t files = 0;
  // Counts plain files in the top directory only. a.dng is the one expected; the directory
  // taken.dng is not counted, and a temporary file left behind would make it two.
  for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// ---------------------------------------------------------------------------------------------
// LibRaw reads every kind of fixture.

struct KindCase {
  const char* name;
  DNGOptions options;
  int colors;
  unsigned filters;  // LibRaw's filters word: 9 for X-Trans, 0 without a CFA
  const char* make;  // LibRaw's display forms
  const char* model;
};

// LibRaw's word for R G / G B, with the second green as colour 3: two bits per site, row 0
// then row 1 (0, 1, 3, 2 → 0b10110100), repeated.
constexpr unsigned kRGGBFilters = 0xB4B4B4B4;

// Between them the cases cover the four sensor kinds, depths of 8, 12, 14 and 16 bits and both
// byte orders, each with a pixel ramp matched to its depth.
std::vector<KindCase> kindCases() {
  std::vector<KindCase> cases;
  {
    DNGOptions o;
    o.pixel = rampPixels(16);
    cases.push_back({"bayer16", o, 3, kRGGBFilters, "Canon", "EOS 5D Mark IV"});
  }
  {
    DNGOptions o;
    o.width = 73;
    o.height = 49;
    o.bitsPerSample = 12;
    o.rowsPerStrip = 7;
    // Non-default levels: the white level 4000 differs from the 4095 that 12 bits would imply, so
    // a reader that ignores the tag is caught.
    o.blackLevel = 64;
    o.whiteLevel = 4000;
    o.byteOrder = DNGByteOrder::bigEndian;
    o.pixel = rampPixels(12);
    o.make = "Leica Camera AG";
    o.model = o.uniqueCameraModel = "LEICA Q2";
    cases.push_back({"bayer12 big-endian", o, 3, kRGGBFilters, "Leica", "Q2"});
  }
  {
    DNGOptions o;
    o.width = o.height = 512;
    o.sensor = DNGSensor::xTrans;
    o.bitsPerSample = 14;
    o.make = "FUJIFILM";
    o.model = "X-T3";
    o.uniqueCameraModel = "Fujifilm X-T3";
    o.pixel = rampPixels(14);
    cases.push_back({"x-trans", o, 3, 9, "Fujifilm", "X-T3"});
  }
  // Three 16-bit samples per pixel are read in both orders, since swapped bytes would change every
  // sample whose two bytes differ.
  for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
    DNGOptions o;
    o.sensor = DNGSensor::linearRaw;
    o.byteOrder = order;
    o.pixel = rampPixels(16);
    cases.push_back({order == DNGByteOrder::bigEndian ? "linear big-endian" : "linear", o, 3, 0, "Canon", "EOS 5D Mark IV"});
  }
  {
    DNGOptions o;
    o.sensor = DNGSensor::monochrome;
    // A single-channel image has no use for a three-colour matrix.
    o.calibrations.clear();
    o.bitsPerSample = 8;
    o.pixel = rampPixels(8);
    cases.push_back({"monochrome", o, 1, 0, "Canon", "EOS 5D Mark IV"});
  }
  return cases;
}

TEST(DNGWriter, LibRawOpensEachKindFromBytesAndFile) {
  TempDir dir("dngwriter");
  for (const KindCase& c : kindCases()) {
    const DNGOptions& o = c.options;
    const std::vector<uint8_t> bytes = makeDNGBytes(o);
    // Compared after the last read to prove that LibRaw left the input buffer alone.
    const std::vector<uint8_t> copy = bytes;
    const fs::path path = dir / (std::string(c.name) + ".dng");
    ASSERT_TRUE(writeDNG(path.string(), o));
    for (bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromFile ? " file" : " buffer"));
      LibRaw raw;
      ASSERT_EQ(fromFile ? raw.open_file(path.c_str()) : halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()),
                LIBRAW_SUCCESS);
      ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
      const auto& d = raw.imgdata;
      EXPECT_EQ(d.sizes.raw_width, o.width);
      EXPECT_EQ(d.sizes.raw_height, o.height);
      EXPECT_EQ(d.sizes.width, o.width);
      EXPECT_EQ(d.sizes.height, o.height);
      EXPECT_EQ(d.idata.colors, c.colors);
      EXPECT_EQ(d.idata.filters, c.filters);
      EXPECT_EQ(d.idata.dng_version, 0x01040000u);
      EXPECT_STREQ(d.idata.make, c.make);
      EXPECT_STREQ(d.idata.normalized_make, c.make);
      EXPECT_STREQ(d.idata.model, c.model);
      EXPECT_STREQ(d.color.UniqueCameraModel, o.uniqueCameraModel.c_str());
      EXPECT_EQ(d.color.black, o.blackLevel);
      // Without an explicit white level the full range is expected: 14 bits give 16383.
      EXPECT_EQ(d.color.maximum, o.whiteLevel.value_or((1u << o.bitsPerSample) - 1));
      EXPECT_EQ(d.sizes.flip, 0);

      // Every sample as written; CFA sites in the writer's pattern (COLOR gives 3 for Bayer's second green).
      size_t wrong = 0, wrongColor = 0;
      for (int y = 0; y < o.height; ++y) {
        for (int x = 0; x < o.width; ++x) {
          for (int s = 0; s < (o.sensor == DNGSensor::linearRaw ? 3 : 1); ++s) {
            // raw_pitch is in bytes and a sample has two, hence the division: a pitch of 146 puts
            // row 2 at sample 146 for a width of 73. Linear images have no raw_image and use
            // color4_image, with four values per pixel.
            const unsigned got = d.rawdata.raw_image ? d.rawdata.raw_image[size_t(y) * d.sizes.raw_pitch / 2 + x]
                                                     : d.rawdata.color4_image[size_t(y) * o.width + x][s];
            // Mismatches are counted and checked once, so a broken image gives one failure and not
            // thousands.
            wrong += got != o.pixel(x, y, s);
          }
          // A filters word of 0 means no colour filter array, so there is no site colour to
          // compare.
          if (c.filters) {
            const int color = raw.COLOR(y, x);
            // COLOR takes the row first. Colour 3 is folded into 1 because the writer makes no
            // difference between the two greens.
            wrongColor += (color == 3 ? 1 : color) != dngCFAColor(o.sensor, x, y);
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(wrongColor, 0u);
      EXPECT_EQ(d.rawdata.raw_image == nullptr, o.sensor == DNGSensor::linearRaw);
    }
    EXPECT_EQ(bytes, copy) << "open_buffer must not write to the caller's bytes";
  }
}

TEST(DNGWriter, LibRawKnowsTheDefaultMakesAndNotOthers) {
  struct Row {
    const char *make, *model, *displayMake, *displayModel;
  };
  // LibRaw shortens the makes it knows and drops the make from the front of the model, while
  // "Acme" and "Foo" come back unchanged.
  for (const Row& r : {Row{"Canon", "Canon EOS 5D Mark IV", "Canon", "EOS 5D Mark IV"},
                       Row{"Leica Camera AG", "LEICA Q2", "Leica", "Q2"},
                       Row{"FUJIFILM", "X-T3", "Fujifilm", "X-T3"}, Row{"Acme", "Foo", "Acme", "Foo"}}) {
    SCOPED_TRACE(r.make);
    DNGOptions o;
    o.make = r.make;
    o.model = r.model;
    const std::vector<uint8_t> bytes = makeDNGBytes(o);
    LibRaw raw;
    ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
    EXPECT_STREQ(raw.imgdata.idata.make, r.displayMake);
    EXPECT_STREQ(raw.imgdata.idata.model, r.displayModel);
    // An unknown make has no normalised form.
    EXPECT_STREQ(raw.imgdata.idata.normalized_make, std::string(r.make) == "Acme" ? "" : r.displayMake);
  }
}

// Checks both sides of the limit, 21 and 22, for the width and for the height separately.
TEST(DNGWriter, LibRawRefusesImagesUnder22Pixels) {
  for (int size : {21, 22}) {
    DNGOptions o;
    o.width = size;
    o.height = 40;
    const std::vector<uint8_t> wide = makeDNGBytes(o);
    // The swap turns the size × 40 image into 40 × size, which puts the small side in the height.
    std::swap(o.width, o.height);
    const std::vector<uint8_t> tall = makeDNGBytes(o);
    // Pointers in the list avoid copying both files.
    for (const auto* bytes : {&wide, &tall}) {
      LibRaw raw;
      EXPECT_EQ(halidor::libRawOpenBuffer(raw, bytes->data(), bytes->size()),
                size < 22 ? LIBRAW_FILE_UNSUPPORTED : LIBRAW_SUCCESS) << size;
    }
  }
}

TEST(DNGWriter, LibRawReadsOneOrTwoCalibrationIlluminants) {
  for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
    for (bool preview : {false, true}) {
      SCOPED_TRACE(std::string(order == DNGByteOrder::bigEndian ? "MM" : "II") + (preview ? " preview" : ""));
      DNGOptions o = twoIlluminantOptions();
      o.byteOrder = order;
      if (preview) o.preview = cv::Mat(30, 40, CV_8UC3, cv::Scalar(40, 120, 200));
      const std::vector<uint8_t> bytes = makeDNGBytes(o);
      LibRaw raw;
      ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
      const libraw_colordata_t& color = raw.imgdata.color;

      // The second colour matrix comes from the options because it is the writer's default; the
      // other five are the constants above.
      const std::array<double, 9>* cm[2] = {&kIlluminantAMatrix, &o.calibrations[1].colorMatrix};
      const std::array<double, 9>* cc[2] = {&kCalibrationA, &kCalibrationD65};
      const std::array<double, 9>* fm[2] = {&kForwardA, &kForwardD65};
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(color.dng_color[i].illuminant, i == 0 ? 17 : 21);  // file order
        for (int r = 0; r < 3; ++r) {
          for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(color.dng_color[i].colormatrix[r][k], (*cm[i])[3 * r + k], 1e-6);  // float storage
            EXPECT_NEAR(color.dng_color[i].calibration[r][k], (*cc[i])[3 * r + k], 1e-6);
            EXPECT_NEAR(color.dng_color[i].forwardmatrix[r][k], (*fm[i])[3 * r + k], 1e-6);
          }
        }
      }
      // Analog balance and neutral belong to the whole file, so they are checked once and not per
      // illuminant.
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(color.dng_levels.analogbalance[c], (*o.analogBalance)[c], 1e-6);
        EXPECT_NEAR(color.dng_levels.asshotneutral[c], (*o.asShotNeutral)[c], 1e-6);
      }
    }
  }

  // One illuminant: the second entry stays empty, and without CameraCalibration LibRaw keeps a
  // zero matrix (not the identity the DNG format implies).
  const std::vector<uint8_t> bytes = makeDNGBytes(DNGOptions{});
  LibRaw raw;
  ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
  const libraw_colordata_t& color = raw.imgdata.color;
  EXPECT_EQ(color.dng_color[0].illuminant, 21);
  // 3.2406 is the first coefficient of the XYZ to linear sRGB matrix, which the default
  // calibration uses.
  EXPECT_NEAR(color.dng_color[0].colormatrix[0][0], 3.2406, 1e-6);
  // LibRaw's colour matrix has four rows, one per possible colour channel, so the unused fourth
  // row is checked too.
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(color.dng_color[1].colormatrix[r][k], 0.0f);
      EXPECT_EQ(color.dng_color[0].calibration[r][k], 0.0f);
    }
  }
}

// cam_xyz serves as the sign that LibRaw's own table was used, as the file holds no colour matrix
// it could come from.
TEST(DNGWriter, LibRawFallsBackToItsOwnMatrixOnlyForCamerasItKnows) {
  // Without ColorMatrix tags, a known camera gets cam_xyz from LibRaw's table; an unknown one
  // gets none, and rgb_cam stays the identity.
  for (bool known : {true, false}) {
    DNGOptions o;
    o.calibrations.clear();
    if (!known) {
      o.make = "Acme";
      o.model = o.uniqueCameraModel = "Foo";
    }
    const std::vector<uint8_t> bytes = makeDNGBytes(o);
    LibRaw raw;
    ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
    const auto& color = raw.imgdata.color;
    bool anyCamXYZ = false;
    // Any non-zero entry counts; the values themselves belong to LibRaw's table and are not pinned
    // down here.
    for (const auto& row : color.cam_xyz)
      for (float v : row) anyCamXYZ |= v != 0;
    EXPECT_EQ(anyCamXYZ, known);
    if (!known) {
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(color.rgb_cam[r][k], r == k ? 1.0f : 0.0f);
    }
  }
}

TEST(DNGWriter, LibRawReportsEachOrientationAsItsFlipCode) {
  // LibRaw's sizes.flip for EXIF orientations 1 to 8 (bit 0 mirror left-right, bit 1 mirror
  // top-bottom, bit 2 transpose); 0 means that no Orientation tag is written.
  const int flips[9] = {0, 0, 1, 3, 2, 4, 6, 7, 5};
  for (bool preview : {false, true}) {
    // For example, orientation 3 (turned by 180 degrees) is both mirrors, 1 + 2 = 3, and
    // orientation 5 (transposed) is bit 2 alone, 4.
    for (int orientation = 0; orientation <= 8; ++orientation) {
      DNGOptions o;
      o.orientation = orientation;
      // With a preview the raw image sits in a SubIFD, so this also checks that the orientation
      // still reaches it.
      if (preview) o.preview = cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 0));
      const std::vector<uint8_t> bytes = makeDNGBytes(o);
      LibRaw raw;
      ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
      EXPECT_EQ(raw.imgdata.sizes.flip, flips[orientation]) << "orientation " << orientation << " preview " << preview;
    }
  }
}

TEST(DNGWriter, LibRawFindsTheEmbeddedJPEGPreview) {
  for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
    DNGOptions o;
    o.byteOrder = order;
    o.preview = cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 120, 200));
    const std::vector<uint8_t> bytes = makeDNGBytes(o);
    LibRaw raw;
    ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);  // the raw image in the SubIFD
    // 72 is the default raw width; 64 here would mean that LibRaw had taken the preview for the
    // main image.
    EXPECT_EQ(raw.imgdata.sizes.width, 72);
    ASSERT_EQ(raw.unpack_thumb(), LIBRAW_SUCCESS);
    const auto& thumb = raw.imgdata.thumbnail;
    EXPECT_EQ(thumb.tformat, LIBRAW_THUMBNAIL_JPEG);
    EXPECT_EQ(thumb.twidth, 64);
    EXPECT_EQ(thumb.theight, 48);
    // The Mat only wraps LibRaw's thumbnail memory as one row of bytes, so it must be decoded
    // while `raw` is alive.
    const cv::Mat decoded = cv::imdecode(cv::Mat(1, int(thumb.tlength), CV_8U, thumb.thumb), cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.size(), cv::Size(64, 48));
    const cv::Scalar mean = cv::mean(decoded);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], o.preview.at<cv::Vec3b>(0, 0)[c], 3.0);  // JPEG of a flat colour
  }
  // Without a preview the raw image still unpacks, and just the request for a thumbnail fails.
  const std::vector<uint8_t> bytes = makeDNGBytes(DNGOptions{});
  LibRaw raw;
  ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
  ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
  EXPECT_EQ(raw.unpack_thumb(), LIBRAW_NO_THUMBNAIL);
}

TEST(DNGWriter, OpcodeListsReachTheEXIFCallbackVerbatim) {
  DNGOpcode other;  // an opcode the loaders skip: id 9 (GainMap) with a short parameter block
  other.id = 9;
  other.flags = 1;
  other.parameters = {1, 2, 3, 4};
  const std::vector<uint8_t> list = opcodeListBytes({other, fixVignetteRadialOpcode(0.5, -0.25, 0.125, 0, 0, 0.4, 0.6)});
  for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
    for (bool preview : {false, true}) {
      for (int which = 1; which <= 3; ++which) {
        SCOPED_TRACE("list " + std::to_string(which) + (preview ? " preview" : "") +
                     (order == DNGByteOrder::bigEndian ? " MM" : " II"));
        DNGOptions o;
        o.byteOrder = order;
        // List 3 is tried on linear data and lists 1 and 2 on Bayer data, which is why the
        // photometric value checked at the end depends on `which`.
        o.sensor = which == 3 ? DNGSensor::linearRaw : DNGSensor::bayerRGGB;
        (which == 1 ? o.opcodeList1 : which == 2 ? o.opcodeList2 : o.opcodeList3) = list;
        if (preview) o.preview = cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 0));
        const std::vector<uint8_t> bytes = makeDNGBytes(o);
        std::map<int, SeenTag> seen;
        LibRaw raw;
        // Must be set before opening, because LibRaw parses the tags and calls the handler during
        // the open.
        raw.set_exifparser_handler(recordTag, &seen);
        ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);

        const int tag = which == 1 ? 0xC740 : which == 2 ? 0xC741 : 0xC74E;
        ASSERT_EQ(seen.count(tag), 1u);
        const SeenTag& s = seen.at(tag);
        EXPECT_EQ(s.marker, preview ? 0x20 : 0x10);  // raw IFD: SubIFD or IFD0
        // The list has the UNDEFINED type, so its count equals its size in bytes.
        EXPECT_EQ(s.len, int(list.size()));
        EXPECT_EQ(s.bytes, list);
        ASSERT_EQ(s.bytes.size(), 4u + 16 + 4 + 16 + 56);
        // The first opcode takes 16 + 4 bytes after the 4-byte count, so the second starts at 24
        // and its parameters at 40. k1 is the second double, 8 bytes in, and cy the seventh, 48
        // bytes in.
        EXPECT_EQ(bigEndianDouble(&s.bytes[40 + 8]), -0.25);  // k1 of the second opcode
        EXPECT_EQ(bigEndianDouble(&s.bytes[40 + 48]), 0.6);    // cy

        // PhotometricInterpretation arrives in the file's byte order.
        const SeenTag& photometric = seen.at(262);
        EXPECT_EQ(photometric.ord, order == DNGByteOrder::bigEndian ? 0x4D4Du : 0x4949u);
        ASSERT_EQ(photometric.bytes.size(), 2u);
        // Assembled by hand from the raw bytes: 32803 is 0x8023, stored as 80 23 in an MM file and
        // as 23 80 in an II file.
        const unsigned value = order == DNGByteOrder::bigEndian ? photometric.bytes[0] << 8 | photometric.bytes[1]
                                                                : photometric.bytes[1] << 8 | photometric.bytes[0];
        EXPECT_EQ(value, which == 3 ? 34892u : 32803u);
      }
    }
  }
}

TEST(DNGWriter, LibRawProcessesBayerAndXTransWithoutApplyingTheVignetteOpcode) {
  // A flat 1000 with white level 4095 scales to 1000 · 65535 / 4095 = 16003.9, which LibRaw
  // truncates to 16003, on every channel of every pixel (but a few corner pixels of X-Trans
  // output, which LibRaw leaves partly black). The vignetting opcode is left to us.
  struct Row {
    DNGSensor sensor;
    int width, height;
    const char* make;
  };
  // LibRaw's full X-Trans interpolation needs at least 512 × 512.
  for (const Row& r : {Row{DNGSensor::bayerRGGB, 72, 48, "Canon"}, Row{DNGSensor::xTrans, 512, 512, "FUJIFILM"}}) {
    SCOPED_TRACE(r.make);
    DNGOptions o;
    o.sensor = r.sensor;
    o.width = r.width;
    o.height = r.height;
    o.make = r.make;
    o.whiteLevel = 4095;
    // If LibRaw applied this opcode, samples would grow brighter away from the centre and the
    // maximum below would exceed 16003.
    o.opcodeList3 = opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5)});
    const std::vector<uint8_t> bytes = makeDNGBytes(o);
    LibRaw raw;
    ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
    // Set after opening and before dcraw_process, which reads these parameters.
    linearParams(raw);
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.dcraw_process(), LIBRAW_SUCCESS);
    int width = 0, height = 0, colors = 0, bps = 0;
    // Describes the processed image, so it has to follow dcraw_process; the destination is then
    // sized from its answer.
    raw.get_mem_image_format(&width, &height, &colors, &bps);
    ASSERT_EQ(width, o.width);
    ASSERT_EQ(height, o.height);
    ASSERT_EQ(colors, 3);
    ASSERT_EQ(bps, 16);
    cv::Mat image(height, width, CV_16UC3);
    // The row step goes along so that each row lands where the Mat expects it. The last argument 0
    // asks for RGB order, which makes no difference here because the channels are equal.
    ASSERT_EQ(raw.copy_mem_image(image.data, int(image.step), 0), LIBRAW_SUCCESS);
    double lo, hi;
    // Leaves out a two-pixel border, where the dark X-Trans corners lie. reshape(1) turns the
    // three channels into plain columns because minMaxLoc finds positions in single-channel data
    // only.
    cv::minMaxLoc(image(cv::Rect(2, 2, width - 4, height - 4)).clone().reshape(1), &lo, &hi);
    EXPECT_NEAR(lo, 16003, 1);  // ±1 for LibRaw's rounding of its scale factor
    EXPECT_NEAR(hi, 16003, 1);
  }

  // Full-size X-Trans below 512 × 512 fails in LibRaw 0.20; linear interpolation does not.
  DNGOptions small;
  small.sensor = DNGSensor::xTrans;
  small.make = "FUJIFILM";
  const std::vector<uint8_t> bytes = makeDNGBytes(small);
  for (int quality : {halidor::kLibRawPPG, halidor::kLibRawLinear}) {
    LibRaw raw;
    ASSERT_EQ(halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size()), LIBRAW_SUCCESS);
    linearParams(raw);
    // Set after linearParams so that the shared settings cannot replace the quality chosen here.
    raw.imgdata.params.user_qual = quality;
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    EXPECT_EQ(raw.dcraw_process(), quality == halidor::kLibRawPPG ? LIBRAW_IO_ERROR : LIBRAW_SUCCESS);
  }
}

// ---------------------------------------------------------------------------------------------
// Broken files: structural damage stops LibRaw, damaged tags do not (the loaders' own parsing
// must cope with those).

TEST(DNGWriter, BrokenVariantsFailWhereExpected) {
  // The first step expected to fail; `none` means that the file opens, unpacks and processes in
  // spite of the damage.
  enum Stage { open, unpack, none };
  const std::map<DNGDefect, Stage> expected = {
      {DNGDefect::empty, open},           {DNGDefect::truncatedHeader, open},
      {DNGDefect::truncatedInIFD, open},  {DNGDefect::truncatedPixels, unpack},
      {DNGDefect::badByteOrderMark, open}, {DNGDefect::ifdOffsetPastEnd, open},
      {DNGDefect::stripOffsetPastEnd, unpack}, {DNGDefect::garbageTags, none},
      {DNGDefect::ifdLoop, none},         {DNGDefect::opcodeListOverrun, none},
      {DNGDefect::vignetteNonFinite, none},
  };
  // A defect added to the list without a row here stops the test at this point, before at() below
  // would throw for it.
  ASSERT_EQ(expected.size(), allDNGDefects().size());
  for (DNGDefect defect : allDNGDefects()) {
    for (bool preview : {false, true}) {
      SCOPED_TRACE(std::string(dngDefectName(defect)) + (preview ? " preview" : ""));
      DNGOptions base;
      // With a preview the damage meets a file whose raw image is in a SubIFD; the expected stage
      // is the same in both layouts.
      if (preview) base.preview = cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 0));
      const std::vector<uint8_t> bytes = makeBrokenDNGBytes(defect, base);
      std::map<int, SeenTag> seen;
      int dataErrors = 0;
      LibRaw raw;
      raw.set_exifparser_handler(recordTag, &seen);
      raw.set_dataerror_handler(countDataErrors, &dataErrors);
      const Stage stage = expected.at(defect);
      const int opened = halidor::libRawOpenBuffer(raw, bytes.data(), bytes.size());
      // Compares two truths, so both an unexpected failure and an unexpected success are reported,
      // along with LibRaw's code.
      EXPECT_EQ(opened == LIBRAW_SUCCESS, stage != open) << opened;
      // After a failed open there is nothing to unpack, and the later checks would have no
      // meaning.
      if (opened != LIBRAW_SUCCESS) continue;
      const int unpacked = raw.unpack();
      EXPECT_EQ(unpacked == LIBRAW_SUCCESS, stage != unpack) << unpacked;
      EXPECT_EQ(dataErrors > 0, stage == unpack);  // LibRaw reports the short read before failing
      if (unpacked == LIBRAW_SUCCESS) {
        linearParams(raw);
        EXPECT_EQ(raw.dcraw_process(), LIBRAW_SUCCESS);
      }
      if (defect == DNGDefect::garbageTags) {
        // LibRaw hands on an opcode list that runs past the end of the file with its declared length.
        ASSERT_EQ(seen.count(0xC740), 1u);
        EXPECT_EQ(seen.at(0xC740).len, 8000);
        // The length is only a claim: recordTag stopped at the end of the file, so fewer bytes
        // arrived than the 8000 declared.
        EXPECT_LT(seen.at(0xC740).bytes.size(), 8000u);
      }
      if (defect == DNGDefect::opcodeListOverrun) {
        ASSERT_EQ(seen.count(0xC74E), 1u);
        // All 4 + 2 * 72 = 148 bytes of the list arrive, so the overrun lies inside the list,
        // where LibRaw does not look.
        EXPECT_EQ(seen.at(0xC74E).bytes.size(), 4u + 2 * (16 + 56));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The version shim.

TEST(LibRawCompat, ReadOptionsAddZeroFiltersToLibRawsDefault) {
  // An untouched object supplies the defaults, so the test does not depend on the option bits that
  // a LibRaw release turns on by itself.
  LibRaw fresh;
#if LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 21)
  // From 0.21 on the option word is in rawparams and the flag has a new name. Both branches define
  // the same three names, so the checks below need no condition.
  const unsigned defaults = fresh.imgdata.rawparams.options;
  auto word = [](const LibRaw& r) { return r.imgdata.rawparams.options; };
  const unsigned zeroFilters = LIBRAW_RAWOPTIONS_ZEROFILTERS_FOR_MONOCHROMETIFFS;
#else
  const unsigned defaults = fresh.imgdata.params.raw_processing_options;
  auto word = [](const LibRaw& r) { return r.imgdata.params.raw_processing_options; };
  const unsigned zeroFilters = LIBRAW_PROCESSING_ZEROFILTERS_FOR_MONOCHROMETIFFS;
#endif
  for (bool zero : {false, true}) {
    LibRaw raw;
    halidor::setLibRawReadOptions(raw, zero);
    // The whole word is compared, so setting the flag must not clear or add any other bit.
    EXPECT_EQ(word(raw), zero ? (defaults | zeroFilters) : defaults);
    EXPECT_EQ(halidor::libRawZeroFiltersForMonochromeTIFFs(raw), zero);
    EXPECT_TRUE(halidor::libRawConvertsFloatToInt(raw));
  }
  // The flag is off by default, and setting it on other objects has not touched this one.
  EXPECT_FALSE(halidor::libRawZeroFiltersForMonochromeTIFFs(fresh));
}

TEST(LibRawCompat, MemoryLimitRoundTrips) {
  LibRaw raw;
  // Before any setting is made, the getter must return LibRaw's own limit.
  EXPECT_EQ(halidor::libRawMaxRawMemoryMB(raw), unsigned(LIBRAW_MAX_ALLOC_MB_DEFAULT));
  halidor::setLibRawOpenSettings(raw, true);
  EXPECT_EQ(halidor::libRawMaxRawMemoryMB(raw), 8096u);
}
