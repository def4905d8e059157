#include "profiles/spectralestimator.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "profiles/spectral.h"
#include "support/capture.h"

// The k-d tree library stays behind the estimator's header, inside profiles/.
#ifdef NANOFLANN_VERSION
#error "profiles/spectralestimator.h must not pull in nanoflann"
#endif

using halidor::Curve;
using halidor::spectralEstimatorCache;
using halidor::TriColorSpectralEstimator;
using halidor::TriColorSpectralEstimatorCache;
using halidor::profiles::Illuminant;
using halidor::profiles::Sensor;
using halidor::profiles::TriColorDyeMedium;

namespace {

// D50 light, the CIE 1931 observer as the sensor and the built-in medium: the combination the
// print process asks for with an XYZ input.
Illuminant d50() { return Illuminant("test-d50", "D50", "D50", "", halidor::d50Curve()); }
Sensor xyzSensor(std::string name = "XYZ") {
  const auto cmf = halidor::cieColorMatchCurves();
  return Sensor("test-xyz", name, "XYZ", "", {cmf[0], cmf[1], cmf[2]});
}

// Building an estimator takes seconds and about 80 MB: this program builds exactly one, through
// the process-wide cache, and every test below shares it.
struct Built {
  std::shared_ptr<TriColorSpectralEstimator> estimator;
  std::string output;
};
const Built& built() {
  static const Built b = [] {
    Built r;
    r.output = halidor::test::captureStdout(
        [&] { r.estimator = spectralEstimatorCache.get(d50(), xyzSensor(), TriColorDyeMedium()); });
    return r;
  }();
  return b;
}

// A separately written model of one sample: light x 10^-(dye densities) + 0.75 % flare, and the
// sensor's sums over the 44 samples.
struct Reference {
  double transmittance[44];
  double rgb[3];
};
Reference referenceSample(double ac, double am, double ay) {
  const Curve light = d50().spectralDistribution;  // D50 scaled to peak 1
  const auto cmf = halidor::cieColorMatchCurves();
  const TriColorDyeMedium medium;
  Reference r{};
  for (int k = 0; k < 44; ++k) {
    const double d = ac * medium.channelMidDensities[0][k] + am * medium.channelMidDensities[1][k] +
                     ay * medium.channelMidDensities[2][k];
    const double t = std::pow(10.0, -d);
    r.transmittance[k] = light[k] == 0 ? 0.0 : t;  // nothing to estimate where there is no light
    const double spectrum = light[k] * t + 0.0075 * light[k];
    for (int c = 0; c < 3; ++c) r.rgb[c] += cmf[c][k] * spectrum;
  }
  return r;
}

void expectSoundSpectrum(const Curve& s) {
  for (size_t k = 0; k < Curve::sampleCount; ++k) {
    EXPECT_TRUE(std::isfinite(s[k]) && s[k] >= 0) << "sample " << k << " = " << s[k];
  }
}

}  // namespace

TEST(TriColorSpectralEstimator, DyeAmountGridOf83Values) {
  const std::vector<double> a = TriColorSpectralEstimator::dyeAmountGrid();
  ASSERT_EQ(a.size(), 83u);
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(a[1], 0.02);
  EXPECT_NEAR(a[2], 0.0402, 1e-4);   // 0.02 + 0.02 * 1.8^0.02
  EXPECT_NEAR(a[3], 0.0607, 1e-4);
  EXPECT_NEAR(a[82], 4.99993, 1e-5);  // the next step would pass 5
  for (size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1], a[i]);
}

TEST(TriColorSpectralEstimator, BuildSamplesTheDyeCubeAndFillsTheTable) {
  const Built& b = built();
  ASSERT_TRUE(b.estimator);
  EXPECT_EQ(b.output,
            "Calculating new profile...\nGenerating spectral samples...\n"
            "Creating KD tree with 571787 points...\n done.\n");
  const TriColorSpectralEstimator& e = *b.estimator;
  EXPECT_EQ(e.points.pts.size(), 571787u);  // 83^3
  EXPECT_EQ(e.dyeAmounts.size(), 571787u);
  EXPECT_EQ(e.lut.sampleCount, 64);
  EXPECT_EQ(e.lut.outputChannels, 44);
  EXPECT_EQ(e.lut.populated, 1);
  EXPECT_FALSE(e.busy);
  // Index h = cyan N^2 + magenta N + yellow.
  const auto grid = TriColorSpectralEstimator::dyeAmountGrid();
  const std::array<double, 3> expected = {grid[7], grid[40], grid[82]};
  EXPECT_EQ(e.dyeAmounts[(7 * 83 + 40) * 83 + 82], expected);
}

TEST(TriColorSpectralEstimator, StoredSampleGivesBackItsTransmittance) {
  const TriColorSpectralEstimator& e = *built().estimator;
  const auto a = TriColorSpectralEstimator::dyeAmountGrid();
  const int cases[][3] = {{0, 0, 0}, {82, 82, 82}, {82, 0, 0}, {0, 82, 0}, {0, 0, 82}, {10, 40, 70}, {60, 5, 33}};
  for (const auto& c : cases) {
    const Reference ref = referenceSample(a[c[0]], a[c[1]], a[c[2]]);
    const Curve s = e.rgbToSpectrum(ref.rgb);
    for (int k = 0; k < 44; ++k) {
      // The nearest sample is the sample itself and the band weights come out as 1: only
      // rounding separates the estimate from the true transmittance.
      EXPECT_NEAR(s[k], ref.transmittance[k], 1e-9) << "amounts " << c[0] << "," << c[1] << "," << c[2] << " k " << k;
    }
  }
  EXPECT_EQ(halidor::d50Curve()[43], 0.0);  // so the 790 nm sample above was checked to be 0
}

TEST(TriColorSpectralEstimator, ZeroAndNonFiniteResponses) {
  const TriColorSpectralEstimator& e = *built().estimator;
  const double zeros[3] = {0, 0, 0};
  EXPECT_EQ(e.rgbToSpectrum(zeros), Curve(0.0));
  // Non-finite and overflowing responses solve to infinite or NaN band weights (1e308 on blue
  // gives +inf at 43 wavelengths before the final clearing); the result is still finite.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double odd[][3] = {{0.5, 0.5, 1e308}, {inf, 0.5, 0.5}, {nan, 0.5, 0.5}, {-1, -inf, 1e300}};
  for (const auto& rgb : odd) expectSoundSpectrum(e.rgbToSpectrum(rgb));
}

TEST(TriColorSpectralEstimator, NoNegativeSamples) {
  const TriColorSpectralEstimator& e = *built().estimator;
  // Responses log-uniform from below the darkest reference to above the bare light.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> logResponse(-20.0, 2.0);
  for (int i = 0; i < 2000; ++i) {
    const double rgb[3] = {std::exp2(logResponse(rng)), std::exp2(logResponse(rng)), std::exp2(logResponse(rng))};
    expectSoundSpectrum(e.rgbToSpectrum(rgb));
  }
  ASSERT_TRUE(e.lut.cells.isContinuous());
  const cv::Mat flat(1, int(e.lut.cells.total() * 44), CV_32F, e.lut.cells.data);  // every float of the table
  double lowest = 0, highest = 0;
  cv::minMaxLoc(flat, &lowest, &highest);
  EXPECT_GE(lowest, 0.0);
  EXPECT_TRUE(std::isfinite(highest));
  EXPECT_TRUE(cv::checkRange(flat));
}

TEST(TriColorSpectralEstimator, TableSpansTheReferenceResponses) {
  const TriColorSpectralEstimator& e = *built().estimator;
  const Curve light = d50().spectralDistribution;
  const auto cmf = halidor::cieColorMatchCurves();
  const TriColorDyeMedium m;
  for (int c = 0; c < 3; ++c) {
    double darkest = 0, bare = 0;
    for (int k = 0; k < 44; ++k) {
      const double d = m.baseDensity[k] + 5 * (m.channelMidDensities[0][k] + m.channelMidDensities[1][k] +
                                               m.channelMidDensities[2][k]);
      darkest += cmf[c][k] * light[k] * std::pow(10.0, -d);
      bare += cmf[c][k] * light[k];
    }
    EXPECT_NEAR(e.referenceResponses[0][c], darkest, 1e-15);
    EXPECT_NEAR(e.referenceResponses[2][c], bare, 1e-13);
    EXPECT_NEAR(e.lut.minimums[c], std::log2(darkest), 1e-9);
    EXPECT_NEAR(e.lut.maximums[c], std::log2(bare), 1e-12);
    EXPECT_EQ(e.minimumLogResponses()[c], e.lut.minimums[c]);
    EXPECT_EQ(e.maximumLogResponses()[c], e.lut.maximums[c]);
  }
  for (int k = 0; k < 44; ++k) {
    EXPECT_NEAR(e.channelBands[0][k] + e.channelBands[1][k] + e.channelBands[2][k], 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(e.flare[k], 0.0075 * light[k]);
  }
}

TEST(TriColorSpectralEstimator, TableCellHoldsTheEstimateAtItsPoint) {
  const TriColorSpectralEstimator& e = *built().estimator;
  const int cells[][3] = {{0, 0, 0}, {63, 63, 63}, {20, 45, 9}, {63, 0, 31}};
  for (const auto& i : cells) {
    double rgb[3];
    for (int c = 0; c < 3; ++c) rgb[c] = std::exp2(e.lut.minimums[c] + i[c] * e.lut.steps[c]);
    const Curve s = e.rgbToSpectrum(rgb);
    const float* cell = e.lut.getSample(i[0], i[1], i[2]);
    // Stored as floats; the cell's coordinate is formed with one fused multiply-add there.
    for (int k = 0; k < 44; ++k) EXPECT_NEAR(cell[k], s[k], 1e-6 * std::max(1.0, s[k])) << k;
  }
}

TEST(TriColorSpectralEstimator, SecondPopulateDoesNothing) {
  TriColorSpectralEstimator& e = *built().estimator;
  const uchar* cells = e.lut.cells.data;
  const std::string out = halidor::test::captureStdout([&] { e.populateLUT(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(e.lut.populated, 1);
  EXPECT_EQ(e.lut.cells.data, cells);
}

TEST(TriColorSpectralEstimator, SensorWithFewerThanThreeCurvesIsRefused) {
  // A stored sensor may hold any number of curves, none included.
  Sensor stored;
  ASSERT_TRUE(stored.setStateFromJSON(
      {{"class", "profiles.Sensor"}, {"properties", {{"spectralSensitivities", nlohmann::json::array()}}}, {"systemVersion", 1}}));
  const auto cmf = halidor::cieColorMatchCurves();
  const Sensor two("two", "Two", "2", "", {cmf[0], cmf[1]});
  for (const Sensor& s : {stored, two}) {
    EXPECT_THROW(TriColorSpectralEstimator(d50(), s, TriColorDyeMedium()), std::invalid_argument);
  }

  const auto shared = built().estimator;
  const size_t before = spectralEstimatorCache.size();
  std::string out = halidor::test::captureStdout(
      [&] { EXPECT_THROW(spectralEstimatorCache.get(d50(), two, TriColorDyeMedium()), std::invalid_argument); });
  EXPECT_EQ(out, "Calculating new profile...\n");
  EXPECT_EQ(spectralEstimatorCache.size(), before);
  // The lock was released: the cache still answers.
  out = halidor::test::captureStdout([&] { EXPECT_EQ(spectralEstimatorCache.get(d50(), xyzSensor(), TriColorDyeMedium()), shared); });
  EXPECT_EQ(out, "");
}

TEST(TriColorSpectralEstimatorCache, EqualProfilesGiveTheSameEstimator) {
  const auto first = built().estimator;
  std::shared_ptr<TriColorSpectralEstimator> again;
  const std::string out = halidor::test::captureStdout(
      [&] { again = spectralEstimatorCache.get(d50(), xyzSensor(), TriColorDyeMedium()); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(again, first);
  // Equality is of the whole envelope: another sensor name is another estimator.
  EXPECT_EQ(spectralEstimatorCache.loadFromStorage(d50(), xyzSensor("XYZ 2"), TriColorDyeMedium()), nullptr);
  EXPECT_EQ(spectralEstimatorCache.loadFromStorage(d50(), xyzSensor(), TriColorDyeMedium()), first);
}
