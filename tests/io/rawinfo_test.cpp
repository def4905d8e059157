// The pure functions both sides of raw decoding share: LibRaw's result codes by name, the
// orientation of a flip code, the multiplier helpers and the FixVignetteRadial gain.
#include "io/rawdecode/rawinfo.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "support/capture.h"

using namespace halidor;
using namespace halidor::test;

TEST(RawLoaderFunctions, LibRawResultCodesPrintTheirNames) {
  struct Row {
    int code;
    const char* printed;
    // Expected return value: true for code 0 and for the two thumbnail codes, -5 and -6, which
    // print a warning instead of an error.
    bool result;
  };
  // A positive code prints as a system error with its number. A negative code without a name, such
  // as -7, also prints its number and fails.
  const Row rows[] = {
      {0, "", true},
      {2, "LibRaw system error: 2\n", false},
      {-1, "LibRaw error: LIBRAW_UNSPECIFIED_ERROR\n", false},
      {-2, "LibRaw error: LIBRAW_FILE_UNSUPPORTED\n", false},
      {-3, "LibRaw error: LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE\n", false},
      {-4, "LibRaw error: LIBRAW_OUT_OF_ORDER_CALL\n", false},
      {-5, "LibRaw warning: LIBRAW_NO_THUMBNAIL\n", true},
      {-6, "LibRaw warning: LIBRAW_UNSUPPORTED_THUMBNAIL\n", true},
      {-7, "LibRaw unknown error: -7\n", false},
      {-100007, "LibRaw error: LIBRAW_UNSUFFICIENT_MEMORY\n", false},
      {-100008, "LibRaw error: LIBRAW_DATA_ERROR\n", false},
      {-100009, "LibRaw error: LIBRAW_IO_ERROR\n", false},
      {-100010, "LibRaw error: LIBRAW_CANCELLED_BY_CALLBACK\n", false},
      {-100011, "LibRaw error: LIBRAW_BAD_CROP\n", false},
      {-100012, "LibRaw error: LIBRAW_TOO_BIG\n", false},
  };
  for (const Row& r : rows) {
    // Starts as the opposite of the expected value, so the check below fails if the lambda never
    // assigns it.
    bool result = !r.result;
    EXPECT_EQ(captureStdout([&] { result = checkLibRawReturnValue(r.code); }), r.printed) << r.code;
    EXPECT_EQ(result, r.result) << r.code;
  }
}

TEST(RawLoaderFunctions, FlipCodesMapBackToEXIFOrientations) {
  // Indexed by flip code, whose bits are 1 for a horizontal mirror, 2 for a vertical one and 4 for
  // a transpose. Flip 3 sets both mirrors, a half turn, which is EXIF 3.
  const int expected[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  for (int flip = 0; flip < 8; ++flip) EXPECT_EQ(exifOrientationFromLibRawFlip(flip), expected[flip]) << flip;
  // Codes just outside 0 to 7 give 1, the same as flip 0.
  EXPECT_EQ(exifOrientationFromLibRawFlip(-1), 1);
  EXPECT_EQ(exifOrientationFromLibRawFlip(8), 1);
}

TEST(RawLoaderFunctions, NormalizeMulsAndByteReversal) {
  // The largest entry, 4.0, becomes 1: 2 / 4 = 0.5 and 1 / 4 = 0.25, exact in binary, so plain
  // equality holds.
  double m[3] = {2.0, 4.0, 1.0};
  normalizeMuls(m);
  EXPECT_EQ(m[0], 0.5);
  EXPECT_EQ(m[1], 1.0);
  EXPECT_EQ(m[2], 0.25);
  // 1.0 is 3FF0000000000000; with its bytes reversed, 000000000000F03F.
  const double reversed = lEndian(1.0);
  uint64_t bits;
  // Copies the bits, since reading a double through an integer pointer would break the aliasing
  // rules.
  std::memcpy(&bits, &reversed, sizeof bits);
  EXPECT_EQ(bits, 0x000000000000F03Full);
  EXPECT_EQ(lEndian(reversed), 1.0);
}

