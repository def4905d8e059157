// The streaming Bayer demosaicer on generated DNG files.
#include "io/rawstream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/dngwriter.h"

using namespace halidor;
using namespace halidor::test;

namespace {

// Exposes the black and white levels, which the loader otherwise takes from LibRaw's colour data.
class BlackLevelLoader : public FastStreamingRawLoader {
 public:
  using FastStreamingRawLoader::FastStreamingRawLoader;
  void setBlackLevels(const std::array<double, 4>& levels) { blackLevels_ = levels; }
  void setWhiteLevel(uint32_t level) { layout_.maximum = level; }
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

// The streaming demosaic written out again from its rules, one pixel at a time and nothing
// shared with the loader's code, for an R G / G B plane whose values need no scaling.
cv::Mat referenceDemosaic(const cv::Mat& P) {
  const int rows = P.rows, cols = P.cols;
  // A neighbour past the edge is the one at the opposite offset.
  const auto at = [](const cv::Mat& m, int y, int dy, int x, int dx) -> int64_t {
    int yy = y + dy, xx = x + dx;
    if (yy < 0 || yy >= m.rows) yy = y - dy;
    if (xx < 0 || xx >= m.cols) xx = x - dx;
    return m.at<uint16_t>(yy, xx);
  };
  const auto colour = [](int x, int y) { return dngCFAColor(DNGSensor::bayerRGGB, x, y); };  // 0 R, 1 G, 2 B
  const auto clamp = [](int64_t v) { return uint16_t(std::min<int64_t>(65535, std::max<int64_t>(0, v))); };

  cv::Mat G(rows, cols, CV_16UC1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const int64_t C = P.at<uint16_t>(y, x);
      if (colour(x, y) == 1) {
        G.at<uint16_t>(y, x) = uint16_t(C);
        continue;
      }
      const int64_t U1 = at(P, y, -1, x, 0), U2 = at(P, y, -2, x, 0), D1 = at(P, y, 1, x, 0), D2 = at(P, y, 2, x, 0);
      const int64_t L1 = at(P, y, 0, x, -1), L2 = at(P, y, 0, x, -2), R1 = at(P, y, 0, x, 1), R2 = at(P, y, 0, x, 2);
      const int64_t gU = 2 * std::llabs(C - U2) + std::llabs(D1 - U1), gD = 2 * std::llabs(C - D2) + std::llabs(D1 - U1);
      const int64_t gL = 2 * std::llabs(C - L2) + std::llabs(R1 - L1), gR = 2 * std::llabs(C - R2) + std::llabs(R1 - L1);
      int64_t e;
      if (gU <= gR && std::llabs(C - U2) <= std::llabs(C - D2) && gU <= gL)
        e = 3 * U1 + D1 - U2;
      else if (gR <= gU && gR <= gD && std::llabs(C - R2) <= std::llabs(C - L2))
        e = 3 * R1 + L1 - R2;
      else if (std::llabs(C - D2) <= std::llabs(C - U2) && gD <= gR && gD <= gL)
        e = 3 * D1 + U1 - D2;
      else
        e = 3 * L1 + R1 - L2;
      G.at<uint16_t>(y, x) = clamp((C + e) / 4);
    }
  }

  // Between a and b with greens ga, gb, at a site whose green is c.
  const auto between = [&](int64_t a, int64_t b, int64_t ga, int64_t gb, int64_t c) {
    if ((ga < c && c < gb) || (gb < c && c < ga)) return clamp(a + (b - a) * (c - ga) / (gb - ga));
    return clamp((a + b) / 2 + (2 * c - ga - gb) / 4);
  };
  cv::Mat out(rows, cols, CV_16UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const int64_t c = G.at<uint16_t>(y, x), p = P.at<uint16_t>(y, x);
      uint16_t red, blue;
      if (colour(x, y) == 1) {
        const uint16_t v = between(at(P, y, -1, x, 0), at(P, y, 1, x, 0), at(G, y, -1, x, 0), at(G, y, 1, x, 0), c);
        const uint16_t h = between(at(P, y, 0, x, -1), at(P, y, 0, x, 1), at(G, y, 0, x, -1), at(G, y, 0, x, 1), c);
        const bool blueBelow = colour(x, y + 1) == 2;
        red = blueBelow ? h : v;
        blue = blueBelow ? v : h;
      } else {
        // Diagonal one runs from up-right to down-left, two from up-left to down-right.
        const int64_t grad1 = std::llabs(at(G, y, -1, x, 1) - c) + std::llabs(c - at(G, y, 1, x, -1)) +
                              std::llabs(at(P, y, -2, x, 2) - p) + std::llabs(at(P, y, -1, x, 1) - at(P, y, 1, x, -1)) +
                              std::llabs(p - at(P, y, 2, x, -2));
        const int64_t grad2 = std::llabs(at(G, y, -1, x, -1) - c) + std::llabs(c - at(G, y, 1, x, 1)) +
                              std::llabs(p - at(P, y, 2, x, 2)) + std::llabs(at(P, y, -1, x, -1) - at(P, y, 1, x, 1)) +
                              std::llabs(at(P, y, -2, x, -2) - p);
        const uint16_t estimate =
            grad1 < grad2 ? between(at(P, y, -1, x, 1), at(P, y, 1, x, -1), at(G, y, -1, x, 1), at(G, y, 1, x, -1), c)
                          : between(at(P, y, -1, x, -1), at(P, y, 1, x, 1), at(G, y, -1, x, -1), at(G, y, 1, x, 1), c);
        red = colour(x, y) == 0 ? uint16_t(p) : estimate;
        blue = colour(x, y) == 0 ? estimate : uint16_t(p);
      }
      out.at<cv::Vec3w>(y, x) = cv::Vec3w(red, uint16_t(c), blue);
    }
  }
  return out;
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

TEST(FastStreamingRawLoader, LinearRampComesBackAsTheRampMirroredAtTheEdges) {
  // The same horizontal ramp v(x) = 1000 + 500 x on every CFA site (R G / G B): inside the
  // image every estimate of a straight line is the line. At the first and last columns the
  // missing neighbour is the one at the opposite offset, so the horizontal estimates there see
  // a bend; worked out by hand from the rules (not strictly between the greens: the mean plus
  // the green difference over 4):
  //   column 0:  blue (v1 + v1) / 2 + (2 v0 - 2 v1) / 4 = 1500 - 250 = 1250 (at red and green sites)
  //   column 71: red (v70 + v70) / 2 + (2 v71 - 2 v70) / 4 = 36000 + 250 = 36250 (at green and blue sites)
  // Clamping to the edge instead would give 1125 and 36375.
  DNGOptions o;
  o.pixel = [](int x, int, int) { return uint32_t(1000 + 500 * x); };
  auto loader = openStreaming(makeDNGBytes(o));
  captureStdout([&] { loader->demosaic(); });
  const cv::Mat& mat = loader->image.mat;
  ASSERT_EQ(mat.size(), cv::Size(72, 48));
  for (int y = 0; y < mat.rows; ++y) {
    for (int x = 0; x < mat.cols; ++x) {
      const uint16_t v = uint16_t(1000 + 500 * x);
      const cv::Vec3w expected = x == 0 ? cv::Vec3w(1000, 1000, 1250) : x == 71 ? cv::Vec3w(36250, 36500, 36500)
                                                                                : cv::Vec3w(v, v, v);
      ASSERT_EQ(mat.at<cv::Vec3w>(y, x), expected) << x << "," << y;
    }
  }
}

TEST(FastStreamingRawLoader, MatchesAPlainReferenceOnDistinctColours) {
  // Red, both greens and blue differ everywhere. Left: texture, so that directions and
  // diagonals are chosen by their gradients. Right: flat colours with the two greens apart, so
  // that every gradient ties while the directions' estimates do not (the tie order decides).
  // 16-bit samples, black 0 and white 65535: the raw plane is the file's values.
  const auto value = [](int x, int y) -> uint32_t {
    const int c = dngCFAColor(DNGSensor::bayerRGGB, x, y);
    if (x >= 32) return c == 0 ? 30000 : c == 2 ? 9000 : (y % 2 == 0 ? 20000 : 14000);
    const uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c + 1) * 83492791u;
    return 2000 + h % 48000;
  };
  DNGOptions o;
  o.width = 64;
  o.height = 40;
  o.pixel = [&](int x, int y, int) { return value(x, y); };
  cv::Mat plane(o.height, o.width, CV_16UC1);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x) plane.at<uint16_t>(y, x) = uint16_t(value(x, y));

  auto loader = openStreaming(makeDNGBytes(o));
  captureStdout([&] { loader->demosaic(); });
  const cv::Mat expected = referenceDemosaic(plane);
  ASSERT_EQ(loader->image.mat.size(), expected.size());
  for (int y = 0; y < expected.rows; ++y)
    for (int x = 0; x < expected.cols; ++x)
      ASSERT_EQ(loader->image.mat.at<cv::Vec3w>(y, x), expected.at<cv::Vec3w>(y, x)) << x << "," << y;
  // The flat part: the tie goes up, to the green above (14000) rather than the one beside (20000).
  EXPECT_EQ(loader->greenPlane().at<uint16_t>(20, 40), 14000);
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
  auto loader = openStreaming<BlackLevelLoader>(makeDNGBytes(o));
  loader->setWhiteLevel(0);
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
