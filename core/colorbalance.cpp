#include "core/colorbalance.h"

#include <cmath>

// Robertson, A. R. (1968), "Computation of correlated color temperature and distribution
// temperature", J. Opt. Soc. Am. 58, 1528-1535: the published isotemperature lines (as tabulated
// in Wyszecki & Stiles, Color Science, Table 1(3.11), with u at 325 mired read as 0.24792).
// Columns: mired, u, v, t.
const dng_isotemperature_line kTempTable[31] = {
    {0, 0.18006, 0.26352, -0.24341},
    {10, 0.18066, 0.26589, -0.25479},
    {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},
    {40, 0.18293, 0.27407, -0.30470},
    {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},
    {70, 0.18611, 0.28342, -0.37915},
    {80, 0.18740, 0.28668, -0.40955},
    {90, 0.18880, 0.28997, -0.44278},
    {100, 0.19032, 0.29326, -0.47888},
    {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471},
    {175, 0.20525, 0.31647, -0.84901},
    {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},
    {250, 0.22511, 0.33439, -1.4512},
    {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},
    {325, 0.24792, 0.34655, -2.4681},
    {350, 0.25591, 0.34951, -2.9641},
    {375, 0.26400, 0.35200, -3.5814},
    {400, 0.27218, 0.35407, -4.3633},
    {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},
    {475, 0.29685, 0.35823, -8.5955},
    {500, 0.30505, 0.35907, -11.324},
    {525, 0.31320, 0.35968, -15.628},
    {550, 0.32129, 0.36011, -23.325},
    {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};

namespace {
// A tint of 1 is 1/3000 in uv; the sign makes tints opposite to the line direction positive.
constexpr double kTintScale = -3000.0;
constexpr int kLastLine = 30;
}  // namespace

void dng_temperature::Set_xy_coord(const dng_xy_coord& xy) {
  // CIE 1960 UCS.
  const double denominator = 1.5 - xy.x + 6.0 * xy.y;
  const double u = 2.0 * xy.x / denominator;
  const double v = 3.0 * xy.y / denominator;

  double last_dt = 0.0, last_du = 0.0, last_dv = 0.0;
  for (int i = 1; i <= kLastLine; ++i) {
    const dng_isotemperature_line& line = kTempTable[i];
    const dng_isotemperature_line& previous = kTempTable[i - 1];
    // Unit direction of line i, and the signed distance of (u, v) from it.
    const double length = std::sqrt(1.0 + line.t * line.t);
    double du = 1.0 / length;
    double dv = line.t / length;
    double dt = -(u - line.u) * dv + (v - line.v) * du;

    if (dt <= 0.0 || i == kLastLine) {
      // Past the last line the white is not extrapolated: it is put on that line.
      if (dt > 0.0) dt = 0.0;
      dt = -dt;
      // Weight of line i-1; 0 at the first line (last_dt > 0 whenever i > 1).
      const double f = i == 1 ? 0.0 : dt / (last_dt + dt);

      temperature_ = 1.0e6 / (previous.mired * f + line.mired * (1.0 - f));

      const double uu = u - (previous.u * f + line.u * (1.0 - f));
      const double vv = v - (previous.v * f + line.v * (1.0 - f));
      du = du * (1.0 - f) + last_du * f;
      dv = dv * (1.0 - f) + last_dv * f;
      const double len = std::sqrt(du * du + dv * dv);
      du /= len;
      dv /= len;
      tint_ = (uu * du + vv * dv) * kTintScale;
      return;
    }
    last_dt = dt;
    last_du = du;
    last_dv = dv;
  }
}

dng_xy_coord dng_temperature::Get_xy_coord() const {
  const double r = 1.0e6 / temperature_;
  const double offset = tint_ * (1.0 / kTintScale);

  // First segment [i, i+1] whose upper end lies above r; the last one otherwise (extrapolated).
  int i = 0;
  while (i < kLastLine - 1 && !(r < kTempTable[i + 1].mired)) ++i;
  const dng_isotemperature_line& a = kTempTable[i];
  const dng_isotemperature_line& b = kTempTable[i + 1];

  const double f = (b.mired - r) / (b.mired - a.mired);
  double u = a.u * f + b.u * (1.0 - f);
  double v = a.v * f + b.v * (1.0 - f);

  const double lengthA = std::sqrt(1.0 + a.t * a.t);
  const double lengthB = std::sqrt(1.0 + b.t * b.t);
  double du = (1.0 / lengthA) * f + (1.0 / lengthB) * (1.0 - f);
  double dv = (a.t / lengthA) * f + (b.t / lengthB) * (1.0 - f);
  const double len = std::sqrt(du * du + dv * dv);
  du /= len;
  dv /= len;
  u += du * offset;
  v += dv * offset;

  const double denominator = u - 4.0 * v + 2.0;
  return dng_xy_coord(1.5 * u / denominator, v / denominator);
}

namespace halidor {

void ColorBalance::getTempTint(double* out) const {
  dng_temperature temperature;
  temperature.Set_xy_coord(dng_xy_coord(x, y));
  out[0] = temperature.Temperature();
  out[1] = temperature.Tint();
}

void ColorBalance::setFromTempTint(const double* tempTint) {
  const dng_xy_coord xy = dng_temperature(tempTint[0], tempTint[1]).Get_xy_coord();
  x = xy.x;
  y = xy.y;
}

double ColorBalance::getTemp() const {
  double tempTint[2];
  getTempTint(tempTint);
  return tempTint[0];
}

double ColorBalance::getTint() const {
  double tempTint[2];
  getTempTint(tempTint);
  return tempTint[1];
}

void ColorBalance::getXyzWhitePoint(double* out) const {
  if (y == 0.0) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  out[0] = x / y;
  out[1] = 1.0;
  out[2] = (1.0 - x - y) / y;
}

void ColorBalance::setFromXyzWhitePoint(const double* xyz) {
  if (xyz[1] == 0.0) {
    x = y = 0.0;
    return;
  }
  const double sum = xyz[0] + xyz[1] + xyz[2];
  x = xyz[0] / sum;
  y = xyz[1] / sum;
}

}  // namespace halidor
