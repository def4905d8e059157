/*
 * Checks the raw spectral tables against published figures and against shapes that a mistyped
 * sample would disturb: peak positions, end values, local maxima, monotonic slopes. Helpers turn a
 * table into a vector and translate between wavelength and index; the tests then run lists of
 * expected facts over their group of tables. The last part goes further and derives the maximum
 * density of the papers through a print model written out here, because the knots of the grey
 * curve need that value to stay above a limit. The profile classes are not used, so a failure
 * points at the tables or at the expected numbers.
 */
#include "profiles/spectral_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

using namespace halidor;
using namespace halidor::profiles;

namespace {

using Samples = std::vector<double>;

// Accepts only arrays of exactly SPECTRAL_SAMPLES doubles, so a table of another length fails to
// compile. Tables held in a Case as plain pointers lose this check and are copied with the
// constant length.
Samples samples(const double (&table)[SPECTRAL_SAMPLES]) { return Samples(table, table + SPECTRAL_SAMPLES); }

// Integer division drops a remainder: 560 gives 20, while 555 would give 19, the index of 550.
// Callers therefore pass multiples of 10 from 360 to 790.
int indexOf(int nm) { return (nm - SPECTRAL_START_NM) / SPECTRAL_STEP_NM; }
int wavelengthOf(size_t i) { return SPECTRAL_START_NM + SPECTRAL_STEP_NM * static_cast<int>(i); }

// Wavelength of the largest sample (the first one among equals).
int peakNm(const Samples& c) { return wavelengthOf(std::max_element(c.begin(), c.end()) - c.begin()); }

double sum(const Samples& c) {
  double s = 0;
  for (double v : c) s += v;
  return s;
}

// A local maximum: one sample, or a run of equal samples (first, last nm), higher than
// both neighbours. The two end samples never count.
using Maximum = std::pair<int, int>;
// For 1, 3, 3, 2 the two equal samples form one maximum, reported with the wavelengths of the
// first and the last 3.
std::vector<Maximum> localMaxima(const Samples& c) {
  std::vector<Maximum> out;
  size_t i = 1;
  while (i + 1 < c.size()) {
    // j runs to the last sample of the run of equal values that begins at i.
    size_t j = i;
    while (j + 1 < c.size() && c[j + 1] == c[i]) ++j;
    // A run that reaches the last sample has no right neighbour and is passed over; a flat stretch
    // on a rising slope fails the last comparison.
    if (j + 1 < c.size() && c[i - 1] < c[i] && c[j + 1] < c[j]) out.emplace_back(wavelengthOf(i), wavelengthOf(j));
    // Goes on behind the run, so a flat top is counted once and the loop advances by at least one
    // sample.
    i = j + 1;
  }
  return out;
}
// Shorthand for maxima that are one sample wide, where first and last wavelength agree.
std::vector<Maximum> at(std::initializer_list<int> nms) {
  std::vector<Maximum> out;
  for (int nm : nms) out.emplace_back(nm, nm);
  return out;
}

// isfinite is needed besides the sign test, because infinity passes v >= 0.
bool isFiniteAndNonNegative(const Samples& c) {
  return std::all_of(c.begin(), c.end(), [](double v) { return std::isfinite(v) && v >= 0; });
}

// A camera record channel continued along the slope of its end samples, cut at 0.
Samples extendRecordChannel(const double (&m)[CAMERA_RECORD_SAMPLES]) {
  // 4 samples before the record, 33 from it and 7 after it fill the 44 of the grid.
  Samples out(SPECTRAL_SAMPLES, 0.0);
  // k = 0 is 360 nm, four steps below the record's start, and k = 3 is 390 nm, one step below.
  // With m[0] = 0.02 and m[1] = 0.025 the four values are 0, 0.005, 0.01 and 0.015.
  for (int k = 0; k < 4; ++k) out[k] = std::max(0.0, m[0] - (4 - k) * (m[1] - m[0]));
  for (int k = 0; k < CAMERA_RECORD_SAMPLES; ++k) out[4 + k] = m[k];
  // Index 36 is 720 nm, the last record sample, so k = 1 to 7 fills 730 to 790 nm.
  for (int k = 1; k <= 7; ++k) out[36 + k] = std::max(0.0, m[32] + k * (m[32] - m[31]));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reference tables

TEST(Xyz1931Table, RowsQuotedFromTheCieTable) {
  struct Row {
    int nm;
    double x, y, z;
  };
  // Four-significant-figure rows of CIE 15:2004, table T.4.
  for (const Row& r : {Row{380, 0.001368, 0.000039, 0.00645}, Row{555, 0.51205, 1.0, 0.00575},
                       Row{600, 1.0622, 0.631, 0.0008}, Row{780, 0.000042, 0.000015, 0.0}}) {
    // Rows are 5 nm apart from 380 nm on: 555 nm is row 35 and 780 nm is row 80.
    const double* row = xyz1931_5nm[(r.nm - XYZ1931_5NM_START_NM) / XYZ1931_5NM_STEP_NM];
    // Compared exactly: the same decimal written in both places becomes the same double.
    EXPECT_EQ(row[0], r.x) << r.nm;
    EXPECT_EQ(row[1], r.y) << r.nm;
    EXPECT_EQ(row[2], r.z) << r.nm;
  }
}

TEST(Xyz1931Table, PeaksAndEqualEnergyWhite) {
  // The empty braces set the arrays to zero, which the running sums and the search for the peaks
  // need as a start.
  std::array<double, 3> sums{}, peaks{};
  std::array<int, 3> peakNms{};
  for (int k = 0; k < XYZ1931_5NM_ROWS; ++k) {
    for (int c = 0; c < 3; ++c) {
      sums[c] += xyz1931_5nm[k][c];
      // Strictly greater, so among equal maxima the first row would be reported.
      if (xyz1931_5nm[k][c] > peaks[c]) {
        peaks[c] = xyz1931_5nm[k][c];
        peakNms[c] = XYZ1931_5NM_START_NM + XYZ1931_5NM_STEP_NM * k;
      }
    }
  }
  // Published maxima of the 5 nm table: x-bar 1.0622 at 600 nm, y-bar 1 at 555 nm,
  // z-bar 1.7826 at 445 nm.
  EXPECT_EQ(peakNms[0], 600);
  EXPECT_EQ(peakNms[1], 555);
  EXPECT_EQ(peakNms[2], 445);
  EXPECT_EQ(peaks[2], 1.7826);
  // Published sums of the 5 nm table over 380-780 nm (equal within 1e-5: the
  // equal-energy white lies at x = y = 1/3). Tolerance: rounding of the sums.
  EXPECT_NEAR(sums[0], 21.371524, 5e-6);
  EXPECT_NEAR(sums[1], 21.371327, 5e-6);
  EXPECT_NEAR(sums[2], 21.371540, 5e-6);
}

// The value of 100 at 560 nm fixes the scale of both curves; the first, a late and the last sample
// notice a shift along the grid or a changed tail.
TEST(DaylightTables, SpotValues) {
  Samples d50 = samples(d50Table), d65 = samples(d65Table);
  EXPECT_EQ(d50[0], 23.942);
  EXPECT_EQ(d65[0], 46.6383);
  EXPECT_EQ(d50[indexOf(560)], 100.0);
  EXPECT_EQ(d65[indexOf(560)], 100.0);
  EXPECT_EQ(d50[indexOf(750)], 78.23);
  EXPECT_EQ(d65[indexOf(750)], 63.5927);
  EXPECT_EQ(d50[indexOf(790)], 0.0);
  EXPECT_EQ(d65[indexOf(790)], 0.0);
}

// The white points of the daylight tables with the 10 nm rows of the observer table
// (plain sums): independent check of both transcriptions against the published whites
// D50 (0.96422, 1, 0.82521) and D65 (0.95047, 1, 1.08883). The 10 nm sampling and the
// engine's own values at 760-790 nm move them by up to 7e-4.
TEST(DaylightTables, WhitePointsMatchPublishedValues) {
  struct Case {
    const double* table;
    double x, z;
  };
  for (const Case& c : {Case{d50Table, 0.96422, 0.82521}, Case{d65Table, 0.95047, 1.08883}}) {
    double xyz[3] = {0, 0, 0};
    for (int nm = 380; nm <= 780; nm += 10) {
      // Steps of 10 nm take every second row of the 5 nm table: 390 nm is row 2, 560 nm is row 36.
      const double* row = xyz1931_5nm[(nm - XYZ1931_5NM_START_NM) / XYZ1931_5NM_STEP_NM];
      for (int k = 0; k < 3; ++k) xyz[k] += c.table[indexOf(nm)] * row[k];
    }
    // Dividing by the middle sum cancels the scale of the light and the step width, so the sums
    // need no normalising.
    EXPECT_NEAR(xyz[0] / xyz[1], c.x, 1e-3);
    EXPECT_NEAR(xyz[2] / xyz[1], c.z, 1e-3);
  }
}

TEST(StatusResponseTables, PeaksEndsAndConstantSteps) {
  struct Case {
    const char* name;
    const double* table;
    int peakNm;
    // Log responses at 360 and 790 nm.
    double first, last;
  };
  const Case cases[] = {
      {"status M red", statusMRedLogTable, 640, -65.491, -0.546},
      {"status M green", statusMGreenLogTable, 540, -10.508, -20.53},
      {"status M blue", statusMBlueLogTable, 450, -10.397, -59.748},
      {"status A red", statusARedLogTable, 620, -62.232, -1.259},
      {"status A green", statusAGreenLogTable, 530, -29.15, -32.421},
      {"status A blue", statusABlueLogTable, 440, -19.198, -40.435},
  };
  for (const Case& c : cases) {
    Samples s(c.table, c.table + SPECTRAL_SAMPLES);
    EXPECT_EQ(peakNm(s), c.peakNm) << c.name;
    EXPECT_EQ(s[indexOf(c.peakNm)], 5.0) << c.name;
    // The peak value occurs once, so peakNm, which reports the first of equal samples, cannot hide
    // a second one.
    EXPECT_EQ(std::count(s.begin(), s.end(), 5.0), 1) << c.name;
    EXPECT_EQ(s.front(), c.first) << c.name;
    EXPECT_EQ(s.back(), c.last) << c.name;
    // Towards both ends the log response changes by one constant step per 10 nm
    // (tolerance: three-decimal table values).
    EXPECT_NEAR(s[1] - s[0], s[2] - s[1], 1e-9) << c.name;
    // Samples 41 to 43 lie at 770 to 790 nm.
    EXPECT_NEAR(s[43] - s[42], s[42] - s[41], 1e-9) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Typical colour-negative dyes

TEST(TypicalFilmDyeTables, ProfessionalSet) {
  // This table is stored by dye and then by wavelength, so each row can be taken as it is; the
  // consumer table in the next test is stored the other way round.
  Samples cyan = samples(typicalProfessionalFilmDyeDensityTable[0]);
  Samples magenta = samples(typicalProfessionalFilmDyeDensityTable[1]);
  Samples yellow = samples(typicalProfessionalFilmDyeDensityTable[2]);

  EXPECT_EQ(cyan.front(), 0.36);
  EXPECT_EQ(*std::min_element(cyan.begin(), cyan.end()), 0.013);
  EXPECT_EQ(cyan[indexOf(470)], 0.013);
  EXPECT_EQ(cyan[indexOf(680)], 0.999);
  EXPECT_EQ(cyan[indexOf(690)], 0.999);
  EXPECT_EQ(*std::max_element(cyan.begin(), cyan.end()), 0.999);
  // One flat top of two samples and no other bump. Comparing the whole list excludes additional
  // maxima.
  EXPECT_EQ(localMaxima(cyan), (std::vector<Maximum>{{680, 690}}));
  EXPECT_EQ(cyan.back(), 0.192);

  EXPECT_EQ(magenta.front(), -0.02);
  EXPECT_EQ(peakNm(magenta), 540);
  EXPECT_EQ(magenta[indexOf(540)], 1.001);
  EXPECT_EQ(magenta.back(), 0.016);
  // Compares two truth values, so it works both ways: samples up to 450 nm must be negative, and
  // those from 460 nm on must not be.
  for (size_t i = 0; i < magenta.size(); ++i) EXPECT_EQ(magenta[i] < 0, wavelengthOf(i) <= 450) << wavelengthOf(i);

  EXPECT_EQ(yellow.front(), 0.01);
  EXPECT_EQ(peakNm(yellow), 450);
  EXPECT_EQ(yellow[indexOf(450)], 0.999);
  EXPECT_EQ(yellow.back(), 0.003);
  for (size_t i = 0; i < yellow.size(); ++i)
    EXPECT_EQ(yellow[i] < 0, wavelengthOf(i) >= 650 && wavelengthOf(i) <= 720) << wavelengthOf(i);

  // Three decimals, as the set is kept.
  for (const Samples* c : {&cyan, &magenta, &yellow})
    for (double v : *c) EXPECT_NEAR(v * 1000, std::round(v * 1000), 1e-9);
}

TEST(TypicalFilmDyeTables, ConsumerSet) {
  Samples dye[3];
  // Turns the table round: it is indexed by wavelength first, while the checks need one vector per
  // dye.
  for (int i = 0; i < SPECTRAL_SAMPLES; ++i)
    for (int c = 0; c < 3; ++c) dye[c].push_back(typicalConsumerFilmDyeDensityTable[i][c]);
  struct Case {
    const char* name;
    double first;
    int peak;
    double peakValue, last;
  };
  const Case cases[] = {{"cyan", 0.23855, 700, 0.995, 0.33}, {"magenta", 0.048406, 550, 0.995, 0.01},
                        {"yellow", 0.33764, 450, 1.0, 0.0}};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(dye[c].front(), cases[c].first) << cases[c].name;
    EXPECT_EQ(peakNm(dye[c]), cases[c].peak) << cases[c].name;
    EXPECT_EQ(dye[c][indexOf(cases[c].peak)], cases[c].peakValue) << cases[c].name;
    EXPECT_EQ(dye[c].back(), cases[c].last) << cases[c].name;
    EXPECT_TRUE(isFiniteAndNonNegative(dye[c])) << cases[c].name;
  }
  for (int nm = 650; nm <= 790; nm += 10) EXPECT_EQ(dye[2][indexOf(nm)], 0.0) << nm;
  EXPECT_GT(dye[2][indexOf(550)], 0.0);
}

// ---------------------------------------------------------------------------------------
// Sensors

namespace {
// Checks that the camera records and the phone table have in common: the given peaks in nm, no
// negative sample, and a green sum that is the largest and 2 to 2.5 times the red one. The sums
// are of raw samples; dividing all channels by one number would leave the ratios as they are.
void expectSensor(const std::array<Samples, 3>& rgb, std::array<int, 3> peaks, const std::string& what) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(peakNm(rgb[c]), peaks[c]) << what << " channel " << c;
    EXPECT_TRUE(isFiniteAndNonNegative(rgb[c])) << what << " channel " << c;
  }
  double r = sum(rgb[0]), g = sum(rgb[1]), b = sum(rgb[2]);
  EXPECT_GT(g, r) << what;
  EXPECT_GT(g, b) << what;
  EXPECT_GE(g / r, 2.0) << what;
  EXPECT_LE(g / r, 2.5) << what;
}
}  // namespace

TEST(CameraSensitivityTables, RecordsUsedByTheCatalogue) {
  struct Case {
    int record;
    std::array<int, 3> peaks;
  };
  const Case cases[] = {{CAMERA_RECORD_CANON, {600, 510, 460}},
                        {CAMERA_RECORD_NIKON, {590, 530, 450}},
                        {CAMERA_RECORD_SONY, {590, 530, 460}},
                        {CAMERA_RECORD_PENTAX, {590, 530, 470}}};
  // The registry test names these records by number, so the constants are pinned to the same
  // values.
  EXPECT_EQ(CAMERA_RECORD_CANON, 6);
  EXPECT_EQ(CAMERA_RECORD_NIKON, 16);
  EXPECT_EQ(CAMERA_RECORD_PENTAX, 22);
  EXPECT_EQ(CAMERA_RECORD_SONY, 28);
  for (const Case& c : cases) {
    const auto& rec = cameraSensitivityRecords[c.record];
    expectSensor({extendRecordChannel(rec[0]), extendRecordChannel(rec[1]), extendRecordChannel(rec[2])}, c.peaks,
                 "record " + std::to_string(c.record));
  }
}

// Covers the records beyond the four named above as well, with ranges for the peaks instead of
// exact positions.
TEST(CameraSensitivityTables, EveryRecordIsAPlausibleSensor) {
  for (int r = 0; r < CAMERA_RECORD_COUNT; ++r) {
    const auto& rec = cameraSensitivityRecords[r];
    std::array<Samples, 3> rgb{extendRecordChannel(rec[0]), extendRecordChannel(rec[1]), extendRecordChannel(rec[2])};
    std::array<int, 3> peaks{peakNm(rgb[0]), peakNm(rgb[1]), peakNm(rgb[2])};
    EXPECT_TRUE(peaks[0] >= 590 && peaks[0] <= 610 && peaks[1] >= 510 && peaks[1] <= 530 && peaks[2] >= 450 &&
                peaks[2] <= 470)
        << "record " << r;
    // The expected peaks are the ones just measured, so what this call adds is the sign and the
    // sum checks; the positions are judged by the ranges above.
    expectSensor(rgb, peaks, "record " + std::to_string(r));
    // Both ends of every channel fall away from the middle, so the extension decreases.
    for (int c = 0; c < 3; ++c) {
      // A slope pointing up towards either end would make the extension grow outside the measured
      // range instead of running down to 0.
      EXPECT_GE(rec[c][1], rec[c][0]) << r;
      EXPECT_LE(rec[c][32], rec[c][31]) << r;
    }
  }
}

// The phone table covers the whole grid, so the record extension is not applied.
TEST(CameraSensitivityTables, PhoneSensor) {
  expectSensor({samples(iosGenericSonySensitivities[0]), samples(iosGenericSonySensitivities[1]),
                samples(iosGenericSonySensitivities[2])},
               {600, 530, 470}, "iPhone");
}

// ---------------------------------------------------------------------------------------
// Light sources

TEST(LightSourceTables, PeaksEndsAndMaxima) {
  // One light source, in raw numbers before any scaling to a peak of 1. maxima lists every local
  // maximum in ascending order, so an extra bump fails; it must not be empty, as its first and
  // last element are read below.
  struct Case {
    const char* name;
    const double* table;
    double first, last;
    int largestNm;
    double largest;
    std::vector<Maximum> maxima;
    std::vector<std::pair<int, double>> values;  // further exact samples
  };
  const std::vector<Case> cases = {
      {"Negative Supply CRI 95", negativeSupplyCri95Spectrum, 0.005, 0.02, 460, 0.788883, at({460, 550, 630}), {}},
      {"Negative Supply CRI 99",
       negativeSupplyCri99Spectrum,
       0.0,
       0.045929,
       620,
       1.0021,
       {{430, 430}, {520, 540}, {620, 620}},
       {}},
      {"Valoi Easy35 White", valoiEasy35WhiteSpectrum, 0.0, 0.0, 450, 0.96946, at({450, 570}), {}},
      {"Valoi Easy35 Warm", valoiEasy35WarmSpectrum, 0.0, 0.0, 650, 0.99542, at({450, 650}), {{450, 0.4195}}},
      {"Skier Sunray Copy Box", skierSunrayCopyBoxSpectrum, 0.0, 0.0, 450, 0.99639, at({450, 560}), {}},
      {"CineStill CS Lite White", cinestillCsLiteWhiteSpectrum, 0.0, 0.0, 450, 0.99576, at({450, 550, 630}), {}},
      {"CineStill CS Lite Warm", cinestillCsLiteWarmSpectrum, 0.0, 0.0, 640, 1.0103, at({450, 640}), {{450, 0.5236}}},
      {"CineStill CS Lite Cool", cinestillCsLiteCoolSpectrum, 0.0, 0.0, 450, 0.99728, at({450, 550}), {}},
      {"Low CRI LED", lowCriLedSpectrum, 0.01, 0.05, 450, 0.95298, at({450, 580}), {{580, 0.8829}}},
      {"RGB LED Screen",
       rgbLedScreenSpectrum,
       0.05,
       0.05,
       460,
       1.32737,
       at({460, 530, 630}),
       {{530, 1.1198}, {630, 1.1735}}},
      {"Flourescent", flourescentSpectrum, 0.1, 0.1, 550, 0.48712, at({440, 520, 550, 580, 630, 650}), {}},
  };
  for (const Case& c : cases) {
    Samples s(c.table, c.table + SPECTRAL_SAMPLES);
    EXPECT_EQ(s.front(), c.first) << c.name;
    EXPECT_EQ(s.back(), c.last) << c.name;
    EXPECT_EQ(peakNm(s), c.largestNm) << c.name;
    EXPECT_EQ(s[indexOf(c.largestNm)], c.largest) << c.name;
    // With a second sample of the same height, peakNm would report only the first.
    EXPECT_EQ(std::count(s.begin(), s.end(), c.largest), 1) << c.name;
    EXPECT_EQ(localMaxima(s), c.maxima) << c.name;
    for (auto [nm, v] : c.values) EXPECT_EQ(s[indexOf(nm)], v) << c.name << " at " << nm;
    EXPECT_TRUE(isFiniteAndNonNegative(s)) << c.name;
    // Emission rises towards the first maximum and falls after the last one.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.begin() + indexOf(c.maxima.front().first) + 1)) << c.name;
    // Read backwards from the long-wave end. For a last maximum at 630 nm, index 27, the range
    // holds 44 - 27 = 17 samples, 790 down to 630 nm, and must not fall in this direction. second
    // is used because a maximum may be a flat top, and the fall begins at its far end.
    EXPECT_TRUE(std::is_sorted(s.rbegin(), s.rbegin() + (SPECTRAL_SAMPLES - indexOf(c.maxima.back().second))))
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Films

namespace {
// The density at 360 nm (NaN: zero from 360 to 400 nm), the largest density and its
// wavelength (0 nm: the 360 nm value is the largest), the density at 790 nm.
struct DensityFacts {
  double first;
  int largestNm;
  double largest;
  double last;
};
// One film with its two density tables, each with its own facts, which the same function checks.
struct FilmCase {
  const char* name;
  const double* base;
  const double* mid;
  DensityFacts baseFacts, midFacts;
};

void expectDensityFacts(const Samples& s, const DensityFacts& f, const std::string& what) {
  // NaN serves as the marker and has to be tested with isnan, since it compares unequal to itself.
  if (std::isnan(f.first)) {
    for (int nm = 360; nm <= 400; nm += 10) EXPECT_EQ(s[indexOf(nm)], 0.0) << what << " at " << nm;
    // 410 nm is the first sample after the zeros, so this shows that the gap ends there.
    EXPECT_GT(s[indexOf(410)], 0.0) << what;
  } else {
    EXPECT_EQ(s.front(), f.first) << what;
  }
  // largest is not read in this case; the 360 nm value was already compared with first above.
  if (f.largestNm == 0) {
    EXPECT_EQ(peakNm(s), 360) << what;
  } else {
    EXPECT_EQ(peakNm(s), f.largestNm) << what;
    EXPECT_EQ(s[indexOf(f.largestNm)], f.largest) << what;
  }
  EXPECT_EQ(std::count(s.begin(), s.end(), *std::max_element(s.begin(), s.end())), 1) << what;
  EXPECT_EQ(s.back(), f.last) << what;
  EXPECT_TRUE(isFiniteAndNonNegative(s)) << what;
}

// The difference has a local maximum on a grid sample strictly inside [lo, hi], so that
// the dye estimate's peak search over that window finds the film's own dye peak.
bool hasInteriorPeak(const Samples& d, int lo, int hi) {
  // For 680 to 720 nm the window is index 32 to 36.
  int a = indexOf(lo), b = indexOf(hi);
  int best = a;
  for (int i = a; i <= b; ++i)
    if (d[i] > d[best]) best = i;
  // The neighbours may lie outside the window, so a sample that is largest merely because the
  // window cuts off a slope is turned down. Both are read without a range check, which requires lo
  // above 360 and hi below 790.
  return d[best] > d[best - 1] && d[best] > d[best + 1];
}
}  // namespace

TEST(FilmDensityTables, EndsPeaksAndDyeWindows) {
  const double zeroTo400 = std::nan("");
  const FilmCase cases[] = {
      {"Kodak Pro Image 100", kodakProImage100BaseDensity, kodakProImage100MidScaleNeutralDensity,
       {1, 410, 1.1102, 0.33}, {zeroTo400, 440, 1.9992, 0.8}},
      {"Kodak Ektar 100", kodakEktar100BaseDensity, kodakEktar100MidScaleNeutralDensity,
       {0.77, 440, 0.865, 0.2}, {1.275, 440, 2.093, 0.8}},
      {"Kodak AeroColor IV 125", kodakAeroColorIVBaseDensity, kodakAeroColorIVMidScaleNeutralDensity,
       {0.4, 410, 0.41528, 0.19}, {1.1, 440, 1.3124, 0.6}},
      {"Kodak Portra 160", kodakPortra160BaseDensity, kodakPortra160MidScaleNeutralDensity,
       {0.71, 450, 0.821, 0.2}, {1.2, 450, 1.795, 0.6}},
      {"Kodak Gold 200", kodakGold200BaseDensity, kodakGold200MidScaleNeutralDensity,
       {0.9, 0, 0.9, 0.14}, {1.1, 450, 1.956, 1.29}},
      {"Kodak Portra 400", kodakPortra400BaseDensity, kodakPortra400MidScaleNeutralDensity,
       {0.77, 440, 0.817, 0.2}, {1.55, 450, 1.889, 0.7}},
      {"Kodak Royal Gold 400 RC", kodakRoyalGold400RCBaseDensity, kodakRoyalGold400RCMidScaleNeutralDensity,
       {2, 390, 2.05, 0.21}, {2.4, 390, 2.461, 0.55}},
      {"Kodak Portra 800", kodakPortra800BaseDensity, kodakPortra800MidScaleNeutralDensity,
       {0.8, 440, 0.9942, 0.25}, {1.3, 440, 1.741, 1.1}},
      {"Kodak Ultra Max 800", kodakUltraMax800BaseDensity, kodakUltraMax800MidScaleNeutralDensity,
       {0.8, 440, 0.995, 0.25}, {1.4, 440, 1.742, 1.1}},
      {"Kodak Vision3 50D", kodakVision3_50DBaseDensity, kodakVision3_50DMidScaleNeutralDensity,
       {0.69, 440, 0.852, 0.12}, {1, 440, 1.552, 0.34}},
      {"Kodak Vision3 250D", kodakVision3_250DBaseDensity, kodakVision3_250DMidScaleNeutralDensity,
       {1.8, 0, 1.8, 0.09}, {2.4, 0, 2.4, 0.97}},
      {"Kodak Vision3 500T", kodakVision3_500TBaseDensity, kodakVision3_500TMidScaleNeutralDensity,
       {0.3, 440, 0.866, 0.075}, {0.4, 440, 1.644, 0.191}},
      {"Fuji Superia 100", fujiSuperia100BaseDensity, fujiSuperia100MidScaleNeutralDensity,
       {0.84, 0, 0.84, 0.17}, {1.3, 450, 1.992, 0.8}},
      {"Fuji Superia Realia 100", fujiRealia100BaseDensity, fujiRealia100MidScaleNeutralDensity,
       {0.74, 450, 0.907, 0.19}, {1.25, 450, 2.014, 0.55}},
      {"Fuji Superia 200", fujiSuperia200BaseDensity, fujiSuperia200MidScaleNeutralDensity,
       {1, 0, 1, 0.18}, {1.35, 450, 1.955, 0.7}},
      {"Fuji Pro 400H", fujiPro400HBaseDensity, fujiPro400HMidScaleNeutralDensity,
       {1.8, 0, 1.8, 0.125}, {2.4, 0, 2.4, 0.65}},
      {"Fuji Superia Xtra 400", fujiSuperia400BaseDensity, fujiSuperia400MidScaleNeutralDensity,
       {0.89, 0, 0.89, 0.14}, {1.3, 450, 1.957, 1.1}},
      {"Fuji Superia Xtra 800", fujiSuperia800BaseDensity, fujiSuperia800MidScaleNeutralDensity,
       {3.9, 0, 3.9, 0.12}, {3.5, 0, 3.5, 0.45}},
  };
  for (const FilmCase& c : cases) {
    Samples base(c.base, c.base + SPECTRAL_SAMPLES), mid(c.mid, c.mid + SPECTRAL_SAMPLES);
    expectDensityFacts(base, c.baseFacts, std::string(c.name) + " base");
    expectDensityFacts(mid, c.midFacts, std::string(c.name) + " mid-scale");

    Samples dyes(SPECTRAL_SAMPLES);
    // Mid-scale minus base leaves the share of the dyes. It can be negative at short wavelengths:
    // the first film has base 1 and mid-scale 0 at 360 nm, which gives -1.
    for (int i = 0; i < SPECTRAL_SAMPLES; ++i) dyes[i] = mid[i] - base[i];
    // The dyes add density wherever the densitometer reads in full.
    int from = std::isnan(c.midFacts.first) ? c.midFacts.largestNm : 420;
    // Starts at 420 nm, or at the largest mid-scale density, 440 nm, for the film whose readings
    // are 0 up to 400 nm. The samples before that are left out because the difference may be
    // negative there.
    for (int nm = from; nm <= 790; nm += 10) EXPECT_GT(dyes[indexOf(nm)], 0.0) << c.name << " at " << nm;
    EXPECT_TRUE(hasInteriorPeak(dyes, 680, 720)) << c.name << " cyan";
    EXPECT_TRUE(hasInteriorPeak(dyes, 540, 560)) << c.name << " magenta";
    EXPECT_TRUE(hasInteriorPeak(dyes, 440, 460)) << c.name << " yellow";
  }
}

// ---------------------------------------------------------------------------------------
// Colour papers

TEST(PaperTables, LayerSensitivities) {
  struct Case {
    const char* name;
    const double* table;
    int peakNm;
    double peak;
    bool blindIsMinusEight;  // else a falling ramp
  };
  const Case cases[] = {
      {"Fujifilm R", fujiCrystalArchiveLogSensitivityR, 710, 0.42, false},
      {"Fujifilm G", fujiCrystalArchiveLogSensitivityG, 550, 1.7, false},
      {"Fujifilm B", fujiCrystalArchiveLogSensitivityB, 480, 2.18, false},
      {"Endura R", kodakEnduraLogSensitivityR, 700, -0.15, true},
      {"Endura G", kodakEnduraLogSensitivityG, 550, 1.04, true},
      {"Endura B", kodakEnduraLogSensitivityB, 470, 1.7, true},
  };
  for (const Case& c : cases) {
    Samples s(c.table, c.table + SPECTRAL_SAMPLES);
    EXPECT_EQ(peakNm(s), c.peakNm) << c.name;
    EXPECT_EQ(s[indexOf(c.peakNm)], c.peak) << c.name;
    EXPECT_EQ(std::count(s.begin(), s.end(), c.peak), 1) << c.name;
    // Rising to the peak, falling after it.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.begin() + indexOf(c.peakNm) + 1)) << c.name;
    EXPECT_TRUE(std::is_sorted(s.rbegin(), s.rbegin() + (SPECTRAL_SAMPLES - indexOf(c.peakNm)))) << c.name;
    if (c.blindIsMinusEight) {
      // The smaller end is taken because a layer may reach the floor of -8 at just one of them.
      EXPECT_EQ(std::min(s.front(), s.back()), -8.0) << c.name;
      // Values above -8 and up to -3 are excluded, so the floor is reached by a jump and not along
      // a slope.
      for (double v : s) EXPECT_TRUE(v == -8.0 || v > -3.0) << c.name << ": " << v;
    } else {
      // The far end is a ramp with a constant step per 10 nm (three decimals).
      EXPECT_NEAR(s[43] - s[42], s[42] - s[41], 1.5e-3) << c.name;
      EXPECT_LT(s[43] - s[42], 0.0) << c.name;
    }
  }
}

// The dyes are scaled to 1 at their peak in the visible range. Some tables also hold 1.4 at 360
// and 370 nm, above that peak, so the maximum of 1 is looked for from 410 nm on.
TEST(PaperTables, DyeDensities) {
  struct Case {
    const char* name;
    const double* table;
    int peakNm;
    bool ultraviolet;
  };
  const Case cases[] = {
      {"Fujifilm C", fujiCrystalArchiveDensityC, 640, false}, {"Fujifilm M", fujiCrystalArchiveDensityM, 550, false},
      {"Fujifilm Y", fujiCrystalArchiveDensityY, 450, false}, {"Endura C", kodakEnduraDensityC, 630, true},
      {"Endura M", kodakEnduraDensityM, 550, true},           {"Endura Y", kodakEnduraDensityY, 450, true},
  };
  for (const Case& c : cases) {
    Samples s(c.table, c.table + SPECTRAL_SAMPLES);
    EXPECT_EQ(s[indexOf(c.peakNm)], 1.0) << c.name;
    EXPECT_TRUE(isFiniteAndNonNegative(s)) << c.name;
    Samples visible(s.begin() + indexOf(410), s.end());
    // With the ultraviolet rise, peakNm would answer 360, the first of the two samples at 1.4.
    if (!c.ultraviolet) {
      EXPECT_EQ(peakNm(s), c.peakNm) << c.name;
    }
    EXPECT_EQ(*std::max_element(visible.begin(), visible.end()), 1.0) << c.name;
    EXPECT_EQ(std::count(visible.begin(), visible.end(), 1.0), 1) << c.name;
    if (c.ultraviolet) {
      EXPECT_EQ(s[indexOf(360)], 1.4) << c.name;
      EXPECT_EQ(s[indexOf(370)], 1.4) << c.name;
      EXPECT_EQ(*std::max_element(s.begin(), s.end()), 1.4) << c.name;
    }
  }
}

namespace {

// Reference pieces of the print model, written out from their definitions.
Samples colorMatchCurve(int channel) {
  auto t = [channel](int row) { return xyz1931_5nm[row][channel]; };
  // 360, 370 and 790 nm lie outside the 5 nm table and stay 0.
  Samples c(SPECTRAL_SAMPLES, 0.0);
  c[2] = (t(0) + 0.5 * t(1)) / 1.5;
  c[42] = (t(80) + 0.5 * t(79)) / 1.5;
  for (int i = 3; i <= 41; ++i) {
    // Grid index i is 360 + 10 i nm and table row k is 380 + 5 k nm, hence k = 2 i - 4: index 20,
    // 560 nm, takes row 36. The ends, index 2 and 42, are set before the loop because they have a
    // neighbouring row on one side only.
    int k = 2 * i - 4;
    c[i] = (t(k) + 0.5 * t(k - 1) + 0.5 * t(k + 1)) / 3.0;
  }
  // Scaled to a sum of 1, so a flat spectrum of 1 gives 1 in each channel.
  double s = sum(c);
  for (double& v : c) v /= s;
  return c;
}

// Planck's law at the grid wavelengths, scaled so that the largest sample is 1. The constant
// factor in front cancels in that scaling; the wavelength has to be in metres to match the
// constant in the exponent.
Samples blackBody(double kelvin) {
  Samples c(SPECTRAL_SAMPLES);
  for (int i = 0; i < SPECTRAL_SAMPLES; ++i) {
    double m = wavelengthOf(i) * 1e-9;
    c[i] = 3.74183e-16 * std::pow(m, -5.0) / (std::exp(0.014388 / (m * kelvin)) - 1.0);
  }
  double peak = *std::max_element(c.begin(), c.end());
  for (double& v : c) v /= peak;
  return c;
}

// Solves the 3x3 system a·x = b by Cramer's rule.
std::array<double, 3> solve3(const double a[3][3], const double b[3]) {
  auto det = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  double d = det(a);
  std::array<double, 3> x{};
  for (int k = 0; k < 3; ++k) {
    // m is a with column k replaced by b. The determinant of a must not be 0, since each unknown
    // is divided by it.
    double m[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = j == k ? b[i] : a[i][j];
    x[k] = det(m) / d;
  }
  return x;
}

// D-max of a paper as its print model derives it: status A densities of a 7x7x7 grid of
// dye mixtures fitted to the dye amounts by least squares, the fully exposed layer
// densities converted to amounts, and -log10 of the ProPhoto green of that print under a
// 5000 K viewing light.
double paperDMax(const double* c, const double* m, const double* y, std::array<double, 3> endDensities) {
  const double* statusA[3] = {statusARedLogTable, statusAGreenLogTable, statusABlueLogTable};
  Samples light = blackBody(2856);
  // Sums for the normal equations: dtd collects density times density and dta density times amount
  // over all mixtures, so the mixtures themselves need not be kept.
  double dtd[3][3] = {}, dta[3][3] = {};
  for (int a = 0; a < 7; ++a)
    for (int b = 0; b < 7; ++b)
      for (int k = 0; k < 7; ++k) {
        // Amounts run from 0 to 3 in steps of 0.5, which makes 7 x 7 x 7 = 343 mixtures.
        double amounts[3] = {0.5 * a, 0.5 * b, 0.5 * k};
        double dens[3];
        for (int ch = 0; ch < 3; ++ch) {
          double num = 0, den = 0;
          for (int i = 0; i < SPECTRAL_SAMPLES; ++i) {
            double response = std::pow(10.0, statusA[ch][i]);
            // The densities of the three dyes add up, and the share of light left is 10 to the
            // minus density: a total of 0.3 leaves about half.
            double t = std::pow(10.0, -(amounts[0] * c[i] + amounts[1] * m[i] + amounts[2] * y[i]));
            num += t * light[i] * response;
            den += light[i] * response;
          }
          // num / den is the share of the weighted light that is left, so the scale of light and
          // response cancels. Without any dye it is 1 and the density 0, and that mixture adds
          // nothing to the sums.
          dens[ch] = -std::log10(num / den);
        }
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            dtd[i][j] += dens[i] * dens[j];
            dta[i][j] += dens[i] * amounts[j];
          }
      }
  double x[3][3];
  for (int k = 0; k < 3; ++k) {
    // One system per dye, all with the same matrix dtd. Each solution becomes column k of x, so a
    // row of three densities times x gives the three amounts.
    double col[3] = {dta[0][k], dta[1][k], dta[2][k]};
    auto sol = solve3(dtd, col);
    for (int i = 0; i < 3; ++i) x[i][k] = sol[i];
  }
  double amounts[3];
  for (int k = 0; k < 3; ++k)
    amounts[k] = endDensities[0] * x[0][k] + endDensities[1] * x[1][k] + endDensities[2] * x[2][k];
  Samples viewing = blackBody(5000);
  double xyz[3] = {};
  for (int ch = 0; ch < 3; ++ch) {
    Samples cmf = colorMatchCurve(ch);
    for (int i = 0; i < SPECTRAL_SAMPLES; ++i) {
      // The fit does not keep amounts from coming out negative, and so the sum could be negative
      // as well; cutting it at 0 keeps a wavelength from returning more light than it receives.
      double d = std::max(0.0, amounts[0] * c[i] + amounts[1] * m[i] + amounts[2] * y[i]);
      xyz[ch] += std::pow(10.0, -d) * viewing[i] * cmf[i];
    }
  }
  double green = -0.5445989 * xyz[0] + 1.5081673 * xyz[1] + 0.0205351 * xyz[2];
  // A green of 0.01 gives a density of 2; the logarithm needs a green above 0.
  return -std::log10(green);
}

}  // namespace

// The grey curve of a paper puts knots at -0.5 - D, -D, 0.5 - D, -1 and 0, which are in
// increasing order only for D-max > 1.5. The largest-exposure densities are the papers'
// D-log E end points.
TEST(PaperTables, DerivedMaximumDensityStaysWellAboveOnePointFive) {
  struct Case {
    const char* name;
    const double *c, *m, *y;
    // Densities for red, green and blue, in the order of the statusA tables in paperDMax.
    std::array<double, 3> endDensities;
  };
  // The last two cases share their dye tables and differ only in the end densities.
  const Case cases[] = {
      {"Fujifilm Crystal Archive", fujiCrystalArchiveDensityC, fujiCrystalArchiveDensityM, fujiCrystalArchiveDensityY,
       {2.86, 2.77, 2.55}},
      {"Kodak Endura", kodakEnduraDensityC, kodakEnduraDensityM, kodakEnduraDensityY, {2.61, 2.58, 2.50}},
      {"Kodak Endura (second measurement)", kodakEnduraDensityC, kodakEnduraDensityM, kodakEnduraDensityY,
       {2.67, 2.67, 2.45}},
  };
  for (const Case& c : cases) {
    double dmax = paperDMax(c.c, c.m, c.y, c.endDensities);
    // At D = 2 the knots are -2.5, -2, -1.5, -1 and 0. At D = 1.5 the third one, 0.5 - D, would
    // fall on -1, so the limit of 2 keeps a margin of 0.5.
    EXPECT_GT(dmax, 2.0) << c.name;
    EXPECT_LT(dmax, 3.2) << c.name;  // no denser than the status A readings suggest
  }
}
