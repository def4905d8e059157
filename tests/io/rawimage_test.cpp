// The raw decoder on DNG files written at run time by the fixture writer, and its pure parts
// (result codes, orientation map, colour records, opcode lists) on plain data.
#include "io/rawimage.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "support/capture.h"
#include "support/dngwriter.h"

using namespace halidor;
using namespace halidor::test;

namespace {

// The xy of CIE standard illuminant A and of D65 as published (CIE 15:2004, 2° observer).
constexpr double kIlluminantAXY[2] = {0.44757, 0.40745};
constexpr double kD65XY[2] = {0.31271, 0.32902};

// A flat raw value of 1000 with white level 4095 is 1000 · 65535 / 4095 = 16003.66, which
// LibRaw truncates.
constexpr int kFlat1000 = 16003;

// A loader over its own copy of the bytes, which LibRaw reads for as long as the loader lives.
struct OpenedRaw {
  std::vector<uint8_t> bytes;  // destroyed after the loader
  std::unique_ptr<RawLoader> loader;
  RawLoader* operator->() const { return loader.get(); }
  RawLoader& operator*() const { return *loader; }
};

OpenedRaw openLoader(std::vector<uint8_t> bytes, bool halfSize = false, std::string* out = nullptr) {
  OpenedRaw opened{std::move(bytes), nullptr};
  const std::string printed = captureStdout([&] {
    opened.loader = std::make_unique<RawLoader>(opened.bytes.data(), opened.bytes.size(), halfSize, true);
  });
  if (out) *out = printed;
  return opened;
}

std::string demosaic(RawLoader& loader) {
  return captureStdout([&] { loader.demosaic(); });
}

DNGOptions flatOptions() {
  DNGOptions o;
  o.whiteLevel = 4095;
  return o;
}

std::array<double, 9> matrixA() { return {1.9, -0.8, -0.2, -0.5, 1.4, 0.1, 0.1, -0.4, 1.6}; }

void expectXY(const std::array<double, 2>& got, const double* want, double tolerance) {
  EXPECT_NEAR(got[0], want[0], tolerance);
  EXPECT_NEAR(got[1], want[1], tolerance);
}

}  // namespace

// ---- Pure functions ----------------------------------------------------------------------------

TEST(RawLoaderFunctions, LibRawResultCodesPrintTheirNames) {
  struct Row {
    int code;
    const char* printed;
    bool result;
  };
  const Row rows[] = {
      {0, "", true},
      {2, "LibRaw system error: 2\n", false},
      {-1, "LibRaw error: LIBRAW_UNSPECIFIED_ERROR\n", false},
      {-2, "LibRaw error: LIBRAW_FILE_UNSUPPORTED\n", false},
      {-3, "LibRaw error: LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE\n", false},
      {-4, "LibRaw error: LIBRAW_OUT_OF_ORDER_CALL\n", false},
      {-5, "LibRaw warning: LIBRAW_NO_THUMBNAIL\n", true},
      {-6, "LibRaw warning: LIBRAW_UNSUPPORTED_THUMBNAIL\n", true},
      {-7, "LibRaw unknown error: -7\n", false},
      {-100007, "LibRaw error: LIBRAW_UNSUFFICIENT_MEMORY\n", false},
      {-100008, "LibRaw error: LIBRAW_DATA_ERROR\n", false},
      {-100009, "LibRaw error: LIBRAW_IO_ERROR\n", false},
      {-100010, "LibRaw error: LIBRAW_CANCELLED_BY_CALLBACK\n", false},
      {-100011, "LibRaw error: LIBRAW_BAD_CROP\n", false},
      {-100012, "LibRaw error: LIBRAW_TOO_BIG\n", false},
  };
  for (const Row& r : rows) {
    bool result = !r.result;
    EXPECT_EQ(captureStdout([&] { result = checkLibRawReturnValue(r.code); }), r.printed) << r.code;
    EXPECT_EQ(result, r.result) << r.code;
  }
}

TEST(RawLoaderFunctions, FlipCodesMapBackToEXIFOrientations) {
  const int expected[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  for (int flip = 0; flip < 8; ++flip) EXPECT_EQ(exifOrientationFromLibRawFlip(flip), expected[flip]) << flip;
  EXPECT_EQ(exifOrientationFromLibRawFlip(-1), 1);
  EXPECT_EQ(exifOrientationFromLibRawFlip(8), 1);
}

TEST(RawLoaderFunctions, NormalizeMulsAndByteReversal) {
  double m[3] = {2.0, 4.0, 1.0};
  normalizeMuls(m);
  EXPECT_EQ(m[0], 0.5);
  EXPECT_EQ(m[1], 1.0);
  EXPECT_EQ(m[2], 0.25);
  // 1.0 is 3FF0000000000000; with its bytes reversed, 000000000000F03F.
  const double reversed = lEndian(1.0);
  uint64_t bits;
  std::memcpy(&bits, &reversed, sizeof bits);
  EXPECT_EQ(bits, 0x000000000000F03Full);
  EXPECT_EQ(lEndian(reversed), 1.0);
}

// ---- Colour records from LibRaw's colour data ----------------------------------------------------

class ColorRecords : public testing::Test {
 protected:
  // LibRaw's colour data is large (its curve alone is 128 KB): keep it off the stack.
  std::unique_ptr<libraw_colordata_t> color = std::make_unique<libraw_colordata_t>();

  std::vector<ColorSpaceData> build(std::string* printed = nullptr) {
    std::vector<ColorSpaceData> records;
    const std::string out = captureStdout([&] { records = colorSpaceRecordsFromLibRaw(*color); });
    if (printed) *printed = out;
    return records;
  }
  void setDNGMatrix(int entry, const std::array<double, 9>& m, int illuminant) {
    color->dng_color[entry].illuminant = ushort(illuminant);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) color->dng_color[entry].colormatrix[r][k] = float(m[3 * r + k]);
  }
};

TEST_F(ColorRecords, DNGEntriesGiveOneRecordEachWithIdentityFallbacks) {
  setDNGMatrix(0, matrixA(), 17);
  color->dng_color[0].calibration[0][0] = 1.05f;
  color->dng_color[0].calibration[1][1] = 1.0f;
  color->dng_color[0].calibration[2][2] = 0.95f;
  setDNGMatrix(1, matrixA(), 21);  // no calibration: LibRaw leaves zeros, DNG means the identity
  color->dng_color[1].forwardmatrix[0][0] = 0.5f;
  const float balance[4] = {0.0f, 1.2f, 0.0f, -1.0f};
  std::memcpy(color->dng_levels.analogbalance, balance, sizeof balance);

  const std::vector<ColorSpaceData> records = build();
  ASSERT_EQ(records.size(), 2u);
  expectXY(records[0].illuminant, kIlluminantAXY, 1e-4);
  expectXY(records[1].illuminant, kD65XY, 1e-4);
  for (const ColorSpaceData& r : records) {
    expectXY(r.adaptedWhitePointXY, ILLUMINANT_D50_XY, 0);
    expectXY(r.asShotIlluminant, ILLUMINANT_D65_XY, 0);
    EXPECT_NEAR(r.cm[0][0], 1.9, 1e-6);
    EXPECT_NEAR(r.cm[2][1], -0.4, 1e-6);
    // Analog balance (0, 1.2, 0, -1): values not above 0 become 1.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(r.ab[c][c], c == 1 ? 1.2 : 1.0, 1e-6) << c;
    EXPECT_EQ(r.ab[0][1], 0.0);
  }
  EXPECT_NEAR(records[0].cc[0][0], 1.05, 1e-6);
  EXPECT_NEAR(records[0].cc[2][2], 0.95, 1e-6);
  EXPECT_EQ(records[0].cc[3][3], 0.0);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(records[1].cc[i][k], i == k ? 1.0 : 0.0);
  EXPECT_NEAR(records[1].fm[0][0], 0.5, 1e-6);
}

TEST_F(ColorRecords, UnusableDNGEntriesAreSkipped) {
  // Entry 0 empty, entry 1 with an unknown illuminant (standard light B is not in the table).
  setDNGMatrix(1, matrixA(), 18);
  std::string printed;
  std::vector<ColorSpaceData> records = build(&printed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(printed, "WARNING: DNG uses unknown white point: 18\n");
  expectXY(records[0].illuminant, ILLUMINANT_D65_XY, 0);

  // A non-finite matrix entry (a rational with a zero denominator) makes the entry unusable.
  color->dng_color[1].colormatrix[1][1] = std::numeric_limits<float>::infinity();
  color->cam_xyz[0][0] = 0.7f;
  records = build();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NEAR(records[0].cm[0][0], 0.7, 1e-6);  // from cam_xyz
}

TEST_F(ColorRecords, FallBackToCameraMatricesThenTheEXIFColorSpace) {
  // cam_xyz: XYZ to camera, with identity calibration and balance and no forward matrix.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) color->cam_xyz[r][k] = float(xyzToSRGBMatrix[r][k]);
  std::vector<ColorSpaceData> records = build();
  ASSERT_EQ(records.size(), 1u);
  expectXY(records[0].adaptedWhitePointXY, ILLUMINANT_D50_XY, 0);
  expectXY(records[0].illuminant, ILLUMINANT_D65_XY, 0);
  EXPECT_NEAR(records[0].cm[0][0], 3.2409699, 1e-6);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(records[0].cc[i][k], i == k ? 1.0 : 0.0);
      EXPECT_EQ(records[0].ab[i][k], i == k ? 1.0 : 0.0);
    }
  for (const auto& row : records[0].fm)
    for (double v : row) EXPECT_EQ(v, 0.0);

  // rgb_cam (camera to sRGB) identity: XYZ to camera is XYZ to linear sRGB (IEC 61966-2-1).
  std::memset(color->cam_xyz, 0, sizeof color->cam_xyz);
  for (int c = 0; c < 3; ++c) color->rgb_cam[c][c] = 1.0f;
  records = build();
  ASSERT_EQ(records.size(), 1u);
  expectXY(records[0].adaptedWhitePointXY, ILLUMINANT_D65_XY, 0);
  const double published[3][3] = {{3.2406, -1.5372, -0.4986}, {-0.9689, 1.8758, 0.0415}, {0.0557, -0.2040, 1.0570}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(records[0].cm[r][k], published[r][k], 1e-3);  // four published decimals
  for (double v : records[0].cm[3]) EXPECT_EQ(v, 0.0);

  // Neither matrix: the EXIF colour space decides.
  std::memset(color->rgb_cam, 0, sizeof color->rgb_cam);
  struct Row {
    int exifColorSpace;
    double cm00;  // XYZ to RGB of that space, first entry
    bool warns;
  };
  for (const Row& row : {Row{1, 3.2409699, false}, Row{2, 2.041369, false}, Row{0, 3.2409699, true}}) {
    color->ExifColorSpace = row.exifColorSpace;
    std::string printed;
    records = build(&printed);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(records[0].cm[0][0], row.cm00, 1e-4) << row.exifColorSpace;
    EXPECT_EQ(printed, row.warns ? "WARNING! No valid color space data found. Falling back to SRGB.\n" : "");
  }
}

// ---- DNG opcode lists ----------------------------------------------------------------------------

TEST(DNGOpcodeParser, TakesOnlyWellFormedFiniteVignetteOpcodes) {
  const DNGOpcode first = fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5);
  const DNGOpcode second = fixVignetteRadialOpcode(0.25, -0.125, 0, 0, 0.0625, 0.4, 0.6);
  DNGOpcode gainMap;
  gainMap.id = 9;
  gainMap.parameters = {1, 2, 3, 4, 5};
  DNGOpcode shortVignette = first;
  shortVignette.parameters.resize(48);
  DNGOpcode longVignette = first;
  longVignette.parameters.resize(64);
  DNGOpcode overrun = first;
  overrun.declaredLength = 57;
  const double nan = std::nan("");

  struct Row {
    const char* name;
    std::vector<uint8_t> list;
    bool found;
    double k0, cy;
  };
  const std::vector<Row> rows = {
      {"one", opcodeListBytes({first}), true, 0.5, 0.5},
      {"last wins", opcodeListBytes({first, gainMap, second}), true, 0.25, 0.6},
      {"other opcodes only", opcodeListBytes({gainMap}), false, 0, 0},
      {"48-byte parameters", opcodeListBytes({shortVignette}), false, 0, 0},
      {"64-byte parameters", opcodeListBytes({longVignette}), false, 0, 0},
      {"NaN parameter", opcodeListBytes({fixVignetteRadialOpcode(nan, 0, 0, 0, 0, 0.5, 0.5)}), false, 0, 0},
      {"infinite centre",
       opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, std::numeric_limits<double>::infinity(), 0.5)}),
       false, 0, 0},
      {"non-finite after a good one",
       opcodeListBytes({first, fixVignetteRadialOpcode(nan, 0, 0, 0, 0, 0.5, 0.5)}), true, 0.5, 0.5},
      {"count past the end", opcodeListBytes({first}, 2), false, 0, 0},
      {"huge count", opcodeListBytes({first}, 0xFFFFFFFF), false, 0, 0},
      {"length past the end", opcodeListBytes({first, overrun}), false, 0, 0},
      {"empty list", opcodeListBytes({}), false, 0, 0},
      {"three bytes", {0, 0, 0}, false, 0, 0},
  };
  for (const Row& r : rows) {
    DNGOpcodeParser parser(r.list.size());
    if (!r.list.empty()) std::memcpy(parser.data(), r.list.data(), r.list.size());
    parser.parse();
    EXPECT_EQ(parser.foundVignette, r.found) << r.name;
    if (r.found) {
      EXPECT_EQ(parser.vignetteParams[0], r.k0) << r.name;
      EXPECT_EQ(parser.vignetteParams[6], r.cy) << r.name;
    }
  }
}

// ---- Decoding generated DNG files -----------------------------------------------------------------

TEST(RawLoader, FlatBayerDecodesUnbalancedAndLinear) {
  // No white balance and no colour conversion: every channel of every pixel is the scaled raw value.
  DNGOptions o = flatOptions();
  o.asShotNeutral = {{0.5, 1.0, 0.7}};  // would tint the result if it were applied
  auto loader = openLoader(makeDNGBytes(o));
  demosaic(*loader);
  const cv::Mat& mat = loader->image.mat;
  ASSERT_EQ(mat.type(), CV_16UC3);
  ASSERT_EQ(mat.size(), cv::Size(72, 48));
  EXPECT_TRUE(mat.isContinuous());
  double lo, hi;
  cv::minMaxLoc(mat.reshape(1), &lo, &hi);
  EXPECT_EQ(lo, kFlat1000);
  EXPECT_EQ(hi, kFlat1000);
  EXPECT_EQ(loader->image.format.colorSpace, RAW);
  EXPECT_EQ(loader->image.format.pixelOrder, ImagePixelOrder::rgb);
}

TEST(RawLoader, HalfSizeRoundsUp) {
  struct Row {
    int width, height, halfWidth, halfHeight;
  };
  for (const Row& r : {Row{72, 48, 36, 24}, Row{73, 49, 37, 25}}) {
    DNGOptions o = flatOptions();
    o.width = r.width;
    o.height = r.height;
    auto loader = openLoader(makeDNGBytes(o), true);
    EXPECT_EQ(loader->width(), r.halfWidth);
    EXPECT_EQ(loader->height(), r.halfHeight);
    demosaic(*loader);
    EXPECT_EQ(loader->image.mat.size(), cv::Size(r.halfWidth, r.halfHeight));
    EXPECT_EQ(loader->image.mat.at<cv::Vec3w>(3, 3), cv::Vec3w(kFlat1000, kFlat1000, kFlat1000));
  }
}

TEST(RawLoader, XTransDecodesAtHalfSizeByHalvingALinearDemosaic) {
  DNGOptions o = flatOptions();
  o.sensor = DNGSensor::xTrans;
  o.make = "FUJIFILM";
  o.model = o.uniqueCameraModel = "X-T3";
  auto loader = openLoader(makeDNGBytes(o), true);
  EXPECT_TRUE(loader->isXTrans());
  demosaic(*loader);
  ASSERT_EQ(loader->image.mat.size(), cv::Size(36, 24));
  EXPECT_EQ(loader->width(), 36);
  const cv::Vec3w centre = loader->image.mat.at<cv::Vec3w>(12, 18);
  // LibRaw's linear X-Trans interpolation weighs some sites 255/256: up to 63 below.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], kFlat1000, 64) << c;
}

TEST(RawLoader, ReadsOneOrTwoCalibrationsInFileOrder) {
  DNGOptions two = flatOptions();
  two.calibrations = {DNGCalibration{17, matrixA(), std::nullopt, std::nullopt}, defaultDNGCalibration()};
  DNGOptions one = flatOptions();
  one.calibrations = {DNGCalibration{17, matrixA(), std::nullopt, std::nullopt}};

  auto loader = openLoader(makeDNGBytes(two));
  const auto& records = loader->image.format.colorSpaceRecords;
  ASSERT_EQ(records.size(), 2u);
  expectXY(records[0].illuminant, kIlluminantAXY, 1e-4);
  expectXY(records[1].illuminant, kD65XY, 1e-4);
  EXPECT_NEAR(records[0].cm[0][0], 1.9, 1e-6);
  EXPECT_NEAR(records[1].cm[0][0], 3.2406, 1e-6);  // the writer's XYZ to linear sRGB
  for (const ColorSpaceData& r : records) {
    expectXY(r.adaptedWhitePointXY, ILLUMINANT_D50_XY, 0);
    expectXY(r.asShotIlluminant, ILLUMINANT_D65_XY, 0);
  }
  EXPECT_EQ(openLoader(makeDNGBytes(one))->image.format.colorSpaceRecords.size(), 1u);

  DNGOptions unknown = flatOptions();
  unknown.calibrations[0].illuminant = 18;
  std::string printed;
  const auto unknownLoader = openLoader(makeDNGBytes(unknown), false, &printed);
  EXPECT_NE(printed.find("WARNING: DNG uses unknown white point: 18\n"), std::string::npos);
  ASSERT_EQ(unknownLoader->image.format.colorSpaceRecords.size(), 1u);
  expectXY(unknownLoader->image.format.colorSpaceRecords[0].illuminant, ILLUMINANT_D65_XY, 0);
}

TEST(RawLoader, ReadsMakeModelAndOrientation) {
  DNGOptions o = flatOptions();
  o.make = "Leica Camera AG";
  o.model = o.uniqueCameraModel = "LEICA Q2";
  for (int orientation = 1; orientation <= 8; ++orientation) {
    o.orientation = orientation;
    auto loader = openLoader(makeDNGBytes(o));
    EXPECT_EQ(int(loader->image.format.orientation), orientation);
    const ImageMetadata& m = loader->image.format.metadata;
    EXPECT_EQ(m.make, "leica");
    EXPECT_EQ(m.model, "q2");
    EXPECT_EQ(m.displayMake, "Leica");
    EXPECT_EQ(m.displayModel, "Q2");
  }
}

TEST(RawLoader, AppliesTheVignetteOpcodeAboutItsCentre) {
  // k0 = 0.5 about the image centre: the gain is 1 + 0.5 r², r = 1 in the corners.
  struct Row {
    uint32_t raw;
    int centre, corner;
  };
  // 3000 · 65535 / 4095 = 48010.9, and 1.5 times that saturates. (Above 0.75 of the white
  // level LibRaw would take the data's own maximum as white.)
  for (const Row& r : {Row{1000, kFlat1000, 24004}, Row{3000, 48010, 65535}}) {
    for (int list = 1; list <= 3; ++list) {
      DNGOptions o = flatOptions();
      o.pixel = [&r](int, int, int) { return r.raw; };
      (list == 1 ? o.opcodeList1 : list == 2 ? o.opcodeList2 : o.opcodeList3) =
          opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5)});
      std::string printed;
      auto loader = openLoader(makeDNGBytes(o), false, &printed);
      EXPECT_NE(printed.find("Loaded vignette params from DNG.\n"), std::string::npos);
      ASSERT_TRUE(loader->hasVignetteParams());
      demosaic(*loader);
      const cv::Mat& mat = loader->image.mat;
      ASSERT_EQ(mat.size(), cv::Size(72, 48));
      EXPECT_EQ(mat.at<cv::Vec3w>(24, 36), cv::Vec3w(r.centre, r.centre, r.centre));
      EXPECT_EQ(mat.at<cv::Vec3w>(0, 0), cv::Vec3w(r.corner, r.corner, r.corner));
    }
  }
}

TEST(RawLoader, IgnoresBrokenVignetteOpcodes) {
  for (DNGDefect defect : {DNGDefect::opcodeListOverrun, DNGDefect::vignetteNonFinite}) {
    SCOPED_TRACE(dngDefectName(defect));
    std::string printed;
    auto loader = openLoader(makeBrokenDNGBytes(defect, flatOptions()), false, &printed);
    EXPECT_FALSE(loader->hasVignetteParams());
    EXPECT_EQ(printed.find("Loaded vignette"), std::string::npos);
    demosaic(*loader);
    EXPECT_EQ(loader->image.mat.at<cv::Vec3w>(0, 0), cv::Vec3w(kFlat1000, kFlat1000, kFlat1000));
  }
}

TEST(RawLoader, DetectsLinearRawInEitherByteOrder) {
  for (DNGByteOrder order : {DNGByteOrder::littleEndian, DNGByteOrder::bigEndian}) {
    for (DNGSensor sensor : {DNGSensor::linearRaw, DNGSensor::bayerRGGB}) {
      DNGOptions o = flatOptions();
      o.byteOrder = order;
      o.sensor = sensor;
      auto loader = openLoader(makeDNGBytes(o), true);
      const bool linear = sensor == DNGSensor::linearRaw;
      EXPECT_EQ(loader->isLinearDNG(), linear) << int(order);
      EXPECT_EQ(loader->isMosaiced(), !linear) << int(order);
      // LinearRaw has no LibRaw half-size mode: it stays full size.
      EXPECT_EQ(loader->width(), linear ? 72 : 36) << int(order);
    }
  }
}

TEST(RawLoader, MonochromeComesOutAsThreeEqualChannelsWithoutVignetteCorrection) {
  DNGOptions o;
  o.sensor = DNGSensor::monochrome;
  o.calibrations.clear();
  o.bitsPerSample = 8;
  o.pixel = [](int, int, int) { return 200u; };
  o.opcodeList3 = opcodeListBytes({fixVignetteRadialOpcode(0.5, 0, 0, 0, 0, 0.5, 0.5)});
  auto loader = openLoader(makeDNGBytes(o));
  demosaic(*loader);
  const cv::Mat& mat = loader->image.mat;
  ASSERT_EQ(mat.type(), CV_16UC3);
  const cv::Vec3w corner = mat.at<cv::Vec3w>(0, 0);
  EXPECT_GT(corner[0], 0);
  EXPECT_EQ(corner[0], corner[1]);
  EXPECT_EQ(corner[0], corner[2]);
  EXPECT_EQ(mat.at<cv::Vec3w>(24, 36), corner);  // no gain towards the corner
}

TEST(RawLoader, ThumbnailIsTheEmbeddedJPEGOrEmpty) {
  DNGOptions o = flatOptions();
  o.preview = cv::Mat(30, 40, CV_8UC3, cv::Scalar(40, 120, 200));
  auto loader = openLoader(makeDNGBytes(o));
  Image thumbnail;
  captureStdout([&] { thumbnail = loader->getThumbnail(); });
  ASSERT_EQ(thumbnail.mat.size(), cv::Size(40, 30));
  EXPECT_EQ(thumbnail.format.colorSpace, sRGB);
  EXPECT_EQ(thumbnail.format.pixelOrder, ImagePixelOrder::bgr);
  const cv::Scalar mean = cv::mean(thumbnail.mat);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], o.preview.at<cv::Vec3b>(0, 0)[c], 3.0);  // JPEG of a flat colour

  const auto withoutPreview = openLoader(makeDNGBytes(flatOptions()));
  std::string printed = captureStdout([&] { thumbnail = withoutPreview->getThumbnail(); });
  EXPECT_EQ(printed, "LibRaw warning: LIBRAW_NO_THUMBNAIL\n");
  EXPECT_TRUE(thumbnail.mat.empty());
  EXPECT_EQ(thumbnail.format.metadata.make, "canon");
}

TEST(RawLoader, FailedFilesLeaveEmptyImagesAndDefaultFormats) {
  for (DNGDefect defect : {DNGDefect::empty, DNGDefect::truncatedHeader, DNGDefect::truncatedPixels,
                           DNGDefect::stripOffsetPastEnd}) {
    SCOPED_TRACE(dngDefectName(defect));
    DNGOptions o = flatOptions();
    o.preview = cv::Mat(30, 40, CV_8UC3, cv::Scalar(40, 120, 200));
    auto loader = openLoader(makeBrokenDNGBytes(defect, o));
    EXPECT_TRUE(loader->unpackFailed());
    Image thumbnail;
    captureStdout([&] { thumbnail = loader->getThumbnail(); });
    EXPECT_TRUE(thumbnail.mat.empty());
    demosaic(*loader);
    EXPECT_TRUE(loader->image.mat.empty());
    EXPECT_EQ(int(loader->image.format.orientation), 1);
    EXPECT_TRUE(loader->image.format.colorSpaceRecords.empty());
    EXPECT_TRUE(loader->image.format.metadata.make.empty());
    EXPECT_TRUE(loader->rawContentMat().empty() || defect == DNGDefect::truncatedPixels ||
                defect == DNGDefect::stripOffsetPastEnd);
  }
}

TEST(RawLoader, StopCancelsDecoding) {
  auto loader = openLoader(makeDNGBytes(flatOptions()));
  loader->stop();
  const std::string printed = demosaic(*loader);
  EXPECT_NE(printed.find("Will stop ? 1\n"), std::string::npos);
  EXPECT_NE(printed.find("LibRaw error: LIBRAW_CANCELLED_BY_CALLBACK\n"), std::string::npos);
  EXPECT_TRUE(loader->image.mat.empty());
}

TEST(RawLoader, RawDataViewsShareLibRawsBuffer) {
  DNGOptions o;
  o.pixel = [](int x, int y, int) { return uint32_t(x + 100 * y); };
  auto loader = openLoader(makeDNGBytes(o));
  const cv::Mat all = loader->rawDataMat();
  ASSERT_EQ(all.size(), cv::Size(72, 48));
  EXPECT_EQ(all.step, size_t(loader->libRaw()->imgdata.sizes.raw_pitch));
  EXPECT_EQ(all.at<uint16_t>(5, 7), 507);
  const Image raw = loader->getRawImage();
  EXPECT_EQ(raw.mat.data, loader->rawContentMat().data);
  EXPECT_EQ(raw.format.metadata.make, "canon");
  EXPECT_EQ(loader->sensorColor(0, 0), 'R');
  EXPECT_EQ(loader->sensorColor(1, 0), 'G');
  EXPECT_EQ(loader->sensorColor(0, 1), 'G');  // LibRaw's colour 3, the second green
  EXPECT_EQ(loader->sensorColor(1, 1), 'B');

  DNGOptions linear;
  linear.sensor = DNGSensor::linearRaw;
  const auto linearLoader = openLoader(makeDNGBytes(linear));
  EXPECT_TRUE(linearLoader->rawDataMat().empty());
  EXPECT_TRUE(linearLoader->getRawImage().mat.empty());
  EXPECT_EQ(linearLoader->sensorColor(0, 0), '\0');
}
