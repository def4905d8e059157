#include "profiles/spectral.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "core/color.h"

using namespace halidor;

namespace {
constexpr double kSumTolerance = 1e-12;  // sums of 44 doubles
}

TEST(CieColorMatchCurves, ZeroOutsideTheTableAndUnitSums) {
  const std::array<Curve, 3> cmf = cieColorMatchCurves();
  for (const Curve& curve : cmf) {
    EXPECT_EQ(curve[0], 0.0);
    EXPECT_EQ(curve[1], 0.0);
    EXPECT_EQ(curve[43], 0.0);
    EXPECT_GT(curve[2], 0.0);
    EXPECT_NEAR(curve.sum(), 1.0, kSumTolerance);
  }
  // y-bar peaks at 555 nm in the table: the grid samples either side share the peak region.
  EXPECT_TRUE(cmf[1].peak() == 550 || cmf[1].peak() == 560);
}

TEST(CurveToXYZ, AllOnesIsUnitAndDaylightWhitesArePublished) {
  const std::array<double, 3> ones = curveToXYZ(Curve(1.0));
  for (double v : ones) EXPECT_NEAR(v, 1.0, kSumTolerance);

  double xyz[3];
  curveToXYZ(d65Curve(), xyz);
  // Published D65 white (0.95047, 1, 1.08883); the 10 nm grid with its end weights lands
  // within 1e-3 of it.
  EXPECT_NEAR(xyz[0] / xyz[1], 0.9502, 1e-3);
  EXPECT_NEAR(xyz[2] / xyz[1], 1.0883, 1e-3);
  curveToXYZ(d50Curve(), xyz);
  // Published D50 white (0.96422, 1, 0.82521).
  EXPECT_NEAR(xyz[0] / xyz[1], 0.9642, 1e-3);
  EXPECT_NEAR(xyz[2] / xyz[1], 0.8252, 1e-3);
}

TEST(BlackBody, IlluminantAChromaticityAndPeak) {
  const Curve a = ACurve();
  EXPECT_EQ(a, colorTemperatureCurve(2856));
  EXPECT_EQ(a.max(), 1.0);
  EXPECT_EQ(a[43], 1.0);  // the 2856 K peak (about 1015 nm) is beyond the grid
  const std::array<double, 3> xyz = curveToXYZ(a);
  const double sum = xyz[0] + xyz[1] + xyz[2];
  // Published CIE illuminant A chromaticity (0.44757, 0.40745); grid error below 5e-4.
  EXPECT_NEAR(xyz[0] / sum, 0.4476, 5e-4);
  EXPECT_NEAR(xyz[1] / sum, 0.4075, 5e-4);
}

TEST(BlackBody, WienDisplacement) {
  // Wien's law: peak at 2.8978e-3 m K / T; at 5000 K that is 579.6 nm.
  int best = 0;
  double bestValue = 0.0;
  for (int nm = 400; nm <= 800; ++nm) {
    const double v = relativeBlackBodyEmittance(nm, 5000.0);
    if (v > bestValue) {
      bestValue = v;
      best = nm;
    }
  }
  EXPECT_EQ(best, 580);
  // Planck exitance 2 pi h c^2 / l^5 / (exp(hc / l k T) - 1) from the CODATA constants; the
  // rounded radiation constants agree to 5e-4.
  const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
  for (double nm : {400.0, 580.0, 790.0}) {
    const double l = nm * 1e-9;
    const double planck = 2 * std::numbers::pi * h * c * c / std::pow(l, 5) / (std::exp(h * c / (l * k * 5000.0)) - 1);
    EXPECT_NEAR(relativeBlackBodyEmittance(nm, 5000.0) / planck, 1.0, 5e-4) << nm;
  }
}

TEST(ReferenceCurves, DaylightAndEqualEnergy) {
  EXPECT_EQ(eCurve(), Curve(1.0));
  for (const Curve& daylight : {d50Curve(), d65Curve()}) {
    EXPECT_DOUBLE_EQ(daylight[20], 1.0);  // 560 nm
    EXPECT_EQ(daylight[43], 0.0);
  }
  EXPECT_DOUBLE_EQ(d65Curve()[0], 0.466383);
  EXPECT_DOUBLE_EQ(d50Curve()[42], 0.7831);
}

TEST(StatusResponses, PeaksAtTheirChannels) {
  struct Case {
    Curve response;
    int peakNm;
  };
  const std::array<Curve, 3> m = statusMIlluminants();
  const std::array<Curve, 3> a = statusAIlluminants();
  const Case cases[] = {{m[0], 640}, {m[1], 540}, {m[2], 450}, {a[0], 620}, {a[1], 530}, {a[2], 440}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.peak(), c.peakNm);
    EXPECT_DOUBLE_EQ(c.response.max(), 1e5);
    EXPECT_GT(c.response.min(), 0.0);  // negligible but not zero at the ends
  }
  EXPECT_EQ(m[0], _statusMRed());
  EXPECT_EQ(a[2], _statusABlue());
  EXPECT_DOUBLE_EQ(_statusMGreen()[0], std::pow(10.0, -10.508));
  EXPECT_DOUBLE_EQ(_statusAGreen()[43], std::pow(10.0, -32.421));
}

TEST(Densities, ConversionsAndFloor) {
  Curve t(0.0);
  t[5] = 0.5;
  t[6] = 1.0;
  t[7] = 1e-9;
  const double floor = 1e-4;
  const Curve d = densityCurve(t, floor);
  EXPECT_DOUBLE_EQ(d[0], 4.0);  // zero transmittance: -log10(floor), never infinity
  EXPECT_DOUBLE_EQ(d[6], 0.0);
  EXPECT_NEAR(d[5], 0.30103, 1e-5);
  const Curve back = reflectanceCurve(d);
  for (size_t i = 0; i < Curve::sampleCount; ++i) EXPECT_NEAR(back[i], std::max(floor, t[i]), 1e-15);

  EXPECT_DOUBLE_EQ(linearCurve(Curve(2.0))[3], 100.0);
  EXPECT_EQ(opacityCurve(Curve(2.0)), linearCurve(Curve(2.0)));
  EXPECT_DOUBLE_EQ(logCurve(Curve(1000.0))[3], 3.0);
  EXPECT_DOUBLE_EQ(reflectanceCurve(Curve(1.0))[0], 0.1);
}

TEST(Densities, StatusADensityOfFlatTransmittances) {
  const std::array<double, 3> clear = curveToStatusADensity(Curve(1.0));
  const std::array<double, 3> tenth = curveToStatusADensity(Curve(0.1));
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(clear[c], 0.0, 1e-12);
    EXPECT_NEAR(tenth[c], 1.0, 1e-12);
  }
  // A neutral density that only the blue response sees: a filter blocking 400-470 nm.
  Curve blueBlock(1.0);
  for (int i = 4; i <= 11; ++i) blueBlock[i] = 0.01;
  const std::array<double, 3> d = curveToStatusADensity(blueBlock);
  EXPECT_GT(d[2], 1.0);
  EXPECT_LT(d[0], 1e-6);
}

TEST(Densities, MeasureDensityIsTheResponseRatio) {
  Curve response(0.0);
  response[10] = 1.0;
  response[11] = 1.0;
  Curve sample(1.0);
  sample[10] = 0.01;  // half the detected light reduced 100x: ratio 0.505
  EXPECT_NEAR(measureDensity(sample, Curve(1.0), response), -std::log10(0.505), 1e-12);
}

TEST(BandShapes, BlockAndSpikeTable) {
  struct Case {
    int nm;
    double block;
    double spike;
  };
  const Case cases[] = {{520, 0, 0}, {530, 1, 0}, {540, 1, 0.5}, {550, 1, 1}, {560, 1, 0.5}, {570, 1, 0}, {580, 0, 0}};
  const Curve b = block(550, 20);
  const Curve s = spike(550, 20);
  for (const Case& c : cases) {
    const int i = (c.nm - 360) / 10;
    EXPECT_EQ(b[i], c.block) << c.nm;
    EXPECT_EQ(s[i], c.spike) << c.nm;
  }
  EXPECT_EQ(b.sum(), 5.0);
  EXPECT_EQ(s.sum(), 2.0);
}

TEST(BandShapes, GaussianBands) {
  EXPECT_NEAR(gaussianDistribution(0.0, 0.0, 1.0), 0.3989422804014327, 1e-15);  // 1/sqrt(2 pi)
  EXPECT_NEAR(gaussianDistribution(2.0, 1.0, 2.0), 0.17603266338214976, 1e-15);
  const Curve band = pseudoOrganicCurve(550, 30);
  EXPECT_EQ(band.max(), 1.0);
  EXPECT_EQ(band.peak(), 550);
  EXPECT_NEAR(band[22], std::exp(-0.5 * (30.0 / 30.0) * (30.0 / 30.0)), 1e-15);  // 580 nm, one sigma
  // Centre beyond the grid: the sample nearest the centre is 1.
  const Curve outside = pseudoOrganicCurve(350, 40);
  EXPECT_EQ(outside[0], 1.0);
  EXPECT_EQ(outside.peak(), 360);
}

TEST(FrequencyCurve, EvaluatesAtGridWavelengths) {
  const Curve c = frequencyCurve([](double nm) { return nm / 10.0; });
  EXPECT_EQ(c[0], 36.0);
  EXPECT_EQ(c[43], 79.0);
}

TEST(SpectrumMatrices, ProjectAndTranspose) {
  const std::array<Curve, 3> curves = {pseudoOrganicCurve(600, 30), pseudoOrganicCurve(530, 30), block(450, 20)};
  const SpectrumToRGBMatrix m = spectrumToRGBMatrix(curves);
  const RGBToSpectrumMatrix t = rgbToSpectrumMatrix(curves);
  const Curve spectrum = d65Curve();
  Eigen::Matrix<double, 44, 1> s;
  for (int i = 0; i < 44; ++i) s(i) = spectrum[i];
  const Eigen::Vector3d rgb = m * s;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb(c), (curves[c] * spectrum).sum(), 1e-12);
  EXPECT_EQ(t, m.transpose());
  EXPECT_EQ(m(2, 9), 1.0);  // block at 450 nm
}

namespace {
cv::Vec3f _at(const cv::Mat& image, double x, double y) {
  return image.at<cv::Vec3f>(static_cast<int>((image.rows - 1) - y * image.rows), static_cast<int>(x * image.cols));
}
}  // namespace

TEST(GamutPictures, ChromaticityPlane) {
  const cv::Mat image = xyzGamutMat(500, 400);
  ASSERT_EQ(image.type(), CV_32FC3);
  EXPECT_EQ(image.cols, 500);
  EXPECT_EQ(image.rows, 400);
  // XYZ of a pixel is scaled by the D65 white, so the equal-energy point (1/3, 1/3) is white
  // and the chromaticity whose scaled XYZ is that of the sRGB red primary,
  // (0.4124 / 0.95047, 0.2126, 0.0193 / 1.08883) = xy (0.6532, 0.3201), is pure red.
  // Pixel steps of 1/499 leave up to 0.1 of sRGB-encoded value in the other channels.
  const auto pixel = [&image](double x, double y) {
    return image.at<cv::Vec3f>(399 - static_cast<int>(y * 399 + 0.5), static_cast<int>(x * 499 + 0.5));
  };
  const cv::Vec3f red = pixel(0.6532, 0.3201);  // stored B, G, R
  EXPECT_NEAR(red[2], 1.0f, 1e-6);
  EXPECT_LT(red[1], 0.1f);
  EXPECT_LT(red[0], 0.1f);
  const cv::Vec3f white = pixel(1.0 / 3, 1.0 / 3);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(white[c], 1.0f, 0.01f);
  // The spectral locus passes through the bottom-left pixel (samples of Y = 0).
  EXPECT_EQ(image.at<cv::Vec3f>(399, 0), cv::Vec3f(0, 0, 0));
}

TEST(GamutPictures, DegenerateSizesDoNotDivideByZero) {
  const cv::Mat one = xyzGamutMat(1, 1);
  ASSERT_EQ(one.size(), cv::Size(1, 1));
  const cv::Vec3f v = one.at<cv::Vec3f>(0, 0);
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(v[c]));
  EXPECT_EQ(xyzGamutMat(1, 30).size(), cv::Size(1, 30));
  EXPECT_TRUE(xyzGamutMat(0, 30).empty());
  EXPECT_TRUE(xyzGamutMat(30, -1).empty());
}

TEST(GamutPictures, PrimariesTriangleAndWhiteMarker) {
  std::array<double[2], 3> primaries = {{{0.2, 0.2}, {0.6, 0.2}, {0.4, 0.6}}};
  const double white[2] = {0.7, 0.25};
  const cv::Mat image = xyPrimariesGamutMat(primaries, white);
  ASSERT_EQ(image.size(), cv::Size(500, 500));
  EXPECT_EQ(_at(image, 0.4, 0.2), cv::Vec3f(0, 0, 0));  // on the edge p0 -> p1
  EXPECT_EQ(_at(image, 0.7, 0.25), cv::Vec3f(1, 1, 1));
  EXPECT_EQ(image.at<cv::Vec3f>(374, 358), cv::Vec3f(1, 1, 1));  // cross arm, 8 px right
}

TEST(GamutPictures, RgbGamutOfTheIdentity) {
  // Identity as RGB-to-XYZ: red and blue have Y = 0 and sit at (0, 0), green at (0, 1), the
  // white (1, 1, 1) at (1/3, 1/3).
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const cv::Mat image = rgbGamutMat(identity);
  EXPECT_EQ(image.at<cv::Vec3f>(250, 0), cv::Vec3f(0, 0, 0));  // edge (0, 0) -> (0, 1)
  EXPECT_EQ(image.at<cv::Vec3f>(333, 166), cv::Vec3f(1, 1, 1));
  // Same as drawing the sRGB primaries directly.
  const cv::Mat srgb = rgbGamutMat(sRGBToXYZMatrix);
  EXPECT_EQ(_at(srgb, 0.3127, 0.329), cv::Vec3f(1, 1, 1));  // white marker at D65
  EXPECT_EQ(_at(srgb, 0.47, 0.465), cv::Vec3f(0, 0, 0));    // on the edge red -> green
}
