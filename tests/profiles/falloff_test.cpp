#include "profiles/falloff.h"

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::profiles::Falloff;
using nlohmann::json;

TEST(Falloff, DefaultIsEmptyAndDisabled) {
  const Falloff f;
  EXPECT_EQ(f.className(), "profiles.Falloff");
  EXPECT_TRUE(f.isEmpty());
  EXPECT_FALSE(f.enabled);
  EXPECT_EQ(f.version, 0);
}

TEST(Falloff, JSONRoundTrip) {
  Falloff f;
  f.id = "flat-1";
  f.brightnessMap = cv::Mat(2, 3, CV_32F);
  for (int i = 0; i < 6; ++i) f.brightnessMap.at<float>(i / 3, i % 3) = 0.5f + 0.1f * i;
  f.enabled = true;
  const json props = f.getProfileProperties();
  EXPECT_EQ(props.size(), 2u);
  EXPECT_TRUE(props["enabled"].is_boolean());
  Falloff g;
  std::string out = halidor::test::captureStdout([&] { EXPECT_TRUE(g.setStateFromJSON(f.toJSON())); });
  EXPECT_EQ(out.rfind("Applying falloff properties in profile{", 0), 0u);
  EXPECT_TRUE(g == f);
  EXPECT_FALSE(g.isEmpty());
  EXPECT_EQ(g.brightnessMap.at<float>(1, 2), f.brightnessMap.at<float>(1, 2));
}

TEST(Falloff, EnabledIsReadOnlyAfterTheMap) {
  Falloff f;
  bool result = true;
  std::string out = halidor::test::captureStdout([&] { result = f.applyProperties(json{{"enabled", true}}); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(f.enabled);
  EXPECT_EQ(out, "Applying falloff properties in profile{\"enabled\":true}\n");
  // The printed text is data: format directives and invalid UTF-8 are written, never interpreted.
  out = halidor::test::captureStdout([&] { result = f.applyProperties(json{{"name", "%s%n\xff"}}); });
  EXPECT_FALSE(result);
  EXPECT_NE(out.find("%s%n"), std::string::npos);
}
