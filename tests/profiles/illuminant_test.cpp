#include "profiles/illuminant.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::Curve;
using halidor::profiles::Illuminant;
using nlohmann::json;

namespace {
Curve _ramp(double peak) {
  Curve c;
  for (size_t i = 0; i < Curve::sampleCount; ++i) c[i] = peak * static_cast<double>(i) / 43.0;
  return c;
}
}  // namespace

TEST(Illuminant, ConstructorNormalisesToPeakOne) {
  const Illuminant ill("id", "Name", "N", "", _ramp(0.5));
  EXPECT_EQ(ill.className(), "profiles.Illuminant");
  EXPECT_EQ(ill.spectralDistribution.max(), 1.0);
  EXPECT_EQ(ill.spectralDistribution, _ramp(0.5) * 2.0);
  EXPECT_EQ(ill.version, 0);
}

TEST(Illuminant, ConstructorRefusesEmptyOrNegative) {
  Curve nan(std::numeric_limits<double>::quiet_NaN());
  for (const Curve& bad : {Curve(0.0), Curve(-0.25), nan}) {
    try {
      Illuminant("id", "n", "s", "d", bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "Invalid spectral distribution: empty or negative!");
    }
  }
}

TEST(Illuminant, Emptiness) {
  EXPECT_TRUE(Illuminant().isEmpty());
  Curve tiny;
  tiny[7] = 0.001;
  EXPECT_FALSE(Illuminant("", "", "", "", tiny).isEmpty());
  Illuminant loaded;
  loaded.spectralDistribution[3] = -1.0;  // only via JSON; min is not 0
  EXPECT_FALSE(loaded.isEmpty());
}

TEST(Illuminant, JSONIsNotNormalisedAgainAndRoundTrips) {
  Illuminant p("id", "Name", "N", "text\n", _ramp(3.0));
  p.spectralDistribution[10] = 2.0;  // peak 2, as a stored file may hold
  Illuminant q;
  EXPECT_TRUE(q.setStateFromJSON(p.toJSON()));
  EXPECT_EQ(q.spectralDistribution.max(), 2.0);
  EXPECT_TRUE(q == p);
  EXPECT_EQ(q.description, "text\n");
}

TEST(Illuminant, GuardedCurveCopy) {
  Illuminant p("id", "Name", "N", "", _ramp(1.0));
  // Missing: false, silent, curve kept.
  std::string out = halidor::test::captureStdout([&] { EXPECT_FALSE(p.applyProperties(json{{"name", "x"}})); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(p.name, "x");
  EXPECT_EQ(p.spectralDistribution, _ramp(1.0));
  // The curve reader never throws: a value without a 44-long "points" array (a number, or an
  // object with two points) is read into a fresh zero curve, which replaces the old one.
  for (const json& bad : {json(3), json{{"points", json::array({1, 2})}}}) {
    p.spectralDistribution = _ramp(1.0);
    out = halidor::test::captureStdout([&] { EXPECT_TRUE(p.applyProperties(json{{"spectralDistribution", bad}})); });
    EXPECT_EQ(out, "Warning: Unable to load curve points array, since it is missing or not the correct size.\n");
    EXPECT_EQ(p.spectralDistribution, Curve(0.0));
    EXPECT_TRUE(p.isEmpty());
  }
}
