#include "storage/identifiers.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

using halidor::storage::bufferXXHash3;
using halidor::storage::fileXXHash3;
using halidor::storage::xxHashToString;

// XXH3-128 of zero bytes: canonical 99 aa 06 d3 01 47 98 d8 60 01 c3 24 46 8d 49 7f, with the
// leading zeros of 06, 01 and 01 dropped.
const char* const kEmptyHashText = "99aa6d314798d8601c324468d497f";

TEST(Identifiers, UuidIsTwoLowerHexDigitsPerRandomByte) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = halidor::uuid(16);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(halidor::uuid(0), "");

  // Bytes below 16 keep their leading zero: among 400 single bytes some start with '0'
  // (all missing it has a chance of (15/16)^400, about 6e-12).
  bool sawLeadingZero = false;
  for (int i = 0; i < 400; ++i) {
    const std::string byte = halidor::uuid(1);
    ASSERT_EQ(byte.size(), 2u);
    sawLeadingZero |= byte[0] == '0';
  }
  EXPECT_TRUE(sawLeadingZero);
}

TEST(Identifiers, RandomCharCoversTheByteRange) {
  int low = 255, high = 0;
  for (int i = 0; i < 2000; ++i) {
    const int v = halidor::_random_char();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 255);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_LT(low, 16);
  EXPECT_GT(high, 239);
}

TEST(Identifiers, HashTextWritesCanonicalBytesWithoutPadding) {
  XXH128_hash_t hash;
  hash.high64 = 0x0102030405060708ull;
  hash.low64 = 0x00ff00ab0c0d0e0full;
  // High half first, most significant byte first; 0x00 gives "0", 0x0c gives "c".
  EXPECT_EQ(xxHashToString(hash), "123456780ff0abcdef");
  EXPECT_EQ(bufferXXHash3("", 0), kEmptyHashText);
  EXPECT_EQ(bufferXXHash3(nullptr, 0), kEmptyHashText);
}

TEST(Identifiers, FileHashStreamsTheSameBytesAsTheBufferHash) {
  halidor::test::TempDir dir("hash");
  EXPECT_EQ(fileXXHash3(dir.write("empty", std::string())), kEmptyHashText);
  // Sizes around the 8192-byte chunk: exactly one chunk, one byte more, several chunks.
  for (size_t size : {size_t(8191), size_t(8192), size_t(8193), size_t(3 * 8192 + 17)}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 131 + 7) ^ (i >> 8));
    const std::string path = dir.write("f" + std::to_string(size), bytes);
    EXPECT_EQ(fileXXHash3(path), bufferXXHash3(bytes.data(), bytes.size())) << size;
    EXPECT_EQ(fileXXHash3(path), xxHashToString(XXH3_128bits_withSeed(bytes.data(), bytes.size(), 0))) << size;
  }
  EXPECT_EQ(fileXXHash3(dir / "missing"), "");
}

}  // namespace
