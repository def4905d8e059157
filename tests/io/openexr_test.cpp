// OpenEXR encoding and decoding, checked by decoding (never by comparing encoded bytes, which
// differ between OpenEXR versions) and against files written with OpenEXR's own API.
#include "io/openexr_imf.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfChromaticitiesAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>

#include "core/color.h"
#include "support/capture.h"

namespace fs = std::filesystem;
using namespace halidor;

namespace {

// A smooth 8-bit BGR image: luminance and chroma subsampling and DWA keep smooth content close.
Image smoothBGR(int width, int height) {
  Image image;
  image.mat.create(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(60 + x, 90 + y, 120 + (x + y) / 2);
  image.format = ImageFormat::SRGBFormat(ImagePixelOrder::bgr);
  return image;
}

cv::Mat toFloat(const cv::Mat& half) {
  cv::Mat out;
  half.convertTo(out, CV_32F);
  return out;
}

// The largest difference between channel `c` of a CV_16FC4 decode and channel `s` of the source / scale.
double maxError(const cv::Mat& decoded, int c, const cv::Mat& source, int s, double scale) {
  const cv::Mat d = toFloat(decoded);
  double worst = 0;
  for (int y = 0; y < d.rows; ++y)
    for (int x = 0; x < d.cols; ++x) {
      double v = 0;
      switch (source.depth()) {
        case CV_8U: v = source.ptr<uint8_t>(y)[x * source.channels() + s]; break;
        case CV_16U: v = source.ptr<uint16_t>(y)[x * source.channels() + s]; break;
        default: v = source.ptr<float>(y)[x * source.channels() + s]; break;
      }
      worst = std::max(worst, std::abs(d.at<cv::Vec4f>(y, x)[c] - v / scale));
    }
  return worst;
}

// Reads one channel of OpenEXR bytes with OpenEXR's general reader.
cv::Mat readChannel(const std::string& bytes, const char* name) {
  Imf::StdISStream stream;
  stream.str(bytes);
  Imf::InputFile file(stream);
  const Imath::Box2i dw = file.header().dataWindow();
  cv::Mat out(dw.max.y - dw.min.y + 1, dw.max.x - dw.min.x + 1, CV_32F);
  Imf::FrameBuffer frame;
  frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(out.data), sizeof(float), out.step));
  file.setFrameBuffer(frame);
  file.readPixels(dw.min.y, dw.max.y);
  return out;
}

std::string temporaryPath(const std::string& name) {
  static std::atomic<int> n{0};
  return (fs::path(testing::TempDir()) / ("openexr-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + name))
      .string();
}

void expectNear(const Imath::V2f& got, double x, double y, double tolerance) {
  EXPECT_NEAR(got.x, x, tolerance);
  EXPECT_NEAR(got.y, y, tolerance);
}

}  // namespace

TEST(OpenEXR, LuminanceChromaDropsOddEdgesAndKeepsMemoryOrder) {
  const Image source = smoothBGR(101, 75);
  const Image decoded = loadOpenEXRBuffer(makeOpenEXRBuffer(source, OpenEXRLuminanceChromaDWAB));
  ASSERT_EQ(decoded.mat.type(), CV_16FC4);
  ASSERT_EQ(decoded.mat.size(), cv::Size(100, 74));
  EXPECT_TRUE(decoded.mat.isContinuous());
  // Memory channel i of the source comes back as channel i, whatever the pixel order. DWA and
  // 2 × 2 chroma subsampling are lossy: 0.01 is 2.5 of 255 steps on smooth content.
  const cv::Mat part = source.mat(cv::Rect(0, 0, 100, 74));
  for (int c = 0; c < 3; ++c) EXPECT_LT(maxError(decoded.mat, c, part, c, 255.0), 0.01) << c;
  cv::Mat alpha;
  cv::extractChannel(toFloat(decoded.mat), alpha, 3);
  EXPECT_EQ(cv::countNonZero(alpha != 1.0f), 0);
  EXPECT_EQ(decoded.format.colorSpace, RAW);
  EXPECT_EQ(decoded.format.pixelOrder, ImagePixelOrder::rgb);
}

TEST(OpenEXR, RGBModesStoreTrueRedByPixelOrder) {
  const Image source = smoothBGR(101, 75);
  struct Row {
    OpenEXRCompression compression;
    double tolerance;  // PIZ is lossless: half precision of values up to 1 is 2^-11
  };
  for (const Row& r : {Row{OpenEXRRGBPIZ, 1.0 / 2048}, Row{OpenEXRRGBDWAB, 0.01}}) {
    const std::string bytes = makeOpenEXRBuffer(source, r.compression);
    const Image decoded = loadOpenEXRBuffer(bytes);
    ASSERT_EQ(decoded.mat.size(), cv::Size(101, 75));
    // Red lies third in BGR memory and is stored as "R".
    const cv::Mat red = readChannel(bytes, "R");
    cv::Mat sourceRed;
    cv::extractChannel(source.mat, sourceRed, 2);
    sourceRed.convertTo(sourceRed, CV_32F, 1.0 / 255.0);
    EXPECT_LT(cv::norm(red, sourceRed, cv::NORM_INF), r.tolerance) << int(r.compression);
    for (int c = 0; c < 3; ++c) EXPECT_LT(maxError(decoded.mat, c, source.mat, 2 - c, 255.0), r.tolerance) << c;
  }
}

TEST(OpenEXR, PreparesEveryDepthAndChannelCount) {
  struct Row {
    int type;
    double value, expected;  // one sample value and what the file holds
  };
  const Row rows[] = {
      {CV_8UC1, 255, 1.0},  {CV_8UC3, 51, 0.2},    {CV_16UC1, 65535, 1.0}, {CV_16UC4, 13107, 0.2},
      {CV_32FC1, 2.5, 2.5}, {CV_32FC3, 0.3, 0.3}, {CV_16FC1, 0.75, 0.75}, {CV_16FC3, 4.0, 4.0},
      {CV_16FC4, 0.5, 0.5},
  };
  for (const Row& r : rows) {
    for (OpenEXRCompression compression : {OpenEXRRGBPIZ, OpenEXRLuminanceChromaDWAB}) {
      Image image;
      image.mat = cv::Mat(8, 6, r.type, cv::Scalar::all(r.value));
      image.format = ImageFormat::SRGBFormat(ImagePixelOrder::rgb);
      const Image decoded = loadOpenEXRBuffer(makeOpenEXRBuffer(image, compression));
      ASSERT_EQ(decoded.mat.size(), cv::Size(6, 8));
      const cv::Vec4f pixel = toFloat(decoded.mat).at<cv::Vec4f>(3, 3);
      for (int c = 0; c < 3; ++c)  // a grey or flat image: all three channels alike
        EXPECT_NEAR(pixel[c], r.expected, 1e-3 * std::max(1.0, std::abs(r.expected)))
            << "type " << r.type << " compression " << int(compression) << " channel " << c;
    }
  }
}

TEST(OpenEXR, RefusesImagesItCannotWrite) {
  Image image;
  image.mat = cv::Mat(4, 4, CV_64FC3, cv::Scalar::all(0.5));
  for (OpenEXRCompression compression : {OpenEXRRGBPIZ, OpenEXRRGBDWAB, OpenEXRLuminanceChromaDWAB}) {
    try {
      makeOpenEXRBuffer(image, compression);
      ADD_FAILURE() << "CV_64F was written";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Can't convert supplied mat to CV_16F");
    }
  }
  for (int type : {CV_8UC2, CV_32FC2, CV_8UC(5)}) {
    image.mat = cv::Mat(4, 4, type);
    std::memset(image.mat.data, 0, image.mat.total() * image.mat.elemSize());
    EXPECT_THROW(makeOpenEXRBuffer(image, OpenEXRRGBPIZ), std::invalid_argument) << type;
  }
  image.mat = cv::Mat();
  EXPECT_THROW(makeOpenEXRBuffer(image, OpenEXRRGBPIZ), std::invalid_argument);
  image.mat = cv::Mat(1, 9, CV_8UC3);  // one row: nothing left of luminance and chroma
  EXPECT_THROW(makeOpenEXRBuffer(image, OpenEXRLuminanceChromaDWAB), std::invalid_argument);
}

TEST(OpenEXR, ChromaticitiesComeFromTheColourRecordAndBack) {
  Image image = smoothBGR(8, 6);
  const Imf::Chromaticities c = calculateChromaticities(image);
  // ITU-R BT.709 primaries and the D65 white, as published.
  expectNear(c.red, 0.64, 0.33, 1e-4);
  expectNear(c.green, 0.30, 0.60, 1e-4);
  expectNear(c.blue, 0.15, 0.06, 1e-4);
  expectNear(c.white, 0.3127, 0.3290, 1e-4);

  Image decoded = loadOpenEXRBuffer(makeOpenEXRBuffer(image, OpenEXRRGBPIZ));
  ASSERT_EQ(decoded.format.colorSpaceRecords.size(), 1u);
  const Imf::Chromaticities back = calculateChromaticities(decoded);
  for (auto [got, want] : {std::pair{back.red, c.red}, {back.green, c.green}, {back.blue, c.blue}, {back.white, c.white}})
    expectNear(got, want.x, want.y, 1e-5);

  // Degenerate chromaticities (a white with y = 0) read as the defaults.
  Imf::Chromaticities degenerate;
  degenerate.white = Imath::V2f(0.3f, 0.0f);
  EXPECT_EQ(imageFormatFromChromaticities(degenerate).colorSpaceRecords, defaultEXRFormat().colorSpaceRecords);
  // So does an image without a usable record.
  Image noRecords;
  noRecords.mat = cv::Mat(2, 2, CV_8UC3);
  noRecords.format.colorSpaceRecords.clear();
  expectNear(calculateChromaticities(noRecords).red, 0.64, 0.33, 1e-6);
}

TEST(OpenEXR, ReadsForeignFilesWithOffsetWindowsAndNoChromaticities) {
  // Written with OpenEXR's own RGBA writer: data window (10, 20)–(19, 27), no chromaticities.
  const Imath::Box2i window(Imath::V2i(10, 20), Imath::V2i(19, 27));
  std::vector<Imf::Rgba> pixels(10 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) pixels[size_t(y * 10 + x)] = Imf::Rgba(x * 0.1f, y * 0.1f, 0.5f, 0.25f);
  const std::string path = temporaryPath("foreign.exr");
  {
    Imf::RgbaOutputFile file(path.c_str(), window, window, Imf::WRITE_RGBA);
    // OpenEXR addresses (x, y) at base + x + y · 10: the base lies before the pixels.
    const uintptr_t base = reinterpret_cast<uintptr_t>(pixels.data()) - (10 + 20 * 10) * sizeof(Imf::Rgba);
    file.setFrameBuffer(reinterpret_cast<const Imf::Rgba*>(base), 1, 10);
    file.writePixels(8);
  }
  const Image image = loadOpenEXRFile(path);
  fs::remove(path);
  ASSERT_EQ(image.mat.size(), cv::Size(10, 8));
  const cv::Vec4f pixel = toFloat(image.mat).at<cv::Vec4f>(7, 9);
  EXPECT_NEAR(pixel[0], 0.9, 1e-3);  // half precision
  EXPECT_NEAR(pixel[1], 0.7, 1e-3);
  EXPECT_NEAR(pixel[2], 0.5, 1e-3);
  EXPECT_NEAR(pixel[3], 0.25, 1e-3);
  EXPECT_EQ(image.format.colorSpaceRecords, defaultEXRFormat().colorSpaceRecords);
}

TEST(OpenEXR, ReadsTheFilesChromaticities) {
  // Display P3 (SMPTE EG 432-1): red (0.680, 0.320), green (0.265, 0.690), blue (0.150, 0.060)
  // and the D65 white (0.3127, 0.3290), written with OpenEXR's own writer. The record read
  // back holds XYZ to Display P3, published as below; BT.709's would start 3.2410.
  Imf::Header header(4, 3);
  header.insert("chromaticities", Imf::ChromaticitiesAttribute(Imf::Chromaticities(
                                      Imath::V2f(0.680f, 0.320f), Imath::V2f(0.265f, 0.690f),
                                      Imath::V2f(0.150f, 0.060f), Imath::V2f(0.3127f, 0.3290f))));
  std::vector<Imf::Rgba> pixels(12, Imf::Rgba(0.25f, 0.5f, 0.75f, 1.0f));
  Imf::StdOSStream stream;
  {
    Imf::RgbaOutputFile file(stream, header, Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data(), 1, 4);
    file.writePixels(3);
  }
  const double published[3][3] = {
      {2.4934969, -0.9313836, -0.4027108}, {-0.8294890, 1.7626641, 0.0236247}, {0.0358458, -0.0761724, 0.9568845}};
  const Image image = loadOpenEXRBuffer(stream.str());
  ASSERT_EQ(image.format.colorSpaceRecords.size(), 1u);
  const ColorSpaceData& record = image.format.colorSpaceRecords[0];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(record.cm[r][k], published[r][k], 2e-5) << r << k;  // float primaries
  EXPECT_NEAR(record.adaptedWhitePointXY[0], 0.3127, 1e-6);
  EXPECT_NEAR(record.adaptedWhitePointXY[1], 0.3290, 1e-6);
}

TEST(OpenEXR, SavesThroughATemporaryFile) {
  const std::string path = temporaryPath("saved.exr");
  saveOpenEXR(smoothBGR(16, 12), path, OpenEXRRGBPIZ);
  EXPECT_EQ(loadOpenEXRFile(path).mat.size(), cv::Size(16, 12));
  fs::remove(path);
  EXPECT_THROW(saveOpenEXR(smoothBGR(16, 12), temporaryPath("missing") + "/a.exr", OpenEXRRGBPIZ), std::runtime_error);
}

TEST(OpenEXR, UnreadableDataThrows) {
  EXPECT_THROW(loadOpenEXRBuffer(""), std::exception);
  EXPECT_THROW(loadOpenEXRBuffer("not an OpenEXR file at all"), std::exception);
  std::string truncated = makeOpenEXRBuffer(smoothBGR(32, 32), OpenEXRRGBPIZ);
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(loadOpenEXRBuffer(truncated), std::exception);
  EXPECT_THROW(loadOpenEXRFile(temporaryPath("absent.exr")), std::exception);
}

TEST(OpenEXR, ThreadPoolIsSizedOnce) {
  initOpenEXR();
  EXPECT_TRUE(didSetOpenEXRThreadPoolSize.load());
  const int count = Imf::globalThreadCount();
  const std::string printed = halidor::test::captureStdout([] { setOpenEXRThreadPoolSize(3); });
  EXPECT_EQ(printed, "Warning, attempting to set OpenEXR thread pool size to 3, but it has alredy been set to " +
                         std::to_string(count) + ". This will be ignored.\n");
  EXPECT_EQ(Imf::globalThreadCount(), count);
}
