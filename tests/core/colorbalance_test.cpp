#include "core/colorbalance.h"

#include <gtest/gtest.h>

#include "core/color.h"

using halidor::ColorBalance;

namespace {

// CIE 1960 (u, v) to xy, written out independently of the library.
dng_xy_coord xyFromUv(double u, double v) {
  const double d = 2 * u - 8 * v + 4;
  return {3 * u / d, 2 * v / d};
}

ColorBalance balanceAt(double temperature, double tint) {
  ColorBalance balance;
  const double tempTint[2] = {temperature, tint};
  balance.setFromTempTint(tempTint);
  return balance;
}

}  // namespace

TEST(ColorBalance, TemperatureAndTintRoundTrip) {
  // Robertson interpolation is not exactly invertible: 0.25 K and 0.001 tint are the bounds.
  for (double temperature = 2000; temperature <= 20000; temperature += 250) {
    for (double tint = -20; tint <= 20; tint += 5) {
      const ColorBalance balance = balanceAt(temperature, tint);
      double tempTint[2];
      balance.getTempTint(tempTint);
      EXPECT_NEAR(tempTint[0], temperature, 0.25) << temperature << " K, tint " << tint;
      EXPECT_NEAR(tempTint[1], tint, 0.001) << temperature << " K, tint " << tint;
      EXPECT_EQ(balance.getTemp(), tempTint[0]);
      EXPECT_EQ(balance.getTint(), tempTint[1]);
    }
  }
  const ColorBalance d65 = balanceAt(6504, 0);
  EXPECT_NEAR(d65.getTemp(), 6504.0086, 0.001);
}

TEST(ColorBalance, KnownWhites) {
  // Figures computed separately from Robertson's table: xy of 6504 K on the locus to 1e-8, and
  // the temperature and tint of the D50 and D65 chromaticities to their two printed decimals.
  const dng_xy_coord xy = dng_temperature(6504, 0).Get_xy_coord();
  EXPECT_NEAR(xy.x, 0.31346565, 1e-8);
  EXPECT_NEAR(xy.y, 0.32347556, 1e-8);

  const ColorBalance d50{halidor::ILLUMINANT_D50_XY[0], halidor::ILLUMINANT_D50_XY[1]};
  EXPECT_NEAR(d50.getTemp(), 5001.86, 0.005);
  EXPECT_NEAR(d50.getTint(), 9.60, 0.005);
  const ColorBalance d65{halidor::ILLUMINANT_D65_XY[0], halidor::ILLUMINANT_D65_XY[1]};
  EXPECT_NEAR(d65.getTemp(), 6502.39, 0.005);
  EXPECT_NEAR(d65.getTint(), 9.79, 0.005);
}

TEST(ColorBalance, TablePointsLieOnTheLocus) {
  // The black-body point of each line (the first excepted, see the clamp test) has tint 0 and the
  // line's temperature.
  for (int i = 1; i < 31; ++i) {
    dng_temperature temperature;
    temperature.Set_xy_coord(xyFromUv(kTempTable[i].u, kTempTable[i].v));
    EXPECT_NEAR(temperature.Temperature(), 1e6 / kTempTable[i].mired, 1e-6 * 1e6 / kTempTable[i].mired) << i;
    EXPECT_NEAR(temperature.Tint(), 0.0, 1e-9) << i;
  }
}

TEST(ColorBalance, TableAgreesWithPublishedLocusApproximation) {
  // Krystek's (1985) rational approximation of the Planckian locus in CIE 1960 uv, accurate to
  // about 1e-4 from 1000 K to 15000 K: a check of the table's transcription (rows >= 70 mired).
  auto locus = [](double T, double& u, double& v) {
    u = (0.860117757 + 1.54118254e-4 * T + 1.28641212e-7 * T * T) / (1 + 8.42420235e-4 * T + 7.08145163e-7 * T * T);
    v = (0.317398726 + 4.22806245e-5 * T + 4.20481691e-8 * T * T) / (1 - 2.89741816e-5 * T + 1.61456053e-7 * T * T);
  };
  EXPECT_EQ(kTempTable[0].mired, 0);
  EXPECT_EQ(kTempTable[30].mired, 600);
  for (int i = 1; i < 31; ++i) {
    const double step = i <= 10 ? 10 : 25;
    EXPECT_EQ(kTempTable[i].mired - kTempTable[i - 1].mired, step) << i;
    EXPECT_LT(kTempTable[i].t, kTempTable[i - 1].t) << i;  // slopes steepen monotonically
    if (kTempTable[i].mired < 70) continue;
    double u, v;
    locus(1e6 / kTempTable[i].mired, u, v);
    EXPECT_NEAR(kTempTable[i].u, u, 1.5e-4) << kTempTable[i].mired << " mired";
    EXPECT_NEAR(kTempTable[i].v, v, 1.5e-4) << kTempTable[i].mired << " mired";
  }
}

TEST(ColorBalance, TemperatureIsClampedToTheTable) {
  const dng_isotemperature_line& first = kTempTable[0];
  const dng_isotemperature_line& second = kTempTable[1];
  const dng_isotemperature_line& beforeLast = kTempTable[29];
  const dng_isotemperature_line& last = kTempTable[30];
  struct Case {
    const char* name;
    double u, v, expected;
  };
  const Case cases[] = {
      {"beyond 600 mired", 2 * last.u - beforeLast.u, 2 * last.v - beforeLast.v, 1e6 / 600},
      {"between 0 and 10 mired", (first.u + second.u) / 2, (first.v + second.v) / 2, 100000},
      {"beyond 0 mired", 2 * first.u - second.u, 2 * first.v - second.v, 100000},
  };
  for (const Case& c : cases) {
    const dng_xy_coord xy = xyFromUv(c.u, c.v);
    const ColorBalance balance{xy.x, xy.y};
    EXPECT_NEAR(balance.getTemp(), c.expected, 1e-9) << c.name;
  }

  // Below 1e6/600 K the last segment is extrapolated: 1500 K is 666.67 mired, 2.667 segments
  // past the last line.
  const double r = 1e6 / 1500;
  const double s = (r - 600) / 25;
  const dng_xy_coord expected = xyFromUv(last.u + s * (last.u - beforeLast.u), last.v + s * (last.v - beforeLast.v));
  const ColorBalance balance = balanceAt(1500, 0);
  EXPECT_NEAR(balance.x, expected.x, 1e-12);
  EXPECT_NEAR(balance.y, expected.y, 1e-12);
}

TEST(ColorBalance, XyzWhitePoint) {
  ColorBalance balance;
  EXPECT_EQ(balance.x, 1.0 / 3.0);
  EXPECT_EQ(balance.y, 1.0 / 3.0);
  double xyz[3];
  balance.getXyzWhitePoint(xyz);
  EXPECT_NEAR(xyz[0], 1.0, 1e-15);
  EXPECT_EQ(xyz[1], 1.0);
  EXPECT_NEAR(xyz[2], 1.0, 1e-15);

  balance.setFromXyzWhitePoint(halidor::ILLUMINANT_D65_XYZ);
  EXPECT_NEAR(balance.x, 0.31273, 1e-5);  // published chromaticity of (0.95047, 1, 1.08883)
  EXPECT_NEAR(balance.y, 0.32902, 1e-5);

  const double zeroY[3] = {1, 0, 1};
  balance.setFromXyzWhitePoint(zeroY);
  EXPECT_EQ(balance.x, 0.0);
  EXPECT_EQ(balance.y, 0.0);
  balance.getXyzWhitePoint(xyz);
  EXPECT_EQ(xyz[0], 0.0);
  EXPECT_EQ(xyz[1], 0.0);
  EXPECT_EQ(xyz[2], 0.0);

  // A fresh temperature is zero.
  const dng_temperature fresh;
  EXPECT_EQ(fresh.Temperature(), 0.0);
  EXPECT_EQ(fresh.Tint(), 0.0);
}
