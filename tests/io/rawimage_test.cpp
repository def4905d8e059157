// The raw loader (LibRaw in the raw decoder helper) on DNG files written at run time by the
// fixture writer.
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
// Illuminants read from a file are compared with these published values to 1e-4, while fallbacks
// are compared with ILLUMINANT_D65_XY itself at tolerance 0.
constexpr double kD65XY[2] = {0.31271, 0.32902};

// A flat raw value of 1000 with white level 4095 is 1000 · 65535 / 4095 = 16003.66, which
// LibRaw truncates.
constexpr int kFlat1000 = 16003;

// A loader over a copy of the bytes.
std::unique_ptr<RawLoader> openLoader(const std::vector<uint8_t>& bytes, bool halfSize = false,
                                      std::string* out = nullptr) {
  // The constructor already opens the file and prints its warnings, so it runs inside the capture.
  // Callers pass temporaries that end with the calling statement and demosaic later, which works
  // because the loader does not depend on their bytes.
  std::unique_ptr<RawLoader> loader;
  const std::string printed =
      captureStdout([&] { loader = std::make_unique<RawLoader>(bytes.data(), bytes.size(), halfSize, true); });
  if (out) *out = printed;
  return loader;
}

std::string demosaic(RawLoader& loader) {
  return captureStdout([&] { loader.demosaic(); });
}

DNGOptions flatOptions() {
  // Goes with the writer's default pixel, a flat 1000. With white at 4095 an uncorrected decode
  // gives kFlat1000, the value most tests below compare with.
  DNGOptions o;
  o.whiteLevel = 4095;
  return o;
}

// Row by row. Its first entry, 1.9, tells it apart from the writer's default matrix, which starts
// with 3.2406.
std::array<double, 9> matrixA() { return {1.9, -0.8, -0.2, -0.5, 1.4, 0.1, 0.1, -0.4, 1.6}; }

// A tolerance of 0 makes EXPECT_NEAR ask for exact equality, which is how the tests recognise a
// constant that was copied rather than computed.
void expectXY(const std::array<double, 2>& got, const double* want, double tolerance) {
  EXPECT_NEAR(got[0], want[0], tolerance);
  EXPECT_NEAR(got[1], want[1], tolerance);
}

}  // namespace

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
  // minMaxLoc takes a single channel when no mask or position is involved per channel, so the mat
  // is viewed as one. Equal extremes then prove all 72 · 48 · 3 = 10368 samples the same.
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
  // The second row has odd sides: 73 becomes (73 + 1) / 2 = 37 and 49 becomes 25, so the last
  // column and row are kept.
  for (const Row& r : {Row{72, 48, 36, 24}, Row{73, 49, 37, 25}}) {
    DNGOptions o = flatOptions();
    o.width = r.width;
    o.height = r.height;
    auto loader = openLoader(makeDNGBytes(o), true);
    // The halved size is reported before demosaic has run, so a caller can lay out for it early;
    // the decoded mat must then agree.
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
  // Row 12, column 18 is the middle of the 36 × 24 result, away from the borders. A weight of
  // 255/256 turns 16003 into about 15940.5, which is 62.5 lower and so within the tolerance of 64.
  const cv::Vec3w centre = loader->image.mat.at<cv::Vec3w>(12, 18);
  // LibRaw's linear X-Trans interpolation weighs some sites 255/256: up to 63 below.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], kFlat1000, 64) << c;
}

TEST(RawLoader, ReadsOneOrTwoCalibrationsInFileOrder) {
  DNGOptions two = flatOptions();
  // The two entries differ in both illuminant and matrix, so records in the wrong order or built
  // from the same entry twice would fail below.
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
  // The temporary loader lives until the end of this statement, long enough for its records to be
  // counted.
  EXPECT_EQ(openLoader(makeDNGBytes(one))->image.format.colorSpaceRecords.size(), 1u);

  DNGOptions unknown = flatOptions();
  unknown.calibrations[0].illuminant = 18;
  std::string printed;
  const auto unknownLoader = openLoader(makeDNGBytes(unknown), false, &printed);
  // Searched for rather than compared whole, since opening may print other lines as well. The
  // entry itself is kept, with D65 in place of the illuminant that is not known.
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
    // The file's value passes through unchanged for each of the eight EXIF orientations.
    EXPECT_EQ(int(loader->image.format.orientation), orientation);
    const ImageMetadata& m = loader->image.format.metadata;
    // The make loses "Camera AG" and the model loses the repeated brand. The plain fields are in
    // lower case, while the display fields keep capitals.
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
      // Capturing r by reference is fine here because the writer calls the function within this
      // same iteration.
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

// A list that overruns its data or holds non-finite numbers costs the file its correction but not
// its decode. The corner is checked because a radial gain is largest there.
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
      // Opened at half size so that the two sensors also differ in width: 36 for the Bayer file,
      // 72 for LinearRaw.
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
  // A valid opcode is present on purpose. Applied, it would make the corner 1.5 times the centre,
  // or saturate it, and the last comparison would fail.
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
  // cv::Mat takes rows before columns and cv::Size takes width first, so this is the 40 × 30
  // expected below.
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
  // `thumbnail` still holds the first file's preview, so the empty mat below shows that the call
  // replaced it. The metadata is filled in even when there are no pixels.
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
    // With a preview in the file, an empty thumbnail has to come from the failure and not from a
    // missing preview.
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
    // The two defects in the parenthesis concern the pixel data, and for them the raw mat may be
    // empty or not. The other two must leave it empty.
    EXPECT_TRUE(loader->rawContentMat().empty() || defect == DNGDefect::truncatedPixels ||
                defect == DNGDefect::stripOffsetPastEnd);
  }
}

TEST(RawLoader, StopCancelsDecoding) {
  auto loader = openLoader(makeDNGBytes(flatOptions()));
  // Called after opening and before demosaic, so the request has to be remembered until LibRaw's
  // processing asks whether to go on.
  loader->stop();
  const std::string printed = demosaic(*loader);
  EXPECT_NE(printed.find("Will stop ? 1\n"), std::string::npos);
  EXPECT_NE(printed.find("LibRaw error: LIBRAW_CANCELLED_BY_CALLBACK\n"), std::string::npos);
  EXPECT_TRUE(loader->image.mat.empty());
}

TEST(RawLoader, RawDataViewsShareTheLoadersBuffer) {
  DNGOptions o;
  // Widths stay below 100, so each pixel in a row has its own value: column 7 of row 5 holds 7 +
  // 100 · 5 = 507. Swapped coordinates would read 705.
  o.pixel = [](int x, int y, int) { return uint32_t(x + 100 * y); };
  auto loader = openLoader(makeDNGBytes(o));
  const cv::Mat all = loader->rawDataMat();
  ASSERT_EQ(all.size(), cv::Size(72, 48));
  EXPECT_EQ(all.data, loader->rawDataMat().data);  // one buffer, not a copy per call
  EXPECT_EQ(all.at<uint16_t>(5, 7), 507);
  const Image raw = loader->getRawImage();
  // Equal data pointers show that both calls give views of the same memory. Such views own nothing
  // here, so the loader has to outlive them.
  EXPECT_EQ(raw.mat.data, loader->rawContentMat().data);
  EXPECT_EQ(raw.format.metadata.make, "canon");
  EXPECT_EQ(loader->sensorColor(0, 0), 'R');
  EXPECT_EQ(loader->sensorColor(1, 0), 'G');
  EXPECT_EQ(loader->sensorColor(0, 1), 'G');  // LibRaw's colour 3, the second green
  EXPECT_EQ(loader->sensorColor(1, 1), 'B');

  DNGOptions linear;
  linear.sensor = DNGSensor::linearRaw;
  const auto linearLoader = openLoader(makeDNGBytes(linear));
  // LinearRaw has no mosaic, so there is no single-channel plane to view and no filter colour to
  // name; the answers are empty mats and a zero character.
  EXPECT_TRUE(linearLoader->rawDataMat().empty());
  EXPECT_TRUE(linearLoader->getRawImage().mat.empty());
  EXPECT_EQ(linearLoader->sensorColor(0, 0), '\0');
}
