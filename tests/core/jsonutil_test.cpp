/*
 * Checks how JSON, as text, CBOR or in-memory values, is turned into numbers, time points and
 * OpenCV types, and how those are written back. Most reads go through safeCopyJSONValue, which
 * returns false and leaves the target alone when the key is absent or the conversion throws,
 * printing a warning in the second case. Printed output is captured and mostly compared word for
 * word, so changing a message breaks tests. Targets of refused reads start with a recognizable
 * value, so a partial write would show. The decoding tests build deeply nested input with small
 * helpers and check that both parsers stop at the same depth.
 */
#include "core/jsonutil.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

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

  // Conversion between booleans and numbers is one-way: the number 1 is refused for a bool, while
  // true is accepted for an int and reads as 1.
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

TEST(SafeCopyJSONValue, FloatOutsideIntegerRangeWarnsAndLeavesTarget) {
  // Converting such a value would be undefined; it is treated as a value of the wrong form.
  for (const json& value : {json(1e300), json(-3e9), json(std::nan(""))}) {
    // The target is an int, so -3e9 lies below its minimum of -2147483648. NaN has no integer
    // value at all and gets the same message.
    int target = 7;
    std::string out = halidor::test::captureStdout([&] { EXPECT_FALSE(safeCopyJSONValue(json{{"k", value}}, "k", target)); });
    EXPECT_EQ(out, "WARNING, failed to load field k: number out of range of the target type\n") << value;
    EXPECT_EQ(target, 7);
  }
  // -1.0 has no unsigned counterpart and is refused, but -0.5 truncates to 0 before it matters and
  // is accepted. The range check therefore has to judge the truncated value, not the sign of the
  // input.
  size_t size = 3;
  EXPECT_FALSE(halidor::test::captureStdout([&] { safeCopyJSONValue(json{{"k", -1.0}}, "k", size); }).empty());
  EXPECT_EQ(size, 3u);
  // Truncation toward zero stays in range at the edges.
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", -0.5}}, "k", size));
  EXPECT_EQ(size, 0u);
  unsigned char byte = 0;
  // 255.9 is above the largest byte value, yet it truncates to 255 and fits. A plain comparison of
  // the input with 255 would wrongly refuse it.
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", 255.9}}, "k", byte));
  EXPECT_EQ(byte, 255);
  int target = 0;
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", -2147483648.0}}, "k", target));
  EXPECT_EQ(target, INT_MIN);
}

// What safeCopyJSONValue prints while it reads {"k": value} into target; `copied` gets its result.
template <typename T>
std::string printedCopy(const json& value, T& target, bool& copied) {
  // The inner braces make a key and value pair, which the library turns into the object {"k":
  // value}. The result goes out through a reference because the return value carries the printed
  // text.
  return halidor::test::captureStdout([&] { copied = safeCopyJSONValue(json{{"k", value}}, "k", target); });
}

TEST(SafeCopyJSONValue, IntegerOutsideTargetRangeWarnsInsteadOfWrapping) {
  const std::string warning = "WARNING, failed to load field k: number out of range of the target type\n";
  bool copied = true;
  // A plain cast to a 32-bit int would turn these into believable numbers: 4294967297 is 2^32 + 1
  // and would become 1, 2147483648 would become INT_MIN, and UINT64_MAX would become -1.
  for (const json& value : {json(4294967297LL), json(2147483648LL), json(-2147483649LL), json(UINT64_MAX)}) {
    int target = 7;
    EXPECT_EQ(printedCopy(value, target, copied), warning) << value;
    EXPECT_FALSE(copied) << value;
    EXPECT_EQ(target, 7) << value;
  }
  size_t size = 3;
  EXPECT_EQ(printedCopy(-1, size, copied), warning);
  EXPECT_FALSE(copied);
  EXPECT_EQ(size, 3u);
  // Reduced modulo 256, 300 would be stored as 44. The 5 must survive instead, until the same
  // variable takes the accepted 255 at the end of the test.
  unsigned char type = 5;
  EXPECT_EQ(printedCopy(300, type, copied), warning);
  EXPECT_FALSE(copied);
  EXPECT_EQ(type, 5);
  // The ends of the range are read.
  int target = 0;
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", INT_MAX}}, "k", target));
  EXPECT_EQ(target, INT_MAX);
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", INT_MIN}}, "k", target));
  EXPECT_EQ(target, INT_MIN);
  EXPECT_TRUE(safeCopyJSONValue(json{{"k", 255}}, "k", type));
  EXPECT_EQ(type, 255);
}

TEST(TimePointJSON, MillisecondsSince1970) {
  using halidor::TimePointMs;
  using std::chrono::milliseconds;
  // 2023-11-14 22:13:20 UTC.
  const TimePointMs time{milliseconds(1700000000000LL)};
  // The time is stored as a bare integer count of milliseconds. As a floating-point number it
  // would be dumped with a decimal point or exponent, and the text comparison would fail.
  const json written = json{{"t", time}};
  EXPECT_EQ(written.dump(), R"({"t":1700000000000})");
  EXPECT_TRUE(written["t"].is_number_integer());

  TimePointMs read{};
  EXPECT_TRUE(safeCopyJSONValue(written, "t", read));
  EXPECT_EQ(read, time);
  // A trip through CBOR must keep the full count, which at 1700000000000 no longer fits in 32
  // bits.
  EXPECT_TRUE(safeCopyJSONValue(json::from_cbor(json::to_cbor(written)), "t", read));
  EXPECT_EQ(read, time);
  EXPECT_TRUE(safeCopyJSONValue(json{{"t", -86400000}}, "t", read));  // the day before 1970
  EXPECT_EQ(read.time_since_epoch().count(), -86400000);
  EXPECT_TRUE(safeCopyJSONValue(json{{"t", 1500.9}}, "t", read));  // a fraction truncates
  EXPECT_EQ(read.time_since_epoch().count(), 1500);

  // The now of the system clock survives at millisecond precision.
  const TimePointMs now = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(safeCopyJSONValue(json{{"t", now}}, "t", read));
  EXPECT_EQ(read, now);

  struct Case {
    json value;
    std::string reason;
  };
  // Time points are stricter than plain integers: true is refused here although an int accepts it.
  // The range message also carries the library's 406 prefix, unlike the one for integers.
  // UINT64_MAX is refused because the millisecond count is signed.
  const Case refused[] = {
      {true, "[json.exception.type_error.302] type must be number, but is boolean"},
      {"1700000000000", "[json.exception.type_error.302] type must be number, but is string"},
      {nullptr, "[json.exception.type_error.302] type must be number, but is null"},
      {1e300, "[json.exception.out_of_range.406] number out of range of the target type"},
      {std::nan(""), "[json.exception.out_of_range.406] number out of range of the target type"},
      {UINT64_MAX, "[json.exception.out_of_range.406] number out of range of the target type"},
  };
  for (const Case& c : refused) {
    TimePointMs kept = time;
    // Starts as true for each case, so the check below passes just when the call really returned
    // false.
    bool copied = true;
    EXPECT_EQ(printedCopy(c.value, kept, copied), "WARNING, failed to load field k: " + c.reason + "\n") << c.value;
    EXPECT_FALSE(copied) << c.value;
    EXPECT_EQ(kept, time) << c.value;
  }
}

// Nested containers of the given depth, as CBOR (0x81: array of one, 0xA1: map of one with
// key "k") and as JSON text.
static std::vector<uint8_t> nestedCBOR(size_t depth, bool maps = false) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < depth; ++i) {
    if (maps) {
      // 0x61 announces a text string of one byte, so each map level costs three bytes: the map
      // header, the string header and the key.
      bytes.insert(bytes.end(), {0xA1, 0x61, 'k'});
    } else {
      bytes.push_back(0x81);
    }
  }
  // The integer 0 is the innermost value. Without it the last container would lack its element and
  // the input would be truncated.
  bytes.push_back(0x00);
  return bytes;
}

// A depth of 2 gives "[[0]]".
static std::string nestedText(size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

TEST(DecodeCBOR, AcceptsNestingUpToTheLimit) {
  // The size is 256 array headers plus one byte for the innermost 0. The temporary vector lives
  // until the end of the statement, so its pointer stays valid throughout the call.
  json decoded = halidor::decodeCBOR(nestedCBOR(256).data(), 257);
  size_t depth = 0;
  // Walks down through the first elements and stops at the innermost number, so the count is the
  // number of arrays actually built.
  for (const json* level = &decoded; level->is_array(); level = &(*level)[0]) ++depth;
  EXPECT_EQ(depth, 256u);
  EXPECT_TRUE(halidor::decodeCBOR(nestedCBOR(256, true).data(), 256 * 3 + 1).is_object());
}

TEST(DecodeCBOR, RefusesDeeperNestingWithoutExhaustingTheStack) {
  // 257 is the first depth past the limit; 100000 is deep enough that unbounded recursion could
  // run out of stack before reporting anything.
  for (size_t depth : {257, 100000}) {
    for (bool maps : {false, true}) {
      std::vector<uint8_t> bytes = nestedCBOR(depth, maps);
      EXPECT_THROW(halidor::decodeCBOR(bytes.data(), bytes.size()), halidor::JSONNestingError) << depth << " " << maps;
    }
  }
  std::vector<uint8_t> bytes = nestedCBOR(300);
  try {
    halidor::decodeCBOR(bytes.data(), bytes.size());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "arrays and objects nested deeper than 256 levels");
  }
}

TEST(DecodeCBOR, RefusesTrailingBytesTagsAndTruncation) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // In order: a second value after a complete one, a tag byte in front of a value, and no input at
  // all. An empty vector may hand over a null pointer together with size 0.
  const Case cases[] = {
      {{0x00, 0x00}, "[json.exception.parse_error.110] parse error at byte 2: syntax error while parsing CBOR value: expected end of input; last byte: 0x00"},
      {{0xC1, 0x00}, "[json.exception.parse_error.112] parse error at byte 1: syntax error while parsing CBOR value: invalid byte: 0xC1"},
      {{}, "[json.exception.parse_error.110] parse error at byte 1: syntax error while parsing CBOR value: unexpected end of input"},
  };
  for (const Case& c : cases) {
    try {
      halidor::decodeCBOR(c.bytes.data(), c.bytes.size());
      ADD_FAILURE() << c.message;
    } catch (const json::parse_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // 0xA2 0x61 'a' 0x01 0x61 'b' 0x82 0x02 0x03: {"a": 1, "b": [2, 3]} (RFC 8949 encoding).
  const uint8_t map[] = {0xA2, 0x61, 'a', 0x01, 0x61, 'b', 0x82, 0x02, 0x03};
  EXPECT_EQ(halidor::decodeCBOR(map, sizeof map), json::parse(R"({"a":1,"b":[2,3]})"));
}

TEST(ParseJSONText, ParsesStrictlyWithTheDepthLimit) {
  EXPECT_EQ(halidor::parseJSONText(R"( {"a": [1, 2.5, "x", null, true]} )"), json({{"a", {1, 2.5, "x", nullptr, true}}}));
  // The compact dump has no whitespace, so the deepest accepted text must come back character for
  // character.
  EXPECT_EQ(halidor::parseJSONText(nestedText(256)).dump(), nestedText(256));
  EXPECT_THROW(halidor::parseJSONText(nestedText(257)), halidor::JSONNestingError);
  // These brackets are never closed, so the text is also malformed. Getting the nesting error
  // shows that the depth is checked while reading, before the end of the input is reached. The
  // unclosed objects below work the same way.
  EXPECT_THROW(halidor::parseJSONText(std::string(100000, '[')), halidor::JSONNestingError);
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"k\":";
  EXPECT_THROW(halidor::parseJSONText(deepObjects), halidor::JSONNestingError);
  EXPECT_THROW(halidor::parseJSONText("[1] x"), json::parse_error);
  EXPECT_THROW(halidor::parseJSONText(""), json::parse_error);
}

// Mat JSON ------------------------------------------------------------------------------

TEST(MatJSON, WritesElementBytesInMemoryOrder) {
  // IEEE-754 single 1.0f is 0x3F800000, stored little-endian.
  struct Case {
    cv::Mat mat;
    const char* expected;
  };
  // Keys come out in alphabetical order because the library keeps objects sorted. Data lists
  // bytes, not elements: the 16-bit 256 is written as 0,1 and 1.0f as 0,0,128,63. The type is
  // OpenCV's own code, depth plus eight times the channels beyond the first, so three 8-bit
  // channels give 16.
  const Case cases[] = {
      {(cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6), R"({"cols":3,"data":[1,2,3,4,5,6],"rows":2,"type":0})"},
      {cv::Mat(1, 1, CV_32FC1, cv::Scalar(1.0)), R"({"cols":1,"data":[0,0,128,63],"rows":1,"type":5})"},
      {(cv::Mat_<uint16_t>(1, 2) << 1, 256), R"({"cols":2,"data":[1,0,0,1],"rows":1,"type":2})"},
      {cv::Mat(1, 1, CV_8UC3, cv::Scalar(7, 8, 9)), R"({"cols":1,"data":[7,8,9],"rows":1,"type":16})"},
      {cv::Mat(), R"({"cols":0,"data":[],"rows":0,"type":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.mat).dump(), c.expected);
  // A submatrix is written as its continuous copy.
  cv::Mat whole = (cv::Mat_<uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
  // The rectangle takes columns 1 and 2 of both rows. The rows of the view are three bytes apart
  // in memory, so copying four bytes in a run would give 2,3,4,5.
  EXPECT_EQ(json(whole(cv::Rect(1, 0, 2, 2))).dump(), R"({"cols":2,"data":[2,3,5,6],"rows":2,"type":0})");
}

TEST(MatJSON, RoundTripGivesSameBytesInOwnStorage) {
  cv::Mat source(3, 4, CV_32FC3);
  cv::randu(source, cv::Scalar::all(-1e6), cv::Scalar::all(1e6));
  cv::Mat read;
  EXPECT_TRUE(safeCopyJSONValue(json{{"m", source}}, "m", read));
  ASSERT_EQ(read.type(), CV_32FC3);
  ASSERT_EQ(read.size(), source.size());
  // Type and size are asserted first, since a smaller result would make this comparison read past
  // its end. It covers 12 elements of 12 bytes each.
  EXPECT_EQ(std::memcmp(read.data, source.data, source.total() * source.elemSize()), 0);
  const float before = read.at<cv::Vec3f>(0, 0)[0];
  // Changing the source afterwards shows that the read matrix does not share its memory. At
  // magnitudes up to 1e6 a float still resolves a step of 1, so the value really changes.
  source.at<cv::Vec3f>(0, 0)[0] = before + 1;
  EXPECT_EQ(read.at<cv::Vec3f>(0, 0)[0], before);
}

TEST(MatJSON, BinaryDataAndBooleansReadAsBytes) {
  // The boolean counts as byte 1, so both forms hold 1, 2, 3, 1. Paired low byte first, they give
  // 0x0201 and 0x0103.
  json asArray = {{"cols", 2}, {"data", {1, 2, 3, true}}, {"rows", 1}, {"type", CV_16UC1}};
  json asBinary = {{"cols", 2}, {"data", json::binary({1, 2, 3, 1})}, {"rows", 1}, {"type", CV_16UC1}};
  for (const json& j : {asArray, asBinary}) {
    cv::Mat m = j.get<cv::Mat>();
    ASSERT_EQ(m.type(), CV_16UC1);
    EXPECT_EQ(m.at<uint16_t>(0, 0), 0x0201);
    EXPECT_EQ(m.at<uint16_t>(0, 1), 0x0103);
  }
}

TEST(MatJSON, RefusesMalformedObjectsWithOneLineAndKeepsTarget) {
  struct Case {
    json j;
    const char* line;
  };
  // The expected line is the object followed by rows, columns and type, with 0 for what is absent.
  // In the second case 1 x 2 elements of two bytes need 4 bytes but 3 are given. Type 62 is eight
  // doubles, or 64 bytes per element.
  const Case cases[] = {
      {json(cv::Mat()), R"({"cols":0,"data":[],"rows":0,"type":0} -> 0 0 0)"},
      {{{"cols", 2}, {"data", {1, 2, 3}}, {"rows", 1}, {"type", 2}}, R"({"cols":2,"data":[1,2,3],"rows":1,"type":2} -> 1 2 2)"},
      {{{"cols", 1}, {"rows", 1}, {"type", 0}}, R"({"cols":1,"rows":1,"type":0} -> 1 1 0)"},
      {{{"cols", 1}, {"data", "AQ=="}, {"rows", 1}}, R"({"cols":1,"data":"AQ==","rows":1} -> 1 1 0)"},
      {json::array({1, 2}), "[1,2] -> 0 0 0"},
      // Beyond int range, and a byte count that wraps around in 64 bits.
      {{{"cols", 1}, {"data", {0}}, {"rows", 2147483648u}}, R"({"cols":1,"data":[0],"rows":2147483648} -> 2147483648 1 0)"},
      {{{"cols", 2147483647}, {"data", {0}}, {"rows", 2147483647}, {"type", 62}},
       R"({"cols":2147483647,"data":[0],"rows":2147483647,"type":62} -> 2147483647 2147483647 62)"},
      {{{"cols", 1}, {"data", {1e300}}, {"rows", 1}}, R"({"cols":1,"data":[1e+300],"rows":1} -> 1 1 0)"},
      // A string that is not UTF-8 is shown with a replacement character.
      {{{"cols", 1}, {"data", json::array()}, {"rows", 1}, {"x", "\xff"}}, "{\"cols\":1,\"data\":[],\"rows\":1,\"x\":\"\xEF\xBF\xBD\"} -> 1 1 0"},
  };
  for (const Case& c : cases) {
    cv::Mat target(1, 1, CV_8UC1, cv::Scalar(42));
    const uchar* storage = target.data;
    // Called directly, without safeCopyJSONValue: from_json reports these malformed objects itself
    // and returns normally. The unchanged data pointer then shows that the target was not even
    // reallocated.
    std::string out = halidor::test::captureStdout([&] { cv::from_json(c.j, target); });
    EXPECT_EQ(out, std::string("Unable to load mat from JSON: ") + c.line + "\n");
    EXPECT_EQ(target.data, storage);
    EXPECT_EQ(target.at<uchar>(0, 0), 42);
  }
}

TEST(MatJSON, NonByteElementIsTheLibraryTypeError) {
  // The shape is right here, one byte for one element, but the element is not a number. That error
  // is thrown rather than printed by from_json, so safeCopyJSONValue turns it into its usual
  // warning.
  json j = {{"cols", 1}, {"data", {"x"}}, {"rows", 1}, {"type", 0}};
  cv::Mat target(1, 1, CV_8UC1, cv::Scalar(42));
  std::string out = halidor::test::captureStdout([&] { EXPECT_FALSE(safeCopyJSONValue(json{{"m", j}}, "m", target)); });
  EXPECT_EQ(out, "WARNING, failed to load field m: [json.exception.type_error.302] type must be number, but is string\n");
  EXPECT_EQ(target.at<uchar>(0, 0), 42);
}

// Small OpenCV values -------------------------------------------------------------------

TEST(SmallValueJSON, WritesNamedFloatingMembers) {
  // The ".0" shows that whole values are still written as floating-point numbers.
  EXPECT_EQ(json(cv::Point2d(2, 3)).dump(), R"({"x":2.0,"y":3.0})");
  EXPECT_EQ(json(cv::Size2d(4, 5)).dump(), R"({"height":5.0,"width":4.0})");
  EXPECT_EQ(json(cv::Rect2d(1, 2, 3, 4)).dump(), R"({"height":4.0,"width":3.0,"x":1.0,"y":2.0})");
  EXPECT_EQ(json(cv::Matx33d(1, 2, 3, 4, 5, 6, 7, 8, 9.5)).dump(), "[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.5]]");
}

TEST(SmallValueJSON, ReadsByNameAndIndex) {
  EXPECT_EQ(json::parse(R"({"x":1,"y":2.5})").get<cv::Point2d>(), cv::Point2d(1, 2.5));
  EXPECT_EQ(json::parse(R"({"height":1,"width":2})").get<cv::Size2d>(), cv::Size2d(2, 1));
  EXPECT_EQ(json::parse(R"({"height":4,"width":3,"x":1,"y":2})").get<cv::Rect2d>(), cv::Rect2d(1, 2, 3, 4));
  // The surplus 10 in the last row is ignored. The checks at (0, 1) and (1, 0) would swap their
  // values if rows and columns were mixed up.
  cv::Matx33d m = json::parse("[[1,2,3],[4,5,6],[7,8,9,10]]").get<cv::Matx33d>();
  EXPECT_EQ(m(0, 1), 2);
  EXPECT_EQ(m(1, 0), 4);
  EXPECT_EQ(m(2, 2), 9);
}

TEST(SmallValueJSON, BadShapesThrowTheLibraryErrorAndKeepTarget) {
  // The last row lacks its third number, so eight values are readable before the failure.
  // Comparing with the identity matrix afterwards shows that none of them reached the target.
  cv::Matx33d m = cv::Matx33d::eye();
  std::string out = halidor::test::captureStdout(
      [&] { EXPECT_FALSE(safeCopyJSONValue(json{{"m", json::parse("[[1,2,3],[4,5,6],[7,8]]")}}, "m", m)); });
  EXPECT_EQ(out, "WARNING, failed to load field m: [json.exception.out_of_range.401] array index 2 is out of range\n");
  EXPECT_EQ(m, cv::Matx33d::eye());
  EXPECT_THROW(json::parse("[[1,2,3],[4,5,6]]").get<cv::Matx33d>(), json::out_of_range);
  // An object cannot be indexed by position, which is a type error, whereas a missing row or
  // element is a range error.
  EXPECT_THROW(json::parse(R"({"a":1})").get<cv::Matx33d>(), json::type_error);

  // A missing member, a boolean, an array in place of an object and a numeric string are all
  // refused. The boolean differs from plain integer reads, where true is accepted.
  for (const char* text : {R"({"x":1})", R"({"x":1,"y":true})", R"([1,2])", R"({"x":1,"y":"2"})"}) {
    cv::Point2d p(8, 9);
    EXPECT_FALSE(halidor::test::captureStdout([&] { safeCopyJSONValue(json{{"p", json::parse(text)}}, "p", p); }).empty()) << text;
    EXPECT_EQ(p, cv::Point2d(8, 9)) << text;
  }
  cv::Rect2d r(1, 1, 1, 1);
  // Three of the four members are valid and differ from the target, so assigning them one by one
  // while reading would leave a mixed rectangle behind.
  EXPECT_THROW(cv::from_json(json::parse(R"({"x":5,"y":5,"width":5})"), r), json::out_of_range);
  EXPECT_EQ(r, cv::Rect2d(1, 1, 1, 1));
}
