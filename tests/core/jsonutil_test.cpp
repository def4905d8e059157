#include "core/jsonutil.h"

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::safeCopyJSONValue;
using nlohmann::json;

TEST(SafeCopyJSONValue, MissingKeyIsSilentAndLeavesTarget) {
  int value = 7;
  std::string out = halidor::test::captureStdout([&] { EXPECT_FALSE(safeCopyJSONValue(json::object(), "k", value)); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(value, 7);
}

TEST(SafeCopyJSONValue, WrongTypeWarnsAndLeavesTarget) {
  int value = 7;
  std::string out = halidor::test::captureStdout([&] { EXPECT_FALSE(safeCopyJSONValue(json{{"k", nullptr}}, "k", value)); });
  EXPECT_EQ(out, "WARNING, failed to load field k: [json.exception.type_error.302] type must be number, but is null\n");
  EXPECT_EQ(value, 7);

  bool flag = false;
  out = halidor::test::captureStdout([&] { EXPECT_FALSE(safeCopyJSONValue(json{{"k", 1}}, "k", flag)); });
  EXPECT_NE(out.find("WARNING, failed to load field k: "), std::string::npos);
  EXPECT_FALSE(flag);
}

TEST(SafeCopyJSONValue, NumericConversions) {
  int value = 0;
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", true}}, "k", value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", -2.7}}, "k", value));
  EXPECT_EQ(value, -2);
}
