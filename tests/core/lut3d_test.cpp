#include "core/lut3d.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture.h"

namespace {

// Each cell holds its own input point.
LUT3D identityTable(int samples, double lo, double hi) {
  LUT3D lut(samples, 3);
  lut.populate<3>([](const double* in, cv::Vec3f& cell) { cell = cv::Vec3f(float(in[0]), float(in[1]), float(in[2])); },
                  lo, hi, lo, hi, lo, hi);
  return lut;
}

std::array<double, 3> lookup(const LUT3D& lut, double x, double y, double z) {
  const double in[3] = {x, y, z};
  std::array<double, 3> out{};
  lut.getValue(in, out.data());
  return out;
}

}  // namespace

TEST(LUT3D, IdentityTableReturnsItsInput) {
  // Samples at the integers 0..3, so points on samples are exact in double.
  const LUT3D lut = identityTable(4, 0, 3);
  EXPECT_EQ(lut.populated, 1);
  EXPECT_EQ(lut.maxIndex, 3);
  EXPECT_EQ(lut.cells.dims, 3);
  EXPECT_EQ(lut.cells.type(), CV_32FC3);
  struct Case {
    double in[3], out[3];
  };
  const Case cases[] = {
      {{0.5, 1.25, 2.75}, {0.5, 1.25, 2.75}},
      {{2.999, 0.001, 1.5}, {2.999, 0.001, 1.5}},
      {{4.5, -6, 1.5}, {3, 0, 1.5}},  // outside the box: the nearest face
      {{1, 2, 3}, {1, 2, 3}},         // on a sample
      {{std::numeric_limits<double>::quiet_NaN(), 1.5, std::numeric_limits<double>::infinity()}, {0, 1.5, 3}},
      {{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 0.25}, {0, 0, 0.25}},
  };
  for (const Case& c : cases) {
    const auto out = lookup(lut, c.in[0], c.in[1], c.in[2]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.out[k], 1e-6) << c.in[0] << " " << c.in[1] << " " << c.in[2];
  }
  // On a sample the weights are 0: exactly the cell's floats.
  const auto onSample = lookup(lut, 1, 2, 3);
  const float* cell = lut.getSample(1, 2, 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(onSample[k], double(cell[k]));

  // The same over the unit box, as the identity tables of the processes are filled.
  const LUT3D unit = identityTable(4, 0, 1);
  const auto clamped = lookup(unit, 1.5, -2, 0.5);
  EXPECT_NEAR(clamped[0], 1, 1e-6);  // float cells
  EXPECT_NEAR(clamped[1], 0, 1e-6);
  EXPECT_NEAR(clamped[2], 0.5, 1e-6);
}

TEST(LUT3D, InterpolatesTrilinearlyBetweenSamples) {
  // A function that is not multilinear, on a box with a different range per axis.
  auto g = [](double x, double y, double z) {
    return std::array<double, 3>{x * x + y * z, std::sin(x) * y, std::exp(z / 10)};
  };
  const double lo[3] = {-1, 0, 10}, hi[3] = {2, 6, 13};
  const int n = 4;
  LUT3D lut(n, 3);
  lut.populate<3>(
      [&](const double* in, cv::Vec3f& cell) {
        const auto v = g(in[0], in[1], in[2]);
        cell = cv::Vec3f(float(v[0]), float(v[1]), float(v[2]));
      },
      lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);

  // Reference: the sum over the eight surrounding samples of g (stored as float) times the
  // product of the per-axis weights.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    double p[3], t[3];
    int i0[3];
    for (int a = 0; a < 3; ++a) {
      p[a] = std::uniform_real_distribution<double>(lo[a], hi[a])(rng);
      const double pos = (p[a] - lo[a]) / (hi[a] - lo[a]) * (n - 1);
      i0[a] = std::min(int(pos), n - 2);
      t[a] = pos - i0[a];
    }
    double expected[3] = {0, 0, 0};
    for (int corner = 0; corner < 8; ++corner) {
      double weight = 1, at[3];
      for (int a = 0; a < 3; ++a) {
        const int up = (corner >> a) & 1;
        weight *= up ? t[a] : 1 - t[a];
        at[a] = lo[a] + (i0[a] + up) * (hi[a] - lo[a]) / (n - 1);
      }
      const auto v = g(at[0], at[1], at[2]);
      for (int k = 0; k < 3; ++k) expected[k] += weight * double(float(v[k]));
    }
    const auto out = lookup(lut, p[0], p[1], p[2]);
    // The cells are floats: a sample may round one float step apart from the reference's.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], expected[k], 1e-6 * (1 + std::abs(expected[k])));
  }
}

TEST(LUT3D, SpectralTableWith44ChannelsAndSharedCopies) {
  constexpr int N = 44;
  LUT3D lut(16, N);
  // Linear in every input, so trilinear interpolation reproduces it up to float storage.
  auto fill = [](double sign) {
    return [sign](const double* in, cv::Vec<float, N>& cell) {
      for (int k = 0; k < N; ++k) cell[k] = float(sign * (k * in[0] + in[1] - in[2] / (k + 1)));
    };
  };
  lut.populate<N>(fill(1), 0, 1, -2, 2, 0, 4);
  EXPECT_EQ(lut.cells.type(), CV_32FC(N));
  const LUT3D copy = lut;

  auto check = [](const LUT3D& table, double sign) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    double out[N];
    for (int trial = 0; trial < 20; ++trial) {
      const double in[3] = {u(rng), -2 + 4 * u(rng), 4 * u(rng)};
      table.getValue(in, out);
      for (int k = 0; k < N; ++k) {
        EXPECT_NEAR(out[k], sign * (k * in[0] + in[1] - in[2] / (k + 1)), 1e-4) << k;  // floats of magnitude <= 46
      }
    }
  };
  check(copy, 1);

  lut.populate<N>(fill(-1), 0, 1, -2, 2, 0, 4);  // the copy shares the cells and sees the refill
  EXPECT_EQ(lut.populated, 2);
  EXPECT_EQ(copy.populated, 1);
  EXPECT_EQ(copy.cells.data, lut.cells.data);
  check(copy, -1);
}

TEST(LUT3D, FillsOnSeveralThreadsVisitingEachCellOnce) {
  if (cv::getNumThreads() < 2) GTEST_SKIP() << "OpenCV runs on one thread here";
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  bool gaveUp = false;
  std::atomic<int> calls{0};
  LUT3D lut(16, 3);
  lut.populate<3>(
      [&](const double* in, cv::Vec3f& cell) {
        cell = cv::Vec3f(float(in[0]), float(in[1]), float(in[2]));
        ++calls;
        // Hold the first worker until a second one has taken cells of its own.
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        arrived.notify_all();
        if (!gaveUp && !arrived.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= 2; })) {
          gaveUp = true;
        }
      },
      0, 1, 0, 1, 0, 1);
  EXPECT_GE(threads.size(), 2u);
  EXPECT_EQ(calls.load(), 16 * 16 * 16);
  const auto out = lookup(lut, 0.3, 0.6, 0.9);
  EXPECT_NEAR(out[0], 0.3, 1e-6);
  EXPECT_NEAR(out[2], 0.9, 1e-6);
}

TEST(LUT3D, SecondInitPrintsAndThrowsCString) {
  LUT3D lut(4, 3);
  lut.init();
  const uchar* data = lut.cells.data;
  const char* thrown = nullptr;
  const std::string out = halidor::test::captureStdout([&] {
    try {
      lut.init();
    } catch (const char* e) {
      thrown = e;
    }
  });
  EXPECT_EQ(out, "Error: LUT alread initialized!");
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "LUT already initialized!\n");
  EXPECT_EQ(lut.cells.data, data);
}

TEST(LUT3D, SamplesAreClampedToTheGrid) {
  LUT3D lut = identityTable(64, 0, 63);  // cell (i, j, k) holds (i, j, k)
  const float* cell = lut.getSample(-5, 100, 3);
  EXPECT_EQ(cell[0], 0.0f);
  EXPECT_EQ(cell[1], 63.0f);
  EXPECT_EQ(cell[2], 3.0f);
  lut.setSample(1, 2, 3, {0.5, 0.25, 0.125});
  EXPECT_EQ(lut.getSample(1, 2, 3)[1], 0.25f);
  EXPECT_EQ(lookup(lut, 1, 2, 3)[2], 0.125);
}

// Misuse that would read or write outside the cells stops the process in every build type.
TEST(LUT3DDeathTest, PreconditionsStayOnInEveryBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto readUnfilled = [] {
    const LUT3D lut(4, 3);
    const double in[3] = {0, 0, 0};
    double out[3];
    lut.getValue(in, out);
  };
  auto writeSample = [](int y, std::vector<double> value) {
    LUT3D lut(4, 3);
    lut.init();
    lut.setSample(0, y, 0, std::move(value));
  };
  auto fillWrongWidth = [] {
    LUT3D lut(4, 3);
    lut.populate<44>([](const double*, cv::Vec<float, 44>&) {}, 0, 1, 0, 1, 0, 1);
  };
  EXPECT_DEATH(LUT3D(12, 3).init(), "fmod\\(log2f\\(sampleCount\\), 1.0\\) == 0");
  EXPECT_DEATH(readUnfilled(), "populated > 0");
  EXPECT_DEATH(LUT3D(4, 3).getSample(0, 0, 0), "populated > 0");
  EXPECT_DEATH(writeSample(0, {1, 2}), "val.size\\(\\) == outputChannels");
  EXPECT_DEATH(writeSample(4, {1, 2, 3}), "maxIndex");
  EXPECT_DEATH(fillWrongWidth(), "channels == outputChannels");
}
