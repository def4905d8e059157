/*
 * Turns what LibRaw reports into forms callers can use directly: bounded strings, a yes or no with
 * a printed line, scaled multipliers and EXIF orientations. The functions are independent and
 * share no state.
 */
#include "io/rawdecode/rawinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "io/messages.h"

namespace halidor {

void terminateRawInfoStrings(RawOpenInfo& info) {
  for (char* text : {info.make, info.model, info.normalizedMake, info.normalizedModel}) text[kRawNameSize - 1] = '\0';
  info.layout.cdesc[sizeof info.layout.cdesc - 1] = '\0';
}

bool checkLibRawReturnValue(int code) {
  if (code == 0) return true;  // LIBRAW_SUCCESS
  if (code > 0) {
    std::printf(iomsg::kLibRawSystemError, code);
    return false;
  }
  for (const iomsg::LibRawCodeText& known : iomsg::kLibRawCodes) {
    if (known.code == code) {
      std::puts(known.text);
      return known.ok;
    }
  }
  std::printf(iomsg::kLibRawUnknownError, code);
  return false;
}

void normalizeMuls(double* m) {
  const double largest = std::max({m[0], m[1], m[2]});
  // The negated test also catches a NaN in m[0]; zero or negative maxima leave m unchanged. {2, 1,
  // 1.5} becomes {1, 0.5, 0.75}.
  if (!(largest > 0)) return;
  for (int c = 0; c < 3; ++c) m[c] /= largest;
}

double lEndian(double v) {
  unsigned char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  std::reverse(bytes, bytes + sizeof v);
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

int exifOrientationFromLibRawFlip(int flip) {
  // The inverse of LibRaw's map from EXIF orientation to flip code (bit 0 mirrors left-right,
  // bit 1 top-bottom, bit 2 transposes).
  static constexpr int kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  // Flip 5 (binary 101) transposes and mirrors left-right, giving orientation 8.
  return flip >= 0 && flip < 8 ? kOrientation[flip] : 1;
}

}  // namespace halidor
