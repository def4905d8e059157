#include "profiles/luminancechroma.h"

namespace halidor {

// The chroma coordinates are the red and blue differences from L, halved and centred on 0.5.

void rgbToLuminanceChroma(const double* rgb, double* out) {
  const double L = (rgb[0] + rgb[1] + rgb[2]) / 3.0;
  out[0] = L;
  out[1] = (rgb[0] + 1.0 - L) * 0.5;
  out[2] = (rgb[2] + 1.0 - L) * 0.5;
}

void luminanceChromaToRGB(const double* in, double* out) {
  const double L = in[0];
  const double r = L + (2.0 * in[1] - 1.0);
  const double b = L + (2.0 * in[2] - 1.0);
  out[0] = r;
  out[1] = 3.0 * L - r - b;
  out[2] = b;
}

}  // namespace halidor
