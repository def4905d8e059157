// The camera colour records built from LibRaw's colour data, on plain data.
#include "io/rawcolor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "core/color.h"
#include "support/capture.h"

using namespace halidor;
using namespace halidor::test;

namespace {

// The xy of CIE standard illuminant A and of D65 as published (CIE 15:2004, 2° observer).
constexpr double kIlluminantAXY[2] = {0.44757, 0.40745};
constexpr double kD65XY[2] = {0.31271, 0.32902};

std::array<double, 9> matrixA() { return {1.9, -0.8, -0.2, -0.5, 1.4, 0.1, 0.1, -0.4, 1.6}; }

void expectXY(const std::array<double, 2>& got, const double* want, double tolerance) {
  EXPECT_NEAR(got[0], want[0], tolerance);
  EXPECT_NEAR(got[1], want[1], tolerance);
}

}  // namespace

class ColorRecords : public testing::Test {
 protected:
  std::unique_ptr<RawColorData> color = std::make_unique<RawColorData>();

  std::vector<ColorSpaceData> build(std::string* printed = nullptr) {
    std::vector<ColorSpaceData> records;
    const std::string out = captureStdout([&] { records = colorSpaceRecordsFromLibRaw(*color); });
    if (printed) *printed = out;
    return records;
  }
  void setDNGMatrix(int entry, const std::array<double, 9>& m, int illuminant) {
    color->dng[entry].illuminant = uint16_t(illuminant);
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) color->dng[entry].colormatrix[r][k] = float(m[3 * r + k]);
  }
};

TEST_F(ColorRecords, DNGEntriesGiveOneRecordEachWithIdentityFallbacks) {
  setDNGMatrix(0, matrixA(), 17);
  color->dng[0].calibration[0][0] = 1.05f;
  color->dng[0].calibration[1][1] = 1.0f;
  color->dng[0].calibration[2][2] = 0.95f;
  setDNGMatrix(1, matrixA(), 21);  // no calibration: LibRaw leaves zeros, DNG means the identity
  color->dng[1].forwardmatrix[0][0] = 0.5f;
  const float balance[4] = {0.0f, 1.2f, 0.0f, -1.0f};
  std::memcpy(color->analogBalance, balance, sizeof balance);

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
  color->dng[1].colormatrix[1][1] = std::numeric_limits<float>::infinity();
  color->camXYZ[0][0] = 0.7f;
  records = build();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NEAR(records[0].cm[0][0], 0.7, 1e-6);  // from cam_xyz
}

TEST_F(ColorRecords, FallBackToCameraMatricesThenTheEXIFColorSpace) {
  // cam_xyz: XYZ to camera, with identity calibration and balance and no forward matrix.
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) color->camXYZ[r][k] = float(xyzToSRGBMatrix[r][k]);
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
  std::memset(color->camXYZ, 0, sizeof color->camXYZ);
  for (int c = 0; c < 3; ++c) color->rgbCam[c][c] = 1.0f;
  records = build();
  ASSERT_EQ(records.size(), 1u);
  expectXY(records[0].adaptedWhitePointXY, ILLUMINANT_D65_XY, 0);
  const double published[3][3] = {{3.2406, -1.5372, -0.4986}, {-0.9689, 1.8758, 0.0415}, {0.0557, -0.2040, 1.0570}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(records[0].cm[r][k], published[r][k], 1e-3);  // four published decimals
  for (double v : records[0].cm[3]) EXPECT_EQ(v, 0.0);

  // Neither matrix: the EXIF colour space decides.
  std::memset(color->rgbCam, 0, sizeof color->rgbCam);
  struct Row {
    int exifColorSpace;
    double cm00;  // XYZ to RGB of that space, first entry
    bool warns;
  };
  for (const Row& row : {Row{1, 3.2409699, false}, Row{2, 2.041369, false}, Row{0, 3.2409699, true}}) {
    color->exifColorSpace = row.exifColorSpace;
    std::string printed;
    records = build(&printed);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(records[0].cm[0][0], row.cm00, 1e-4) << row.exifColorSpace;
    EXPECT_EQ(printed, row.warns ? "WARNING! No valid color space data found. Falling back to SRGB.\n" : "");
  }
}

