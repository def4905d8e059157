/*
 * Checks how BaseProfile joins its own JSON fields with those of a derived kind. TestProfile
 * supplies the kind's half through getProfileProperties and applyProfileProperties, and the tests
 * reach it through the base's getProperties, applyProperties, toJSON and setStateFromJSON. On a
 * key collision the kind's value wins, and a bad base field gives a warning without making the
 * result false.
 */
#include "profiles/baseprofile.h"

#include <gtest/gtest.h>

#include "core/jsonutil.h"
#include "support/capture.h"

using halidor::BaseProfile;
using nlohmann::json;

namespace {

// A minimal kind: one own key, and one that collides with a base key.
class TestProfile : public BaseProfile {
 public:
  using BaseProfile::BaseProfile;
  int amount = 0;
  // When set, the kind also writes the base's name key, so the merge has a collision to settle.
  bool shadowName = false;
  std::string className() const override { return "test.Profile"; }
  json getProfileProperties() const override {
    json j = {{"amount", amount}};
    if (shadowName) j["name"] = "from kind";
    return j;
  }
  // Returns false when amount is missing, which ResultIsTheKindsResult relies on.
  bool applyProfileProperties(const json& properties) override {
    return halidor::safeCopyJSONValue(properties, "amount", amount);
  }
};

}  // namespace

TEST(BaseProfile, PropertiesMergeBaseAndKindKeys) {
  TestProfile p("id-1", "Name", "Short", "Line one\nline two");
  p.amount = 3;
  EXPECT_EQ(p.version, 0);
  const json props = p.getProperties();
  EXPECT_EQ(props, (json{{"amount", 3},
                         {"description", "Line one\nline two"},
                         {"id", "id-1"},
                         {"name", "Name"},
                         {"shortName", "Short"},
                         {"version", 0}}));
  EXPECT_TRUE(props["version"].is_number_integer());
  p.shadowName = true;
  EXPECT_EQ(p.getProperties()["name"], "from kind");
}

TEST(BaseProfile, BadBaseFieldWarnsAndTheRestApplies) {
  TestProfile p("id-1", "Name", "Short", "Desc");
  bool result = false;
  const std::string out = halidor::test::captureStdout([&] {
    result = p.applyProperties(json{{"name", 5}, {"shortName", "New"}, {"version", 2}, {"amount", 7}});
  });
  EXPECT_TRUE(result);
  // Anchored at position 0; the text after the colon is left open.
  EXPECT_EQ(out.rfind("WARNING, failed to load field name: ", 0), 0u);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(p.name, "Name");
  EXPECT_EQ(p.shortName, "New");
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.amount, 7);
}

TEST(BaseProfile, ResultIsTheKindsResult) {
  TestProfile p;
  EXPECT_FALSE(p.applyProperties(json{{"id", "x"}}));  // kind key missing
  EXPECT_EQ(p.id, "x");
  // The numeric id cannot be read, but amount can, so the result is still true.
  EXPECT_TRUE(p.applyProperties(json{{"id", 5}, {"amount", 1}}));
}

TEST(BaseProfile, EnvelopeRoundTrip) {
  TestProfile p("a", "b", "c", "d");
  p.amount = 9;
  TestProfile q;
  EXPECT_TRUE(q.setStateFromJSON(p.toJSON()));
  EXPECT_TRUE(q == p);
  q.description = "other";
  EXPECT_TRUE(q != p);
}
