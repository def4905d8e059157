/*
 * Checks how a sensor scales its curves on construction and carries them through JSON. The
 * constructor normalises, while loading takes the stored curves as they are. Output is captured
 * where a warning is expected or must not appear.
 */
#include "profiles/sensor.h"

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::Curve;
using halidor::profiles::Sensor;
using nlohmann::json;

TEST(Sensor, ConstructorDividesByTheLargestChannelSum) {
  // Sums 2, 4 and 1.
  const Sensor s("id", "Name", "N", "", {Curve(2.0 / 44), Curve(4.0 / 44), Curve(1.0 / 44)});
  EXPECT_EQ(s.className(), "profiles.Sensor");
  ASSERT_EQ(s.spectralSensitivities.size(), 3u);
  const double expected[3] = {0.5, 1.0, 0.25};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(s.spectralSensitivities[c].sum(), expected[c], 1e-14);
}

// The curves sum to 0, -44 and 0, so there is no divisor above 0. The percent sign in the
// identifier has to reach the output unchanged.
TEST(Sensor, NoPositiveSumIsLeftUnnormalisedWithAWarning) {
  const std::vector<Curve> curves = {Curve(0.0), Curve(-1.0), Curve(0.0)};
  Sensor s;
  const std::string out = halidor::test::captureStdout([&] { s = Sensor("odd-%s-id", "n", "s", "d", curves); });
  EXPECT_EQ(s.spectralSensitivities, curves);  // no inf or NaN from a zero divisor
  EXPECT_EQ(out, "Warning: Sensor sensitivities have no positive channel sum; left unnormalised: odd-%s-id\n");
}

TEST(Sensor, EmptySensorRoundTrips) {
  std::string out = halidor::test::captureStdout([] {
    const Sensor empty("id", "n", "s", "d", {});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.getProfileProperties(), (json{{"spectralSensitivities", json::array()}}));
    // Starts with a curve, so that isEmpty() below shows that loading an empty array clears the
    // old ones.
    Sensor back("x", "", "", "", {Curve(1.0)});
    EXPECT_TRUE(back.setStateFromJSON(empty.toJSON()));
    EXPECT_TRUE(back.isEmpty());
    EXPECT_TRUE(back == empty);
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Sensor().isEmpty());
}

TEST(Sensor, JSONRoundTripWithoutRenormalising) {
  Sensor p("id", "Name", "N", "", {Curve(1.0), Curve(2.0), Curve(0.5)});
  // Set after construction, which has already divided by 88, the sum of the second curve; scaling
  // again on load would change the 9.
  p.spectralSensitivities[1][5] = 9.0;  // as a stored file may hold
  Sensor q;
  EXPECT_TRUE(q.setStateFromJSON(p.toJSON()));
  EXPECT_TRUE(q == p);
  EXPECT_EQ(q.spectralSensitivities[1][5], 9.0);
  const json props = p.toJSON()["properties"];
  EXPECT_EQ(props["spectralSensitivities"].size(), 3u);
}

TEST(Sensor, GuardedCopyOfTheCurves) {
  Sensor p("id", "Name", "N", "", {Curve(1.0), Curve(2.0), Curve(0.5)});
  const std::vector<Curve> before = p.spectralSensitivities;
  // A number in place of the array is refused and reported, and the old curves stay.
  std::string out = halidor::test::captureStdout([&] { EXPECT_FALSE(p.applyProperties(json{{"spectralSensitivities", 3}})); });
  EXPECT_EQ(out.rfind("WARNING, failed to load field spectralSensitivities: ", 0), 0u);
  EXPECT_EQ(p.spectralSensitivities, before);
  // An array replaces the vector whole; an element without usable points becomes zeros.
  json one = json::object();
  to_json(one, Curve(0.25));
  halidor::test::captureStdout([&] {
    EXPECT_TRUE(p.applyProperties(json{{"spectralSensitivities", json::array({one, json::object()})}}));
  });
  ASSERT_EQ(p.spectralSensitivities.size(), 2u);
  EXPECT_EQ(p.spectralSensitivities[0], Curve(0.25));
  EXPECT_EQ(p.spectralSensitivities[1], Curve(0.0));
}
