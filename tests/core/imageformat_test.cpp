/*
 * Checks image formats, the colour matrices of their records and their JSON forms. Small helpers
 * copy raw 3x3 arrays into comparable values, and record builders supply inputs that make a mix
 * easy to read. The colour tests climb from matrix products, through interpolation at a given
 * weight, to getColorSpaceData, which derives that weight from temperatures. With two records that
 * call prints to standard output, so it runs inside captureStdout, which returns the text for
 * checking. The JSON tests contrast a plain form that replaces all fields or throws with a
 * property form that applies fields one by one.
 */
#include "core/imageformat.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/colorbalance.h"
#include "core/jsonutil.h"
#include "support/capture.h"

namespace {

using halidor::ColorSpaceData;
using halidor::ImageFormat;
using halidor::test::captureStdout;
using nlohmann::json;

// Published whites, written out here rather than taken from the library.
constexpr double kD50[2] = {0.34566804, 0.35849684};
// Both whites are compared with EXPECT_EQ against the whites stored in records, so their digits
// must equal the library's exactly; shortening 0.31272 to 0.3127 would fail the tests.
constexpr double kD65[2] = {0.31272, 0.32903};

using Mat3 = std::array<std::array<double, 3>, 3>;

// The result starts zeroed because the inner loop accumulates into it. With column vectors,
// product(a, b) applies b first and then a.
Mat3 product(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += a[r][k] * b[k][c];
  return out;
}

std::array<double, 3> apply(const Mat3& m, const std::array<double, 3>& v) {
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

// Scales the white to Y = 1, which needs a nonzero y. For kD65 this gives about (0.9504, 1,
// 1.0888).
std::array<double, 3> xyzOf(const double* xy) { return {xy[0] / xy[1], 1.0, (1.0 - xy[0] - xy[1]) / xy[1]}; }

// A raw array parameter decays to a pointer, so comparing two would compare addresses; the
// std::array copy compares by value and can be returned.
Mat3 toMat3(const double m[3][3]) {
  Mat3 out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = m[r][c];
  return out;
}

// The getter fills a raw array supplied by the caller, so the matrix is collected here and
// returned by value for use inside expressions.
Mat3 xyzToNative(const ColorSpaceData& record) {
  double m[3][3];
  record.getXYZToNativeMatrix(m);
  return toMat3(m);
}

Mat3 nativeToXYZ(const ColorSpaceData& record) {
  double m[3][3];
  record.getNativeToXYZMatrix(m);
  return toMat3(m);
}

// Matrices of a plausible camera (XYZ to native), with a calibration and balance of its own.
ColorSpaceData cameraRecord() {
  // Calibration and balance start as identity matrices, so the three assignments below leave both
  // diagonal but no longer neutral. The fourth cm row is nonzero although the 3x3 conversion does
  // not use it.
  ColorSpaceData record;
  record.cm = {{{0.6722, -0.0635, -0.0963}, {-0.4287, 1.2460, 0.2028}, {-0.0908, 0.2162, 0.5668}, {0.1, 0.2, 0.3}}};
  record.cc[0][0] = 1.02;
  record.cc[2][2] = 0.97;
  record.ab[1][1] = 1.05;
  return record;
}

// Tint is fixed at 0, so only the temperature moves the white. The result comes from the library's
// own conversion, and handing it back to getColorSpaceData therefore includes the error of a round
// trip from temperature to xy and back.
std::array<double, 2> whiteAt(double kelvin) {
  halidor::ColorBalance balance;
  const double tempTint[2] = {kelvin, 0.0};
  balance.setFromTempTint(tempTint);
  return {balance.x, balance.y};
}

// A record whose every matrix entry is `value`, so that a mix shows as a weighted mean.
ColorSpaceData filledRecord(double value, const std::array<double, 2>& illuminant) {
  ColorSpaceData record;
  for (auto& row : record.cm) row.fill(value);
  // The offsets 1, 2 and 3 keep the four matrices apart: for value 10 they hold 10, 11, 12 and 13,
  // so a mix that read the wrong matrix would show.
  for (auto& row : record.cc) row.fill(value + 1);
  for (auto& row : record.ab) row.fill(value + 2);
  for (auto& row : record.fm) row.fill(value + 3);
  record.illuminant = illuminant;
  // These two whites differ from the D50 and D65 defaults on purpose of the checks: a result
  // holding D50 and D65 proves that a mix resets them, while 0.4 or 0.2 proves that a record was
  // copied whole.
  record.adaptedWhitePointXY = {0.4, 0.4};
  record.asShotIlluminant = {0.2, 0.3};
  return record;
}

// Compares the four matrices only; the three whites are left to the caller, since a mix sets them
// by other rules. A tolerance of 0 makes EXPECT_NEAR demand equal values.
void expectMatricesEqual(const ColorSpaceData& actual, const ColorSpaceData& expected, double tolerance,
                         const std::string& what) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // cm has four rows of three and fm three rows of four, so this guard and the one on r below
      // keep the shared 4x4 loop inside both arrays.
      if (c < 3) {
        EXPECT_NEAR(actual.cm[r][c], expected.cm[r][c], tolerance) << what << " cm " << r << c;
      }
      EXPECT_NEAR(actual.cc[r][c], expected.cc[r][c], tolerance) << what << " cc " << r << c;
      EXPECT_NEAR(actual.ab[r][c], expected.ab[r][c], tolerance) << what << " ab " << r << c;
      if (r < 3) {
        EXPECT_NEAR(actual.fm[r][c], expected.fm[r][c], tolerance) << what << " fm " << r << c;
      }
    }
  }
}

// A final newline adds no extra entry, and empty text gives an empty vector. Callers assert the
// count before they index the result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(ImageFormat, CopiesAssignsAndMoves) {
  static_assert(std::is_copy_constructible_v<ImageFormat> && std::is_copy_assignable_v<ImageFormat>);
  // std::vector moves its elements when it grows only if their move constructor cannot throw, and
  // otherwise copies those that are copyable. Losing noexcept would quietly turn such moves into
  // copies of the records and strings.
  static_assert(std::is_nothrow_move_constructible_v<ImageFormat> && std::is_nothrow_move_assignable_v<ImageFormat>);
  ImageFormat source = ImageFormat::SRGBFormat(halidor::bgr);
  source.metadata.make = "maker";
  ImageFormat copy;
  copy = source;  // copy assignment, used by callers that keep a format
  // The source is changed after the assignment, so a copy that shared its record storage would
  // show 99 here instead of the original matrix entry.
  source.colorSpaceRecords[0].cm[0][0] = 99;
  source.metadata.make = "changed";
  EXPECT_EQ(copy.colorSpaceRecords[0].cm[0][0], halidor::xyzToSRGBMatrix[0][0]);
  EXPECT_EQ(copy.metadata.make, "maker");
  EXPECT_EQ(copy.pixelOrder, halidor::bgr);
}

TEST(ImageFormat, Presets) {
  const ImageFormat srgb = ImageFormat::SRGBFormat(halidor::bgr);
  EXPECT_EQ(srgb.colorSpace, halidor::sRGB);
  EXPECT_EQ(srgb.orientation, 1);
  EXPECT_EQ(srgb.pixelOrder, halidor::bgr);
  EXPECT_EQ(srgb.metadata, halidor::ImageMetadata());
  ASSERT_EQ(srgb.colorSpaceRecords.size(), 1u);
  const ColorSpaceData& record = srgb.colorSpaceRecords[0];
  for (const auto* white : {&record.adaptedWhitePointXY, &record.illuminant, &record.asShotIlluminant}) {
    EXPECT_EQ((*white)[0], kD65[0]);
    EXPECT_EQ((*white)[1], kD65[1]);
  }
  // The sRGB-to-XYZ matrix of the primaries, and its four-decimal published form (IEC 61966-2-1).
  const Mat3 published = {{{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};
  // This matrix is computed by inverting the record's XYZ-to-native product, whereas fm is stored
  // in the record. Checking both against the same constant shows that the two agree.
  const Mat3 toXYZ = nativeToXYZ(record);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(toXYZ[r][c], halidor::sRGBToXYZMatrix[r][c], 1e-12) << r << c;  // inversion rounding
      EXPECT_NEAR(toXYZ[r][c], published[r][c], 5e-5) << r << c;                  // four decimals
      EXPECT_NEAR(record.fm[r][c], halidor::sRGBToXYZMatrix[r][c], 1e-12) << r << c;
    }
    // The three-channel matrices occupy part of the larger arrays; the unused fourth column of fm
    // and fourth row of cm must stay zero.
    EXPECT_EQ(record.fm[r][3], 0.0);
    EXPECT_EQ(record.cm[3][r], 0.0);
  }

  EXPECT_EQ(ImageFormat::SRGBFormat(halidor::rgb).pixelOrder, halidor::rgb);
  const ImageFormat p3 = ImageFormat::DisplayP3Format(halidor::rgb);
  EXPECT_EQ(p3.colorSpace, halidor::DisplayP3);
  ASSERT_EQ(p3.colorSpaceRecords.size(), 1u);
  const Mat3 p3ToXYZ = nativeToXYZ(p3.colorSpaceRecords[0]);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p3ToXYZ[r][c], halidor::displayP3ToXYZMatrix[r][c], 1e-6);  // 7 decimals

  const ImageFormat xyz = ImageFormat::XYZFormat();
  EXPECT_EQ(xyz.colorSpace, halidor::XYZ);
  EXPECT_EQ(xyz.orientation, 1);
  EXPECT_EQ(xyz.pixelOrder, halidor::rgb);
  EXPECT_TRUE(xyz.colorSpaceRecords.empty());
}

TEST(ColorSpaceData, DefaultRecordAndRecordFromMatrix) {
  // A format without records answers with a default record. The D50 target passed here does not
  // become the illuminant, which stays D65; the adapted white is D50 because that is the default.
  const ColorSpaceData fromEmpty = ImageFormat().getColorSpaceData(kD50);
  EXPECT_EQ(fromEmpty, ColorSpaceData());
  EXPECT_EQ(fromEmpty.adaptedWhitePointXY, (std::array<double, 2>{kD50[0], kD50[1]}));
  EXPECT_EQ(fromEmpty.illuminant, (std::array<double, 2>{kD65[0], kD65[1]}));
  EXPECT_EQ(fromEmpty.asShotIlluminant, (std::array<double, 2>{kD65[0], kD65[1]}));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (c < 3) {
        EXPECT_EQ(fromEmpty.cm[r][c], 0.0);
      }
      EXPECT_EQ(fromEmpty.cc[r][c], r == c ? 1.0 : 0.0);
      EXPECT_EQ(fromEmpty.ab[r][c], r == c ? 1.0 : 0.0);
      if (r < 3) {
        EXPECT_EQ(fromEmpty.fm[r][c], 0.0);
      }
    }
  }

  // The white given to fromXYZToColorSpaceMatrix is the adapted white only.
  const double m[3][3] = {{2, 0, 0}, {0, 4, 0}, {1, 0, 1}};
  // The matrix is not symmetric, so a transposed inverse would fail. By hand, the third output is
  // x + z with x half the first output, which gives the row (-0.5, 0, 1) below.
  const ColorSpaceData record = ColorSpaceData::fromXYZToColorSpaceMatrix(m, kD50);
  EXPECT_EQ(record.adaptedWhitePointXY, (std::array<double, 2>{kD50[0], kD50[1]}));
  EXPECT_EQ(record.illuminant, (std::array<double, 2>{kD65[0], kD65[1]}));
  EXPECT_EQ(record.asShotIlluminant, (std::array<double, 2>{kD65[0], kD65[1]}));
  const double inverse[3][3] = {{0.5, 0, 0}, {0, 0.25, 0}, {-0.5, 0, 1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(record.fm[r][c], inverse[r][c], 1e-15);
  EXPECT_EQ(record.cc, ColorSpaceData().cc);
  EXPECT_EQ(record.ab, ColorSpaceData().ab);
}

TEST(ColorSpaceData, XYZToNativeIsBalanceCalibrationColorMatrix) {
  ColorSpaceData record;
  record.cm = {{{1, 2, 0}, {0, 1, 3}, {4, 0, 1}, {7, 7, 7}}};
  record.cc = {{{2, 0, 0, 9}, {0, 3, 0, 9}, {1, 0, 1, 9}, {9, 9, 9, 9}}};  // fourth row and column unused
  record.ab = {{{1, 0, 0, 9}, {0, 2, 0, 9}, {0, 0, 5, 9}, {9, 9, 9, 9}}};
  // AB * CC * CM worked by hand: CC * CM = [[2,4,0],[0,3,9],[5,2,1]], then rows scaled by 1, 2, 5.
  EXPECT_EQ(xyzToNative(record), (Mat3{{{2, 4, 0}, {0, 6, 18}, {25, 10, 5}}}));

  // Only the upper 3x3 block is cleared and the 9s in the fourth row and column remain, so the
  // test for an empty calibration must look at the used block alone. Multiplying by the zeros
  // instead of leaving them out would give a zero matrix.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) record.cc[r][c] = 0;  // an all-zero calibration is left out: AB * CM
  EXPECT_EQ(xyzToNative(record), (Mat3{{{1, 2, 0}, {0, 2, 6}, {20, 0, 5}}}));

  // The matrix just checked has determinant 1 * 10 - 2 * (0 - 120) = 250, well away from zero, so
  // the inverse holds to the tight tolerance below.
  const Mat3 inverse = nativeToXYZ(record);
  const Mat3 identity = product(inverse, xyzToNative(record));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(identity[r][c], r == c ? 1.0 : 0.0, 1e-14);

  double singular[3][3];
  ColorSpaceData().getNativeToXYZMatrix(singular);  // zero colour matrix: not finite, not reported
  EXPECT_FALSE(std::isfinite(singular[0][0]));
}

TEST(ColorSpaceData, BuggyNativeToXYZAdaptsTheTargetWhite) {
  ColorSpaceData record = cameraRecord();
  const std::array<double, 2> tungsten = whiteAt(2856);
  // The record's illuminant is warm and the target is D65. If the two whites were equal, the
  // adaptation would be the identity and the adapted forms could not be told from the plain
  // inverse.
  record.illuminant = tungsten;
  const Mat3 m = xyzToNative(record);
  const std::array<double, 3> wi = xyzOf(tungsten.data());
  const std::array<double, 3> wt = xyzOf(kD65);
  const std::array<double, 3> targetResponse = apply(m, wt);

  double plain[3][3], coneIgnored[3][3], bradford[3][3], native[3][3];
  // The second argument is the target white and the third the cone matrix. A null white gives the
  // plain inverse even when a cone matrix is passed; a null cone matrix with a white scales the
  // camera's own channels instead.
  record.getNativeToXYZMatrix_BUGGY(plain, nullptr, nullptr);
  record.getNativeToXYZMatrix_BUGGY(coneIgnored, nullptr, halidor::xyzToBradford);
  record.getNativeToXYZMatrix_BUGGY(bradford, kD65, halidor::xyzToBradford);
  record.getNativeToXYZMatrix_BUGGY(native, kD65, nullptr);
  EXPECT_EQ(toMat3(plain), nativeToXYZ(record));
  EXPECT_EQ(toMat3(coneIgnored), nativeToXYZ(record));

  // Both adapted forms send the camera's response to the target white to the illuminant white.
  for (const Mat3& adapted : {toMat3(bradford), toMat3(native)}) {
    // Why both forms agree on this one colour: the Bradford form undoes M and then maps the target
    // white to the illuminant, while the native form first scales the channels to the illuminant's
    // response and then undoes M. Other colours may come out differently.
    const std::array<double, 3> out = apply(adapted, targetResponse);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], wi[i], 1e-12) << i;  // rounding of two inversions
  }

  // Their structure: the Bradford form's adaptation B * (out * M) * B^-1 is diagonal in cone space;
  // the native form's M * out is the diagonal of channel ratios.
  const Mat3 cone = toMat3(halidor::xyzToBradford);
  double coneInverseRaw[3][3];
  halidor::invertMatrix9(halidor::xyzToBradford, coneInverseRaw);
  // Multiplying by m on the right cancels the inverse inside the Bradford form and leaves the XYZ
  // adaptation; the change of basis then exposes its three cone gains.
  const Mat3 coneAdaptation = product(product(cone, product(toMat3(bradford), m)), toMat3(coneInverseRaw));
  // Here m goes on the left, because the native form applies its channel scale before the inverse
  // of M. The opposite order would not leave a diagonal matrix in general.
  const Mat3 channelScale = product(m, toMat3(native));
  const std::array<double, 3> wiResponse = apply(m, wi);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (r != c) {
        EXPECT_NEAR(coneAdaptation[r][c], 0.0, 1e-12) << r << c;
        EXPECT_NEAR(channelScale[r][c], 0.0, 1e-12) << r << c;
      }
    }
    EXPECT_NEAR(channelScale[r][r], wiResponse[r] / targetResponse[r], 1e-12) << r;
  }
  EXPECT_GT(std::abs(bradford[0][0] - native[0][0]), 1e-3);  // the two modes do differ
}

TEST(ColorSpaceData, InterpolateClampsAndCountsNaNAsOne) {
  const ColorSpaceData a = filledRecord(10, {0.3, 0.3});
  const ColorSpaceData b = filledRecord(20, {0.4, 0.4});
  const double xy[2] = {0.25, 0.35};
  struct Case {
    double t;
    double expectedCm;  // a * t + b * (1 - t) after the clamp
  };
  // The weight belongs to the first record: t = 0.25 gives 10 * 0.25 + 20 * 0.75 = 17.5. A weight
  // of -1 clamps to 0 and yields 20, 2 clamps to 1 and yields 10, and NaN also yields the first
  // record.
  const Case cases[] = {{0.25, 17.5}, {0.0, 20}, {1.0, 10}, {-1.0, 20}, {2.0, 10},
                        {std::numeric_limits<double>::quiet_NaN(), 10}};
  for (const Case& c : cases) {
    const ColorSpaceData mixed = ColorSpaceData::interpolate(a, b, c.t, xy);
    // The entries read lie in the last row or column of each matrix, so a loop that mixed only the
    // 3x3 part would be caught.
    EXPECT_EQ(mixed.cm[3][2], c.expectedCm) << c.t;
    EXPECT_EQ(mixed.cc[3][3], c.expectedCm + 1) << c.t;
    EXPECT_EQ(mixed.ab[0][3], c.expectedCm + 2) << c.t;
    EXPECT_EQ(mixed.fm[2][3], c.expectedCm + 3) << c.t;
    // The whites are not mixed: the adapted white and the as-shot illuminant return to their
    // defaults, and the illuminant is the xy argument, not a mean of the two records' values.
    EXPECT_EQ(mixed.adaptedWhitePointXY, (std::array<double, 2>{kD50[0], kD50[1]}));
    EXPECT_EQ(mixed.illuminant, (std::array<double, 2>{0.25, 0.35}));
    EXPECT_EQ(mixed.asShotIlluminant, (std::array<double, 2>{kD65[0], kD65[1]}));
  }
}

TEST(ImageFormat, GetColorSpaceDataMixesInReciprocalTemperature) {
  const std::array<double, 2> warm = whiteAt(2856);
  const std::array<double, 2> cool = whiteAt(6504);
  const ColorSpaceData r2856 = filledRecord(1, warm);
  const ColorSpaceData r6504 = filledRecord(5, cool);
  ImageFormat format;
  format.colorSpaceRecords = {r2856, r6504};
  ImageFormat swapped;
  swapped.colorSpaceRecords = {r6504, r2856};
  ImageFormat three = format;
  // The value 1000 dwarfs the 1 and 5 of the other records, so even a small share of this one
  // would show in the result.
  three.colorSpaceRecords.push_back(filledRecord(1000, whiteAt(4000)));

  ColorSpaceData result;
  // The result is assigned inside the lambda because captureStdout returns the printed text, not
  // the value of the call.
  const std::string out = captureStdout([&] { result = format.getColorSpaceData(cool.data()); });
  // Zero tolerance is possible because the target is the very white stored in the record: both
  // give the same computed temperature, so the weight is exactly 1, with no round-trip error left
  // over.
  expectMatricesEqual(result, r6504, 0, "at 6504 K");
  EXPECT_EQ(result.adaptedWhitePointXY, (std::array<double, 2>{kD50[0], kD50[1]}));
  EXPECT_EQ(result.asShotIlluminant, (std::array<double, 2>{kD65[0], kD65[1]}));
  EXPECT_NEAR(result.illuminant[0], cool[0], 1e-5);  // the white of the interpolated temperature
  EXPECT_NEAR(result.illuminant[1], cool[1], 1e-5);
  const char* const prefixes[] = {"Interpolated temp: ", "White points: ", "Target white point: ",
                                  "Color balance weights: ", "Interpolated color balance: "};
  ASSERT_EQ(lines(out).size(), 5u) << out;
  // A match of rfind at position 0 means that the line starts with the prefix, so this fixes the
  // order of the five lines as well as their wording.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines(out)[i].rfind(prefixes[i], 0), 0u) << lines(out)[i];
  EXPECT_EQ(lines(out)[3], "Color balance weights: 0, 1");

  captureStdout([&] { result = format.getColorSpaceData(warm.data()); });
  expectMatricesEqual(result, r2856, 0, "at 2856 K");

  // 4000 K: r6504 weighs (1/4000 - 1/2856) / (1/6504 - 1/2856) = 0.4119 from the nominal
  // temperatures; the Robertson round trip of each white is within 0.25 K, so 2e-4 covers it.
  const double w = (1.0 / 4000 - 1.0 / 2856) / (1.0 / 6504 - 1.0 / 2856);
  const std::array<double, 2> target = whiteAt(4000);
  const std::string twice = captureStdout([&] {
    result = format.getColorSpaceData(target.data());
    format.getColorSpaceData(target.data());
  });
  // With w about 0.51 the mix is 1 + 4 * 0.51, or about 3.04. The factor 4 in the tolerance is the
  // gap between the records' values, which magnifies an error in the weight.
  EXPECT_NEAR(result.cm[1][1], 1 * (1 - w) + 5 * w, 4 * 2e-4);
  ASSERT_EQ(lines(twice).size(), 10u) << twice;  // five lines on every call
  EXPECT_EQ(lines(twice)[0], lines(twice)[5]);
  double printedRest = 0, printedWeight = 0;
  ASSERT_EQ(sscanf(lines(twice)[3].c_str(), "Color balance weights: %lf, %lf", &printedRest, &printedWeight), 2);
  EXPECT_NEAR(printedWeight, w, 2e-4);
  EXPECT_NEAR(printedRest + printedWeight, 1.0, 1e-5);  // six significant digits printed
  // Mixing the reciprocals with w undoes the formula that produced it, so this comes back to 4000.
  // Mixing the temperatures themselves would give about 4716.
  const double ti = 1.0 / ((1 - w) / 2856 + w / 6504);
  // The prefix "Interpolated temp: " is 19 characters long, so parsing starts at the number. A
  // change to that wording also needs a change here.
  EXPECT_NEAR(std::stod(lines(twice)[0].substr(19)), ti, 1.0);

  ColorSpaceData fromSwapped, fromThree;
  captureStdout([&] {
    fromSwapped = swapped.getColorSpaceData(target.data());
    fromThree = three.getColorSpaceData(target.data());
  });
  // Swapping the records turns the weight w into 1 - w for the other record, which rounds
  // differently, hence a small tolerance rather than equality.
  expectMatricesEqual(fromSwapped, result, 1e-12, "swapped order");
  EXPECT_NEAR(fromSwapped.illuminant[0], result.illuminant[0], 1e-9);
  EXPECT_EQ(fromThree, result);  // the third record takes no part

  // Beyond both records the weight is clamped: exactly the nearer record, in either order.
  for (const ImageFormat* f : {&format, &swapped}) {
    // For the first order, 2000 K gives the second record a raw weight of about -0.76 and 12000 K
    // about 1.36; these clamp to 0 and 1. With the records swapped, the limits are reached from
    // the opposite sides.
    const std::array<double, 2> colder = whiteAt(2000);
    const std::array<double, 2> hotter = whiteAt(12000);
    captureStdout([&] { result = f->getColorSpaceData(colder.data()); });
    expectMatricesEqual(result, r2856, 0, "below both");
    captureStdout([&] { result = f->getColorSpaceData(hotter.data()); });
    expectMatricesEqual(result, r6504, 0, "above both");
  }

  ImageFormat one;
  one.colorSpaceRecords = {r6504};
  // A single record skips the mix and its printing, and the target has no effect: a 2856 K white
  // still returns the 6504 K record.
  EXPECT_EQ(captureStdout([&] { result = one.getColorSpaceData(warm.data()); }), "");
  EXPECT_EQ(result, r6504);  // one record: a copy, whites included
}

TEST(ImageFormat, GetColorSpaceDataWithEqualTemperatures) {
  // Both records at 5000 K: the weight divides by zero. Colder target: +inf, clamped to 1 (the
  // second record); hotter: -inf, clamped to 0; the same temperature: 0/0, NaN counted as 1.
  const std::array<double, 2> white = whiteAt(5000);
  ImageFormat format;
  format.colorSpaceRecords = {filledRecord(1, white), filledRecord(5, white)};
  const struct {
    double kelvin;
    double expectedCm;
  } cases[] = {{3000, 5}, {8000, 1}, {5000, 5}};
  for (const auto& c : cases) {
    // The 5000 K case passes the same white as the records, so the numerator is exactly zero and
    // the quotient is NaN. A slight difference would give an infinity instead.
    const std::array<double, 2> target = c.kelvin == 5000 ? white : whiteAt(c.kelvin);
    ColorSpaceData result;
    captureStdout([&] { result = format.getColorSpaceData(target.data()); });
    EXPECT_EQ(result.cm[0][0], c.expectedCm) << c.kelvin;
    // An infinite or NaN weight carried into the interpolated temperature would spoil the
    // illuminant even when the matrices look right, so it is checked separately.
    EXPECT_TRUE(std::isfinite(result.illuminant[0]) && std::isfinite(result.illuminant[1])) << c.kelvin;
  }
}

TEST(ImageFormatJSON, EnumerationNames) {
  const char* const names[] = {"XYZ", "Lab", "sRGB", "DisplayP3", "RAW", "GenericLogRGB", "sRGBLinear",
                               "DisplayP3Linear"};
  // The names are listed in enumerator order, so the index serves as the value: sRGB is 2.
  // Inserting or reordering an enumerator means changing this list as well.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(json(halidor::ColorSpace(i)), json(names[i]));
    EXPECT_EQ(json(names[i]).get<halidor::ColorSpace>(), i);
  }
  EXPECT_EQ(json(halidor::rgb), json("rgb"));
  EXPECT_EQ(json(halidor::bgr), json("bgr"));
  EXPECT_EQ(json("bgr").get<halidor::ImagePixelOrder>(), halidor::bgr);
  // Outside the tables: the first name is written, and the first entry is read.
  EXPECT_EQ(json(halidor::ColorSpace(42)), json("XYZ"));
  EXPECT_EQ(json(halidor::ImagePixelOrder(7)), json("rgb"));
  // Matching is by exact name: "srgb" differs in case, and the number 2 is refused as a name
  // although it is the value of sRGB. The fallback raises no error, so a caller cannot tell an
  // unknown name from a stored XYZ.
  for (const json& unknown : {json("srgb"), json(2), json(nullptr), json::array()}) {
    EXPECT_EQ(unknown.get<halidor::ColorSpace>(), halidor::XYZ) << unknown;
    EXPECT_EQ(unknown.get<halidor::ImagePixelOrder>(), halidor::rgb) << unknown;
  }
}

TEST(ImageFormatJSON, OrientationIsAnInteger) {
  EXPECT_EQ(json(halidor::Orientation(6)), json(6));
  EXPECT_TRUE(json(halidor::Orientation(6)).is_number_integer());
  const struct {
    json value;
    int expected;
  } accepted[] = {{json(1), 1}, {json(8), 8}, {json(9), 9}, {json(-1), -1}, {json(2.9), 2}, {json(7u), 7}};
  // Numbers of other kinds are converted, with 2.9 cut to 2. Values such as 9 and -1 pass through
  // unchanged, so a reader cannot rely on the range 1 to 8.
  for (const auto& c : accepted) EXPECT_EQ(c.value.get<halidor::Orientation>(), c.expected) << c.value;
  // A boolean is refused rather than read as 1, and so is numeric text. 1e10 and 2 to the power 40
  // do not fit in a 32-bit int, and NaN has no integer value, so these throw instead of
  // converting.
  for (const json& refused : {json(true), json("1"), json(nullptr), json(1e10), json(std::uint64_t{1} << 40),
                              json(std::numeric_limits<double>::quiet_NaN())}) {
    EXPECT_THROW(refused.get<halidor::Orientation>(), json::exception) << refused;
  }
}

TEST(ImageFormatJSON, PlainFormRoundTripsAndDefaults) {
  ImageFormat format = ImageFormat::SRGBFormat(halidor::rgb);
  format.metadata = {"make", "model", "Display Make", "Display Model"};
  const json plain = format;
  // nlohmann::json keeps object keys sorted by default, so the expected list is alphabetical and
  // does not follow the order in which fields are written.
  json keys = json::array();
  for (const auto& item : plain.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, json({"colorSpace", "colorSpaceRecords", "metadata", "orientation", "pixelOrder"}));
  EXPECT_EQ(plain["metadata"], json({{"displayMake", "Display Make"}, {"displayModel", "Display Model"},
                                     {"make", "make"}, {"model", "model"}}));
  EXPECT_TRUE(plain["orientation"].is_number_integer());
  EXPECT_TRUE(plain["colorSpaceRecords"][0]["cc"][0][0].is_number_float());
  EXPECT_EQ(plain["colorSpaceRecords"][0]["cm"].size(), 4u);
  EXPECT_EQ(plain["colorSpaceRecords"][0]["fm"][0].size(), 4u);

  // Through text, as stored: every double comes back exactly.
  const ImageFormat back = json::parse(plain.dump()).get<ImageFormat>();
  // Fields are compared one at a time because operator== on formats does not take the metadata
  // into account.
  EXPECT_EQ(back.colorSpace, format.colorSpace);
  EXPECT_EQ(back.orientation, format.orientation);
  EXPECT_EQ(back.pixelOrder, format.pixelOrder);
  EXPECT_EQ(back.metadata, format.metadata);
  EXPECT_EQ(back.colorSpaceRecords, format.colorSpaceRecords);

  // Reading replaces every field; absent keys take the defaults of a new format.
  ImageFormat target = ImageFormat::SRGBFormat(halidor::bgr);
  // Every field is moved off its default before reading an empty object, so a field that was left
  // untouched would be noticed. Calling from_json directly keeps this target; get would begin with
  // a new format.
  target.colorSpace = halidor::RAW;
  target.orientation = halidor::Orientation(6);
  target.metadata.make = "old";
  halidor::from_json(json::object(), target);
  EXPECT_EQ(target.colorSpace, halidor::sRGB);
  EXPECT_EQ(target.orientation, 1);
  EXPECT_EQ(target.pixelOrder, halidor::rgb);
  EXPECT_EQ(target.metadata, halidor::ImageMetadata());
  EXPECT_TRUE(target.colorSpaceRecords.empty());

  const ImageFormat lenient = json::parse(R"({"colorSpace":"ProPhoto","orientation":9,"pixelOrder":"BGR",
      "metadata":{"model":"m"},"colorSpaceRecords":[{},
      {"illuminant":[0.4,0.41,7],"cm":[[1,2,3,4],[5,6,7],[8,9,10],[0,0,0]]}]})")
                                  .get<ImageFormat>();
  EXPECT_EQ(lenient.colorSpace, halidor::XYZ);  // an unknown name is the first entry
  EXPECT_EQ(lenient.orientation, 9);            // kept: the format does not check the range
  EXPECT_EQ(lenient.pixelOrder, halidor::rgb);
  EXPECT_EQ(lenient.metadata.model, "m");
  EXPECT_EQ(lenient.metadata.make, "");
  ASSERT_EQ(lenient.colorSpaceRecords.size(), 2u);
  // An empty object still counts as a record and takes the defaults, so identity calibration and
  // balance do not depend on keys being present.
  EXPECT_EQ(lenient.colorSpaceRecords[0], ColorSpaceData());
  ColorSpaceData expected;
  expected.illuminant = {0.4, 0.41};  // extra entries are ignored
  expected.cm = {{{1, 2, 3}, {5, 6, 7}, {8, 9, 10}, {0, 0, 0}}};
  EXPECT_EQ(lenient.colorSpaceRecords[1], expected);
}

TEST(ImageFormatJSON, PlainFormOfTheWrongKindThrowsAndKeepsTheTarget) {
  const char* const refused[] = {
      R"([])",
      R"({"orientation":true})",
      R"({"orientation":"x"})",
      R"({"colorSpaceRecords":{}})",
      R"({"colorSpaceRecords":[5]})",
      R"({"colorSpaceRecords":[{"cm":[[1,0,0],[0,1,0]]}]})",
      R"({"colorSpaceRecords":[{}, {"cm":[[1,0,0],[0,1,0],[0,0,1],[0,0]]}]})",
      R"({"colorSpaceRecords":[{"illuminant":[0.3]}]})",
      R"({"colorSpaceRecords":[{"fm":[[1,0,0,0],[0,1,0,0],[0,0,1,"a"]]}]})",
      R"({"colorSpaceRecords":[{"ab":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,true]]}]})",
      R"({"metadata":"camera"})",
      R"({"metadata":{"make":3}})",
  };
  for (const char* text : refused) {
    // A fresh target for each text keeps a change made by one case from affecting the next.
    ImageFormat target = ImageFormat::SRGBFormat(halidor::bgr);
    target.metadata.make = "kept";
    EXPECT_THROW(halidor::from_json(json::parse(text), target), json::exception) << text;
    // Keys absent from these texts would reset to defaults, rgb and an empty make. That bgr and
    // "kept" survive shows that nothing is assigned until the whole object has been read.
    EXPECT_EQ(target.pixelOrder, halidor::bgr) << text;
    EXPECT_EQ(target.metadata.make, "kept") << text;
    EXPECT_EQ(target.colorSpaceRecords, ImageFormat::SRGBFormat(halidor::bgr).colorSpaceRecords) << text;
  }

  // Through the guarded copy: one warning, and the whole record array is discarded.
  std::vector<ColorSpaceData> records = {ColorSpaceData()};
  const json source = json::parse(R"({"records":[{}, {"cm":[[1,0,0],[0,1,0]]}]})");
  // The second record's cm has two rows, so index 2 is the first one missing. The helper catches
  // the exception, prints it and returns false; the text is matched in full, including the JSON
  // library's own wording.
  EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(halidor::safeCopyJSONValue(source, "records", records)); }),
            "WARNING, failed to load field records: [json.exception.out_of_range.401] array index 2 is out of range\n");
  // The source holds two records and the first is valid, so a size of 2 would mean the array had
  // been partly or wholly taken over.
  EXPECT_EQ(records.size(), 1u);
}

TEST(ImageFormatJSON, SerialisableFormHasNoMetadata) {
  ImageFormat format = ImageFormat::SRGBFormat(halidor::bgr);
  format.orientation = halidor::Orientation(8);
  format.metadata.make = "maker";
  const json envelope = format.toJSON();
  EXPECT_EQ(envelope["class"], "ImageFormat");
  EXPECT_EQ(envelope["properties"].size(), 4u);
  EXPECT_FALSE(envelope["properties"].contains("metadata"));
  EXPECT_EQ(envelope["properties"]["orientation"], 8);
  EXPECT_EQ(envelope["properties"]["colorSpace"], "sRGB");
  EXPECT_EQ(envelope["properties"]["pixelOrder"], "bgr");
  EXPECT_EQ(envelope["properties"]["colorSpaceRecords"], json(format)["colorSpaceRecords"]);

  const std::vector<std::uint8_t> bytes = json::to_cbor(envelope);
  ImageFormat loaded;
  loaded.metadata.make = "own";
  EXPECT_EQ(captureStdout([&] { EXPECT_TRUE(loaded.load(bytes.data(), bytes.size())); }), "");
  // The metadata differ at this point, "own" against "maker", and the formats still compare equal.
  // Equality therefore says nothing about metadata, which is checked on its own below.
  EXPECT_TRUE(loaded == format);
  EXPECT_EQ(loaded.colorSpaceRecords, format.colorSpaceRecords);
  EXPECT_EQ(loaded.orientation, 8);
  EXPECT_EQ(loaded.metadata.make, "own");  // not part of this form

  // Each member on its own: a bad one warns once and keeps its field; the result is still true.
  bool applied = false;
  // Unlike the plain form, a bad member does not stop the others: the orientation stays 8 while
  // pixelOrder changes from bgr to rgb. A true result therefore does not mean that all members
  // were accepted.
  EXPECT_EQ(captureStdout([&] { applied = loaded.applyProperties({{"orientation", "x"}, {"pixelOrder", "rgb"}}); }),
            "WARNING, failed to load field orientation: [json.exception.type_error.302] type must be number, but is "
            "string\n");
  EXPECT_TRUE(applied);
  EXPECT_EQ(loaded.orientation, 8);
  EXPECT_EQ(loaded.pixelOrder, halidor::rgb);

  // A caller's guarded copy of a whole plain format fails as one field.
  ImageFormat kept = ImageFormat::XYZFormat();
  EXPECT_EQ(captureStdout([&] {
              EXPECT_FALSE(halidor::safeCopyJSONValue(json{{"format", {{"metadata", 1}}}}, "format", kept));
            }),
            "WARNING, failed to load field format: [json.exception.type_error.302] type must be object, but is number\n");
  // The source has no colorSpace key, which on its own would read as sRGB. XYZ remaining shows
  // that the failure in metadata left the whole format untouched.
  EXPECT_EQ(kept.colorSpace, halidor::XYZ);
}
