// The streaming Bayer demosaicer on generated DNG files.
#include "io/rawstream.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/dngwriter.h"

using namespace halidor;
using namespace halidor::test;

namespace {

// Exposes the black levels, which the loader otherwise takes from LibRaw's colour data.
class BlackLevelLoader : public FastStreamingRawLoader {
 public:
  using FastStreamingRawLoader::FastStreamingRawLoader;
  void setBlackLevels(const std::array<double, 4>& levels) { blackLevels_ = levels; }
};

// A loader over its own copy of the bytes, which LibRaw reads for as long as the loader lives.
template <typename Loader>
struct Opened {
  std::vector<uint8_t> bytes;  // destroyed after the loader
  std::unique_ptr<Loader> loader;
  Loader* operator->() const { return loader.get(); }
};

template <typename Loader = FastStreamingRawLoader>
Opened<Loader> openStreaming(std::vector<uint8_t> bytes) {
  Opened<Loader> opened{std::move(bytes), nullptr};
  captureStdout([&] { opened.loader = std::make_unique<Loader>(opened.bytes.data(), opened.bytes.size()); });
  return opened;
}

DNGOptions withWhite4095() {
  DNGOptions o;
  o.whiteLevel = 4095;
  return o;
}

}  // namespace

TEST(FastStreamingRawLoader, FlatBayerGivesAFlatImageEdgesIncluded) {
  // 1000 · 65535 / 4095 = 16003.66, truncated; rows and columns 0 and 1 and the last two use
  // the mirrored neighbours.
  for (int size : {48, 49}) {
    DNGOptions o = withWhite4095();
    o.height = size;
    auto loader = openStreaming(makeDNGBytes(o));
    captureStdout([&] { loader->demosaic(); });
    const cv::Mat& mat = loader->image.mat;
    ASSERT_EQ(mat.type(), CV_16UC3);
    ASSERT_EQ(mat.size(), cv::Size(72, size));
    EXPECT_EQ(cv::countNonZero(mat.reshape(1) != 16003), 0);
    EXPECT_NEAR(loader->scale(), 65535.0 / 4095.0, 1e-12);
  }
}

TEST(FastStreamingRawLoader, LinearRampComesBackAsTheRamp) {
  // The same horizontal ramp on every CFA site: every estimate of a straight line is the line.
  DNGOptions o;
  o.pixel = [](int x, int, int) { return uint32_t(1000 + 500 * x); };
  auto loader = openStreaming(makeDNGBytes(o));
  captureStdout([&] { loader->demosaic(); });
  const cv::Mat& mat = loader->image.mat;
  ASSERT_EQ(mat.size(), cv::Size(72, 48));
  for (int y = 0; y < mat.rows; ++y)
    for (int x = 2; x < mat.cols - 2; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_NEAR(mat.at<cv::Vec3w>(y, x)[c], 1000 + 500 * x, 1) << x << "," << y << " c" << c;  // ±1 for truncation
}

TEST(FastStreamingRawLoader, StreamsEveryPixelOnceWithItsFilterColour) {
  auto loader = openStreaming(makeDNGBytes(withWhite4095()));
  std::vector<std::atomic<int>> seen(72 * 48);
  std::atomic<int> wrongColour{0};
  captureStdout([&] {
    loader->demosaicAndStream([&](size_t x, size_t y, uint16_t* pixel, char colour) {
      ++seen[y * 72 + x];
      const char expected = "RGB"[dngCFAColor(DNGSensor::bayerRGGB, int(x), int(y))];
      if (colour != expected || pixel[0] != 16003 || pixel[1] != 16003 || pixel[2] != 16003) ++wrongColour;
    });
  });
  for (const auto& count : seen) ASSERT_EQ(count.load(), 1);
  EXPECT_EQ(wrongColour.load(), 0);
  EXPECT_EQ(loader->greenPlane().size(), cv::Size(72, 48));
}

TEST(FastStreamingRawLoader, PreparesTheRawPlaneOnce) {
  auto loader = openStreaming(makeDNGBytes(withWhite4095()));
  captureStdout([&] { loader->subtractBlackAndApplyColorMultipliers(); });
  const cv::Mat once = loader->rawContentMat().clone();
  EXPECT_EQ(once.at<uint16_t>(0, 0), 16003);
  captureStdout([&] { loader->subtractBlackAndApplyColorMultipliers(); });
  EXPECT_EQ(cv::countNonZero(loader->rawContentMat() != once), 0);
}

TEST(FastStreamingRawLoader, ZeroWhiteLevelScalesByOne) {
  DNGOptions o = withWhite4095();
  o.blackLevel = 100;
  auto loader = openStreaming(makeDNGBytes(o));
  loader->libRaw()->imgdata.color.maximum = 0;
  captureStdout([&] { loader->subtractBlackAndApplyColorMultipliers(); });
  EXPECT_EQ(loader->scale(), 1.0);
  EXPECT_EQ(cv::countNonZero(loader->rawContentMat() != 900), 0);
}

TEST(FastStreamingRawLoader, SecondGreenUsesTheGreenBlackLevel) {
  // Sites hold their own black level plus 500; LibRaw calls the second green colour 3.
  const uint32_t black[3] = {64, 128, 256};  // red, green, blue
  DNGOptions o = withWhite4095();
  o.pixel = [&](int x, int y, int) { return black[dngCFAColor(DNGSensor::bayerRGGB, x, y)] + 500; };
  auto loader = openStreaming<BlackLevelLoader>(makeDNGBytes(o));
  loader->setBlackLevels({64, 128, 256, 128});
  captureStdout([&] { loader->subtractBlackAndApplyColorMultipliers(); });
  // 500 · 65535 / 4095 = 8001.8 on every site.
  EXPECT_EQ(cv::countNonZero(loader->rawContentMat() != 8001), 0);
}

TEST(FastStreamingRawLoader, InterpolatesByGreenRatioOrByMeanAndGreenDifference) {
  struct Row {
    int64_t a, b, ga, gb, c;
    int expected;
  };
  const Row rows[] = {
      {1000, 2000, 1000, 3000, 2000, 1500},   // ratio: 1000 + 1000 · 1000 / 2000
      {2000, 1000, 3000, 1000, 2000, 1500},   // ratio, greens falling
      {1000, 2000, 1000, 1000, 1200, 1600},   // equal greens: 1500 + (2400 − 2000) / 4
      {1000, 2000, 1000, 3000, 3000, 2000},   // c equals gb, not strictly between: 1500 + (6000 − 4000) / 4
      {1000, 2001, 1000, 1000, 999, 1500},    // (3001 / 2 = 1500) + (−2 / 4 = 0, truncated)
      {100, 100, 60000, 60000, 0, 0},         // negative estimate clamps to 0
      {65535, 65535, 0, 0, 65535, 65535},     // 65535 + 32767 clamps to 65535
  };
  for (const Row& r : rows)
    EXPECT_EQ(FastStreamingRawLoader::interpolateWithGreen(r.a, r.b, r.ga, r.gb, r.c), r.expected)
        << r.a << " " << r.b << " " << r.ga << " " << r.gb << " " << r.c;
}

TEST(FastStreamingRawLoader, OtherSensorsUseLibRawsProcessing) {
  DNGOptions linear = withWhite4095();
  linear.sensor = DNGSensor::linearRaw;
  DNGOptions xTrans = withWhite4095();
  xTrans.sensor = DNGSensor::xTrans;
  xTrans.make = "FUJIFILM";
  for (const DNGOptions& o : {linear, xTrans}) {
    auto loader = openStreaming(makeDNGBytes(o));
    EXPECT_FALSE(loader->isStreamableBayer());
    int calls = 0;
    captureStdout([&] { loader->demosaicAndStream([&](size_t, size_t, uint16_t*, char) { ++calls; }); });
    EXPECT_EQ(calls, 0);
    if (o.sensor == DNGSensor::linearRaw) {
      captureStdout([&] { loader->demosaic(); });
      ASSERT_EQ(loader->image.mat.size(), cv::Size(72, 48));
      EXPECT_EQ(loader->image.mat.at<cv::Vec3w>(10, 10), cv::Vec3w(16003, 16003, 16003));
    }
  }
}
