#include "core/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/capture.h"

using namespace halidor;

namespace {

using Matrix = double[3][3];

void expectMatrixNear(const double actual[3][3], const double expected[3][3], double tolerance,
                      const char* what = "") {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(actual[i][j], expected[i][j], tolerance) << what << " [" << i << "][" << j << "]";
}

// The published sRGB curve (IEC 61966-2-1), written out here independently of the library.
double referenceEncode(double v) { return v <= 0 ? 0 : v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }
double referenceDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  return true;
}

}  // namespace

// Must stay the first test of this program: it checks the tables' first use.
TEST(ColorTables, FirstUseFromEightThreadsGivesIdenticalTables) {
  if (_srgb8ToLinearCacheReady || _sRGBToLinearCache8bitReady || _linearToSRGBCache8BitReady ||
      _sRGBToLinearCache16bitReady || _linearToSRGBCache16bitReady)
    GTEST_SKIP() << "the tables were already built in this process";

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::vector<double>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double>& out = results[t];
      start.arrive_and_wait();
      // Different threads start on different tables so that builds and reads overlap.
      for (int k = 0; k < 5; ++k) {
        switch ((k + t) % 5) {
          case 0:
            for (int v = 0; v < 65536; ++v) out.push_back(applySRGBCurveFast16(static_cast<unsigned short>(v)));
            break;
          case 1:
            for (int v = 0; v < 65536; ++v) out.push_back(removeSRGBCurveFast16(static_cast<unsigned short>(v)));
            break;
          case 2:
            for (int v = 0; v < 256; ++v) out.push_back(applySRGBCurveFast8(static_cast<unsigned char>(v)));
            break;
          case 3:
            for (int v = 0; v < 256; ++v) out.push_back(removeSRGBCurveFast8(static_cast<unsigned char>(v)));
            break;
          case 4:
            for (int v = 0; v < 256; ++v) {
              const unsigned char rgb[3] = {static_cast<unsigned char>(v), 0, 0};
              double xyz[3];
              sRGB8ToXYZFast(rgb, xyz);
              out.push_back(xyz[0]);
            }
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Reorder each thread's results to the same table order before comparing.
  auto canonical = [](const std::vector<double>& out, int t) {
    const size_t sizes[5] = {65536, 65536, 256, 256, 256};
    std::vector<std::vector<double>> parts(5);
    size_t offset = 0;
    for (int k = 0; k < 5; ++k) {
      const int table = (k + t) % 5;
      parts[table].assign(out.begin() + offset, out.begin() + offset + sizes[table]);
      offset += sizes[table];
    }
    return parts;
  };
  const auto first = canonical(results[0], 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(canonical(results[t], t), first) << "thread " << t;
  // And they are the right tables, not merely the same ones.
  EXPECT_EQ(first[0][65535], 65534);
  EXPECT_EQ(first[1][65535], 65535);
  EXPECT_EQ(first[2][255], 254);
  EXPECT_EQ(first[3][254], 252);
  EXPECT_DOUBLE_EQ(first[4][255], sRGBToXYZMatrix[0][0]);
}

TEST(SRGBCurve, SegmentsBoundariesAndPublishedValues) {
  // Exact: the boundaries belong to the linear segments.
  EXPECT_EQ(linearToSRGB(0.0031308), 12.92 * 0.0031308);
  EXPECT_EQ(sRGBToLinear(0.04045), 0.04045 / 12.92);
  EXPECT_EQ(linearToSRGB(0.0), 0.0);
  EXPECT_EQ(linearToSRGB(-0.5), 0.0);
  EXPECT_EQ(sRGBToLinear(-0.1), -0.1 / 12.92);  // decoding keeps negative values
  EXPECT_EQ(linearToSRGB(1.0), 0.9999999999999999);
  // Published values of the sRGB curve, to their 7 printed decimals.
  EXPECT_NEAR(linearToSRGB(0.18), 0.4613561, 1e-7);
  EXPECT_NEAR(sRGBToLinear(0.5), 0.2140411, 1e-7);
  EXPECT_NEAR(linearToSRGB(2.0), 1.3532560, 1e-7);  // no upper clamp
  EXPECT_DOUBLE_EQ(sRGBPower, 1.0 / 2.4);
}

TEST(SRGBTables, EveryEntryIsTheTruncatedCurve) {
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<unsigned char>(i);
    EXPECT_EQ(applySRGBCurveFast8(v), static_cast<int>(referenceEncode(i / 255.0) * 255.0)) << i;
    EXPECT_EQ(removeSRGBCurveFast8(v), static_cast<int>(referenceDecode(i / 255.0) * 255.0)) << i;
  }
  for (int i = 0; i < 65536; ++i) {
    const auto v = static_cast<unsigned short>(i);
    ASSERT_EQ(applySRGBCurveFast16(v), static_cast<int>(referenceEncode(i / 65535.0) * 65535.0)) << i;
    ASSERT_EQ(removeSRGBCurveFast16(v), static_cast<int>(referenceDecode(i / 65535.0) * 65535.0)) << i;
  }
  // Encoding 1.0 gives 0.9999999999999999, so the encoding tables top out one below full scale.
  EXPECT_EQ(applySRGBCurveFast8(255), 254);
  EXPECT_EQ(applySRGBCurveFast16(65535), 65534);
  EXPECT_EQ(removeSRGBCurveFast8(255), 255);
  EXPECT_EQ(removeSRGBCurveFast8(254), 252);
  EXPECT_EQ(removeSRGBCurveFast16(65535), 65535);
}

TEST(SRGBTables, FastEightBitToXYZ) {
  const unsigned char rgb[3] = {255, 128, 0};
  const unsigned char bgr[3] = {0, 128, 255};
  const double linear[3] = {1.0, referenceDecode(128 / 255.0), 0.0};
  double expected[3];
  for (int i = 0; i < 3; ++i)
    expected[i] = sRGBToXYZMatrix[i][0] * linear[0] + sRGBToXYZMatrix[i][1] * linear[1] + sRGBToXYZMatrix[i][2] * linear[2];
  double xyz[3];
  sRGB8ToXYZFast(rgb, xyz);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], expected[i], 1e-15);
  sBGR8ToXYZFast(bgr, xyz);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], expected[i], 1e-15);

  // Display P3 white is the D65 white of (0.3127, 0.3290): (0.9504559, 1, 1.0890578), to the
  // seven decimals of the P3 matrix.
  const unsigned char white[3] = {255, 255, 255};
  p3BGR8ToXYZFast(white, xyz);
  EXPECT_NEAR(xyz[0], 0.9504559, 2e-7);
  EXPECT_NEAR(xyz[1], 1.0, 2e-7);
  EXPECT_NEAR(xyz[2], 1.0890578, 2e-7);
}

TEST(ColorConstants, MatricesFollowFromPublishedPrimaries) {
  // Each matrix rebuilt from its published primaries and white. The seven-decimal matrices are
  // within half a unit of their last digit (5e-8, plus float error); the sRGB pair is exact.
  const double d65FromXy[3] = {0.3127 / 0.3290, 1.0, 0.3583 / 0.3290};
  struct Case {
    const char* name;
    double primaries[6];
    const double* white;
    const double (*toXYZ)[3];  // may be null when only the inverse is a constant
    const double (*fromXYZ)[3];
    double tolerance;
  };
  const Case cases[] = {
      {"sRGB", {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, d65FromXy, sRGBToXYZMatrix, xyzToSRGBMatrix, 2e-15},
      {"Display P3 (red y 0.2653)", {0.680, 0.2653, 0.265, 0.690, 0.150, 0.060}, d65FromXy, displayP3ToXYZMatrix,
       xyzToDisplayP3Matrix, 6e-8},
      {"ProPhoto", {0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001}, ILLUMINANT_D50_XYZ, proPhotoRGBToXYZMatrix,
       xyzToProPhotoRGBMatrix, 6e-8},
      {"Adobe RGB", {0.64, 0.33, 0.21, 0.71, 0.15, 0.06}, ILLUMINANT_D65_XYZ, nullptr, xyzToAdobeRGBMatrix, 6e-8},
  };
  for (const Case& c : cases) {
    const double* p = c.primaries;
    double toXYZ[3][3], fromXYZ[3][3];
    buildRGBToXYZMatrix(p[0], p[1], p[2], p[3], p[4], p[5], c.white, toXYZ);
    invertMatrix9(toXYZ, fromXYZ);
    if (c.toXYZ) expectMatrixNear(toXYZ, c.toXYZ, c.tolerance, c.name);
    expectMatrixNear(fromXYZ, c.fromXYZ, c.tolerance, c.name);
    // out * (1, 1, 1) is the white.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(toXYZ[i][0] + toXYZ[i][1] + toXYZ[i][2], c.white[i], 1e-15) << c.name;
  }
  // The constant pairs are each other's inverses (2e-16 for sRGB, under 1e-7 for the others).
  const Matrix identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double product[3][3];
  multiplyMatrix9x9(sRGBToXYZMatrix, xyzToSRGBMatrix, product);
  expectMatrixNear(product, identity, 1e-15, "sRGB pair");
  multiplyMatrix9x9(displayP3ToXYZMatrix, xyzToDisplayP3Matrix, product);
  expectMatrixNear(product, identity, 1e-7, "P3 pair");
  multiplyMatrix9x9(proPhotoRGBToXYZMatrix, xyzToProPhotoRGBMatrix, product);
  expectMatrixNear(product, identity, 1e-7, "ProPhoto pair");
}

TEST(Chromaticity, ConversionsAndZeroGuards) {
  double out[3];
  xyYToXYZ(0.3127, 0.3290, 1.0, out);
  EXPECT_NEAR(out[0], 0.9504559, 1e-7);  // published D65 XYZ of (0.3127, 0.3290)
  EXPECT_EQ(out[1], 1.0);
  EXPECT_NEAR(out[2], 1.0890578, 1e-7);
  xyYToXYZ(0.3, 0.0, 1.0, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 0.0);

  EXPECT_EQ(xyzToXyY(cv::Vec3d(0.5, 0, 0.5)), cv::Vec3d(0, 0, 0));
  const cv::Vec3d xyY = xyzToXyY(cv::Vec3d(ILLUMINANT_D65_XYZ[0], 1.0, ILLUMINANT_D65_XYZ[2]));
  EXPECT_NEAR(xyY[0], 0.31273, 1e-5);  // published chromaticity of (0.95047, 1, 1.08883)
  EXPECT_NEAR(xyY[1], 0.32902, 1e-5);
  EXPECT_EQ(xyY[2], 1.0);

  const double zeroY[3] = {0.5, 0.0, 0.5};
  double xy[2] = {9, 9};
  xyzToXy(zeroY, xy);
  EXPECT_EQ(xy[0], 0.0);
  EXPECT_EQ(xy[1], 0.0);
  xyToXYZ(ILLUMINANT_D50_XY, out);
  EXPECT_NEAR(out[0], 0.96422, 1e-5);  // the D50 xy and XYZ agree to their printed digits
  EXPECT_EQ(out[1], 1.0);
  EXPECT_NEAR(out[2], 0.82521, 1e-5);
}

TEST(Lab, PublishedValuesAndBothSegments) {
  double lab[3], xyz[3];
  xyzToLabD50(ILLUMINANT_D50_XYZ, lab);
  EXPECT_NEAR(lab[0], 100.0, 1e-12);
  EXPECT_NEAR(lab[1], 0.0, 1e-12);
  EXPECT_NEAR(lab[2], 0.0, 1e-12);
  const double white[3] = {100, 0, 0};
  labToXYZD50(white, xyz);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], ILLUMINANT_D50_XYZ[i], 1e-12);

  // sRGB red adapted to D50 (Bradford): published L*a*b* 54.29 80.81 69.89. Tolerance 0.015: the
  // published figures are rounded to 0.01, and they take the D65 white as (0.95047, 1, 1.08883)
  // where the sRGB matrix has the white of xy (0.3127, 0.3290).
  double adapt[3][3];
  getBradfordAdaptationMatrix(ILLUMINANT_D65_XYZ, ILLUMINANT_D50_XYZ, adapt);
  const double red[3] = {1, 0, 0};
  sRGBToXYZ(red, xyz);
  multiplyMatrix9x3(adapt, xyz, xyz);
  xyzToLabD50(xyz, lab);
  EXPECT_NEAR(lab[0], 54.29, 0.015);
  EXPECT_NEAR(lab[1], 80.81, 0.015);
  EXPECT_NEAR(lab[2], 69.89, 0.015);

  // 18 % grey is L* 49.496 (published), any white.
  const double grey[3] = {0.18 * ILLUMINANT_D65_XYZ[0], 0.18, 0.18 * ILLUMINANT_D65_XYZ[2]};
  xyzToLab(grey, ILLUMINANT_D65_XYZ, lab);
  EXPECT_NEAR(lab[0], 49.496, 1e-3);
  EXPECT_NEAR(lab[1], 0.0, 1e-12);

  // Below epsilon the linear segment holds: L = kappa * Y = 903.2962962962963 * 0.005.
  const double dark[3] = {0.005 * 0.96422, 0.005, 0.005 * 0.82521};
  xyzToLabD50(dark, lab);
  EXPECT_NEAR(lab[0], 4.516481481481481, 1e-12);
  labToXYZD50(lab, xyz);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], dark[i], 1e-15);

  // Round trips through mixed segments: one component below epsilon, one above.
  const double colours[][3] = {{0.5, 0.2, 0.001}, {0.001, 0.3, 0.9}, {0.2, 0.004, 0.2}};
  for (const auto& c : colours) {
    xyzToLabD50(c, lab);
    labToXYZD50(lab, xyz);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], c[i], 1e-13);
  }
}

TEST(WholeConversions, OrderAndMatrices) {
  const cv::Vec3d xyz = sRGBToXYZ(cv::Vec3d(1, 0.5, 0.25));
  EXPECT_EQ(bgrToXYZ(cv::Vec3d(0.25, 0.5, 1)), xyz);
  const cv::Vec3d rgb = xyzTosRGB(xyz);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], cv::Vec3d(1, 0.5, 0.25)[i], 1e-14);
  const cv::Vec3d bgr = xyzToBGR(xyz);
  EXPECT_EQ(bgr, cv::Vec3d(rgb[2], rgb[1], rgb[0]));

  // D65 white in sRGB is (1, 1, 1) (below 1 by the rounding of the encoding); P3 alike.
  double out[3];
  const double d65[3] = {0.3127 / 0.3290, 1.0, 0.3583 / 0.3290};
  xyzToSRGB(d65, out);
  for (double v : out) EXPECT_NEAR(v, 1.0, 1e-12);
  xyzToDisplayP3(d65, out);
  for (double v : out) EXPECT_NEAR(v, 1.0, 1e-6);
  const double p3Green[3] = {0, 1, 0};
  displayP3ToXYZ(p3Green, out);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], displayP3ToXYZMatrix[i][1], 1e-15);

  const cv::Vec3d lin(0.2, 0.4, 0.6);
  double linXYZ[3];
  linearRGBToXYZ(lin.val, linXYZ);
  const cv::Vec3d linVec = linearRGBToXYZ(lin);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(linVec[i], linXYZ[i]);
  const cv::Vec3d backRGB = xyzToLinearRGB(linVec);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(backRGB[i], lin[i], 1e-15);
  const cv::Vec3d pro = xyzToLinearProPhotoRGB(linearProPhotoRGBToXYZ(lin));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pro[i], lin[i], 1e-6);  // seven-decimal pair
  EXPECT_EQ(_matrixMultiply(cv::Vec3d(0, 0, 1), xyzToBradford), cv::Vec3d(-0.1614, 0.0367, 1.0296));
}

TEST(ChromaticAdaptation, BradfordAgreesWithPublishedMatrix) {
  // Published Bradford D65 -> D50 matrix, seven decimals.
  const Matrix published = {{1.0478112, 0.0228866, -0.0501270},
                            {0.0295424, 0.9904844, -0.0170491},
                            {-0.0092345, 0.0150436, 0.7521316}};
  double m[3][3];
  getBradfordAdaptationMatrix(ILLUMINANT_D65_XYZ, ILLUMINANT_D50_XYZ, m);
  expectMatrixNear(m, published, 6e-8);
  // Whites with any Y give the same matrix.
  const double src[3] = {ILLUMINANT_D65_XYZ[0] * 3, 3, ILLUMINANT_D65_XYZ[2] * 3};
  const double dst[3] = {ILLUMINANT_D50_XYZ[0] * 3, 3, ILLUMINANT_D50_XYZ[2] * 3};
  getBradfordAdaptationMatrix(src, dst, m);
  expectMatrixNear(m, published, 6e-8);

  const Matrix identity = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  getBradfordAdaptationMatrix(ILLUMINANT_D65_XYZ, ILLUMINANT_D65_XYZ, m);
  expectMatrixNear(m, identity, 1e-15);
  getBradfordAdaptationMatrixFromXy(ILLUMINANT_D50_XY, ILLUMINANT_D50_XY, m);
  expectMatrixNear(m, identity, 1e-15);

  // The xy form maps the source white to the destination white.
  getBradfordAdaptationMatrixFromXy(ILLUMINANT_D65_XY, ILLUMINANT_D50_XY, m);
  double srcWhite[3], dstWhite[3], mapped[3];
  xyToXYZ(ILLUMINANT_D65_XY, srcWhite);
  xyToXYZ(ILLUMINANT_D50_XY, dstWhite);
  multiplyMatrix9x3(m, srcWhite, mapped);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(mapped[i], dstWhite[i], 1e-15);

  // With the identity as cone space the adaptation is plain XYZ scaling (von Kries in XYZ).
  getXYZAdaptationMatrix(ILLUMINANT_D65_XYZ, ILLUMINANT_D50_XYZ, identity, m);
  const Matrix scaling = {{0.96422 / 0.95047, 0, 0}, {0, 1, 0}, {0, 0, 0.82521 / 1.08883}};
  expectMatrixNear(m, scaling, 1e-15);
}

TEST(MatrixHelpers, ResultsAndAliasing) {
  const Matrix a = {{2, 0, 1}, {1, 3, 2}, {1, 1, 2}};
  const Matrix b = {{1, 2, 0}, {0, 1, 1}, {3, 0, 1}};
  const Matrix ab = {{5, 4, 1}, {7, 5, 5}, {7, 3, 3}};  // by hand
  const Matrix aInverse = {{4 / 6.0, 1 / 6.0, -3 / 6.0}, {0, 3 / 6.0, -3 / 6.0}, {-2 / 6.0, -2 / 6.0, 1}};  // adj / 6
  Matrix m;

  std::memcpy(m, a, sizeof m);
  multiplyMatrix9x9(m, b, m);  // out is the left input
  expectMatrixNear(m, ab, 0);
  std::memcpy(m, b, sizeof m);
  multiplyMatrix9x9(a, m, m);  // out is the right input
  expectMatrixNear(m, ab, 0);

  std::memcpy(m, a, sizeof m);
  invertMatrix9(m, m);
  expectMatrixNear(m, aInverse, 1e-15);

  std::memcpy(m, a, sizeof m);
  transposeMatrix9(m, m);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(m[i][j], a[j][i]);
  float f[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  transposeMatrix9(f, f);
  EXPECT_EQ(f[0][1], 4.0f);
  EXPECT_EQ(f[2][0], 3.0f);
  EXPECT_EQ(f[1][1], 5.0f);

  double v[3] = {1, 2, 3};
  multiplyMatrix9x3(a, v, v);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], 13);
  EXPECT_EQ(v[2], 9);

  // A singular matrix is not detected: the result is not finite.
  const Matrix singular = {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}};
  invertMatrix9(singular, m);
  bool allFinite = true;
  for (auto& row : m)
    for (double x : row) allFinite = allFinite && std::isfinite(x);
  EXPECT_FALSE(allFinite);
}

TEST(SRGBMat, EncodesAndDecodesEveryChannelInPlace) {
  // 8-bit, four channels: alpha is encoded too.
  cv::Mat rgba(3, 5, CV_8UC4, cv::Scalar(128, 0, 255, 128));
  linearToSRGBMat(rgba);
  const int encoded128 = static_cast<int>(referenceEncode(128 / 255.0) * 255.0);  // 187
  for (int y = 0; y < rgba.rows; ++y)
    for (int x = 0; x < rgba.cols; ++x) ASSERT_EQ(rgba.at<cv::Vec4b>(y, x), cv::Vec4b(encoded128, 0, 254, encoded128));
  cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(254));
  sRGBToLinearMat(grey);
  EXPECT_EQ(grey.at<uchar>(1, 1), 252);

  cv::Mat deep(2, 3, CV_16UC3, cv::Scalar(65535, 0, 32768));
  cv::Mat decoded = deep.clone();
  linearToSRGBMat(deep);
  EXPECT_EQ(deep.at<cv::Vec3w>(1, 2), cv::Vec3w(65534, 0, static_cast<ushort>(referenceEncode(32768 / 65535.0) * 65535.0)));
  sRGBToLinearMat(decoded);
  EXPECT_EQ(decoded.at<cv::Vec3w>(0, 0), cv::Vec3w(65535, 0, static_cast<ushort>(referenceDecode(32768 / 65535.0) * 65535.0)));

  // Float: each element through the curve in double, stored back as float.
  const float values[] = {-0.25f, 0.0f, 0.002f, 0.18f, 0.5f, 1.0f, 3.0f, 0.04f, 0.9f};
  cv::Mat f(1, 3, CV_32FC3, const_cast<float*>(values));
  cv::Mat encoded = f.clone(), linear = f.clone();
  linearToSRGBMat(encoded);
  sRGBToLinearMat(linear);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(encoded.ptr<float>()[i], static_cast<float>(referenceEncode(values[i]))) << values[i];
    EXPECT_EQ(linear.ptr<float>()[i], static_cast<float>(referenceDecode(values[i]))) << values[i];
  }

  // A region of interest (not continuous) changes alone.
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat roi = image(cv::Rect(1, 1, 2, 2));
  linearToSRGBMat(roi);
  const uchar encoded100 = static_cast<uchar>(referenceEncode(100 / 255.0) * 255.0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      ASSERT_EQ(image.at<cv::Vec3b>(y, x)[0], inside ? encoded100 : 100) << x << "," << y;
    }

  cv::Mat empty;
  EXPECT_NO_THROW(linearToSRGBMat(empty));
  EXPECT_TRUE(empty.empty());
}

TEST(SRGBMat, OtherDepthsAreRefusedAndLeftUntouched) {
  const int types[] = {CV_64FC1, CV_16FC3, CV_8SC1, CV_16SC3, CV_32SC1};
  for (int type : types) {
    for (bool encode : {true, false}) {
      cv::Mat mat(3, 4, type);
      cv::randu(mat, 0, 100);
      const cv::Mat before = mat.clone();
      try {
        encode ? linearToSRGBMat(mat) : sRGBToLinearMat(mat);
        ADD_FAILURE() << "no exception for type " << type;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mat.depth() == CV_32F || mat.depth() == CV_8U || mat.depth() == CV_16U");
      }
      EXPECT_TRUE(sameBytes(mat, before)) << "type " << type;
    }
  }
}

TEST(ApplyColorMatrix, MultipliesEveryPixel) {
  const Matrix m = {{1, 2, 0}, {0, 1, 0}, {0, 0, -1}};
  cv::Mat image(2, 3, CV_64FC3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.at<cv::Vec3d>(y, x) = cv::Vec3d(x, y, x + y);
  applyColorMatrix(image, image, m);  // dst is src
  ASSERT_EQ(image.type(), CV_64FC3);
  ASSERT_EQ(image.size(), cv::Size(3, 2));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(image.at<cv::Vec3d>(y, x), cv::Vec3d(x + 2.0 * y, y, -(x + y)));

  // A region of interest is copied first and the result has its size.
  cv::Mat big(4, 4, CV_64FC3, cv::Scalar(1, 1, 1));
  cv::Mat out;
  applyColorMatrix(big(cv::Rect(1, 1, 2, 3)), out, m);
  ASSERT_EQ(out.size(), cv::Size(2, 3));
  EXPECT_EQ(out.at<cv::Vec3d>(2, 1), cv::Vec3d(3, 1, -1));

  cv::Mat emptyOut(1, 1, CV_8UC1);
  applyColorMatrix(cv::Mat(0, 0, CV_64FC3), emptyOut, m);
  EXPECT_TRUE(emptyOut.empty());
  EXPECT_EQ(emptyOut.type(), CV_64FC3);

  // Anything but three channels of doubles fails in OpenCV's product; dst keeps its value.
  for (int type : {CV_32FC3, CV_64FC1, CV_64FC4, CV_8UC3}) {
    cv::Mat src(2, 3, type, cv::Scalar::all(1));
    cv::Mat dst(1, 1, CV_8UC1, cv::Scalar(7));
    EXPECT_THROW(applyColorMatrix(src, dst, m), cv::Exception) << type;
    EXPECT_EQ(dst.size(), cv::Size(1, 1));
    EXPECT_EQ(dst.at<uchar>(0, 0), 7);
  }
}

TEST(RandomColor, NeighbouringComponentsDifferByTwenty) {
  for (int i = 0; i < 200; ++i) {
    const cv::Scalar c = randomColor();
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(c[k], 0.0);
      EXPECT_LE(c[k], 255.0);
    }
    EXPECT_GE(std::fabs(c[1] - c[0]), 20.0);
    EXPECT_GE(std::fabs(c[2] - c[1]), 20.0);
    EXPECT_EQ(c[3], 0.0);
  }
}

TEST(Print3x3fMatrix, PrintsRows) {
  const Matrix m = {{1, 2.5, -3}, {0, 0.125, 1e6}, {7, 8, 9}};
  EXPECT_EQ(halidor::test::captureStdout([&] { print3x3fMatrix(m); }),
            "1.000000 2.500000 -3.000000\n0.000000 0.125000 1000000.000000\n7.000000 8.000000 9.000000\n");
}
