#include "profiles/tricolordyemedium.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::Curve;
using halidor::profiles::densityCurveFromIncompleteCurve;
using halidor::profiles::TriColorDyeMedium;
using nlohmann::json;

TEST(TriColorDyeMedium, DefaultDyes) {
  const TriColorDyeMedium m;
  EXPECT_EQ(m.className(), "profiles.TriColorDyeMedium");
  EXPECT_FALSE(m.isEmpty());
  EXPECT_EQ(m.id, "");
  // Cyan: Gaussian at 692 nm (sigma 70) peaks on the grid at 690 nm, 1 plus a small tail.
  EXPECT_EQ(m.channelMidDensities[0].peak(), 690);
  EXPECT_NEAR(m.channelMidDensities[0].max(), 1.0, 1e-3);
  // Magenta x 0.8: the band at 545 nm is equally high at 540 and 550 nm, which carry its peak
  // of 1; the tail of the 350 nm band adds 0.2 exp(-11.25) there, below 1e-5.
  EXPECT_NEAR(m.channelMidDensities[1][18], 0.8, 1e-5);
  EXPECT_NEAR(m.channelMidDensities[1][19], 0.8, 1e-5);
  EXPECT_NEAR(m.channelMidDensities[1][17], 0.8 * std::exp(-(15.0 * 15.0 - 5.0 * 5.0) / 1800.0), 1e-5);
  EXPECT_EQ(m.channelMidDensities[2].peak(), 450);
  EXPECT_DOUBLE_EQ(m.channelMidDensities[2].max(), 1.0);
  // Base: 0.1 plus the weighted bands; well above 0.1 where the yellow and magenta dyes sit.
  EXPECT_GT(m.baseDensity.min(), 0.1);
  EXPECT_GT(m.baseDensity[9], 0.6);
}

TEST(TriColorDyeMedium, JSONRoundTrip) {
  const TriColorDyeMedium m;
  const json props = m.getProfileProperties();
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(props["channelMidDensities"].size(), 3u);
  TriColorDyeMedium q;
  EXPECT_TRUE(q.setStateFromJSON(m.toJSON()));
  EXPECT_TRUE(q == m);
  // A changed medium reads back too; a malformed key never fails the call.
  TriColorDyeMedium changed;
  changed.baseDensity = Curve(0.3);
  EXPECT_TRUE(q.setStateFromJSON(changed.toJSON()));
  EXPECT_EQ(q.baseDensity, Curve(0.3));
  halidor::test::captureStdout([&] { EXPECT_TRUE(q.applyProperties(json{{"channelMidDensities", 4}})); });
  EXPECT_EQ(q.channelMidDensities, changed.channelMidDensities);
}

TEST(DensityCurveFromIncompleteCurve, PlacesAndHoldsTheEnds) {
  const Curve c = densityCurveFromIncompleteCurve(400, {1, 2, 3});
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(c[i], 1.0) << i;  // 360-400 nm
  EXPECT_EQ(c[5], 2.0);                                     // 410 nm
  for (int i = 6; i < 44; ++i) EXPECT_EQ(c[i], 3.0) << i;   // 420-790 nm
  // Starting below 360 nm drops the leading values (offset -2 samples).
  const Curve early = densityCurveFromIncompleteCurve(340, {1, 2, 3, 4});
  EXPECT_EQ(early[0], 3.0);
  EXPECT_EQ(early[1], 4.0);
  EXPECT_EQ(early[43], 4.0);
  // A start between grid points truncates toward zero: 415 nm starts at 410 nm.
  EXPECT_EQ(densityCurveFromIncompleteCurve(415, {7, 8})[5], 7.0);
  EXPECT_THROW(densityCurveFromIncompleteCurve(400, {}), std::invalid_argument);
}
