/*
 * Checks the conversion from RGB to one luminance and two chroma values against worked numbers,
 * then checks that converting back restores the input, including components below 0 and above 1.
 */
#include "profiles/luminancechroma.h"

#include <gtest/gtest.h>

TEST(LuminanceChroma, RoundTrip) {
  const double rgb[3] = {0.3, 0.6, 0.9};
  double lc[3], back[3];
  halidor::rgbToLuminanceChroma(rgb, lc);
  // L = 0.6, (0.3 + 1 - 0.6) / 2, (0.9 + 1 - 0.6) / 2.
  EXPECT_NEAR(lc[0], 0.6, 1e-15);
  EXPECT_NEAR(lc[1], 0.35, 1e-15);
  EXPECT_NEAR(lc[2], 0.65, 1e-15);
  const double cases[][3] = {{0.3, 0.6, 0.9}, {0, 0, 0}, {1, 1, 1}, {-2, 5, 0.125}};
  for (const auto& x : cases) {
    halidor::rgbToLuminanceChroma(x, lc);
    halidor::luminanceChromaToRGB(lc, back);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], x[c], 1e-14);  // a few roundings of values near 1
  }
}
