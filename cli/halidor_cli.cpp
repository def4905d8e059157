// halidor-cli: runs the engine's main job from the command line. For now it prints a few
// colour conversions and temperatures computed by the core library.
#include <cstdio>

#include "core/color.h"
#include "core/colorbalance.h"

using namespace halidor;

int main(int argc, char** argv) {
  printf("halidor\n");

  // sRGB red, adapted from D65 to D50 (Bradford), in L*a*b* (D50).
  double d65ToD50[3][3];
  getBradfordAdaptationMatrix(ILLUMINANT_D65_XYZ, ILLUMINANT_D50_XYZ, d65ToD50);
  const double red[3] = {1.0, 0.0, 0.0};
  double xyz[3], lab[3];
  sRGBToXYZ(red, xyz);
  multiplyMatrix9x3(d65ToD50, xyz, xyz);
  xyzToLabD50(xyz, lab);
  printf("sRGB red in Lab (D50): %.4f %.4f %.4f\n", lab[0], lab[1], lab[2]);

  printf("Bradford D65 to D50:\n");
  print3x3fMatrix(d65ToD50);

  const ColorBalance d65{ILLUMINANT_D65_XY[0], ILLUMINANT_D65_XY[1]};
  const ColorBalance d50{ILLUMINANT_D50_XY[0], ILLUMINANT_D50_XY[1]};
  printf("D65 xy: %.4f K, tint %.4f\n", d65.getTemp(), d65.getTint());
  printf("D50 xy: %.4f K, tint %.4f\n", d50.getTemp(), d50.getTint());

  ColorBalance balance;
  const double tempTint[2] = {6504.0, 0.0};
  balance.setFromTempTint(tempTint);
  printf("6504 K, tint 0: xy %.8f %.8f, back to %.4f K\n", balance.x, balance.y, balance.getTemp());
  return 0;
}
