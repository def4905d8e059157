/*
 * Checks how a color negative film estimates its three dye curves from two measured ones. The
 * difference of mid-scale and base density is searched for peaks, and the typical dyes of the
 * film's grade are moved to those peaks. The helpers build films with a chosen difference, so the
 * expected dyes are known beforehand. Later tests cover the JSON side: applying properties
 * estimates the dyes again, and a set with unusable densities is refused whole, leaving the film
 * as it was.
 */
#include "profiles/colornegativefilm.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/capture.h"

using halidor::Curve;
using namespace halidor::profiles;
using nlohmann::json;

namespace {

// The knots lie at 360 nm and every 10 nm after it, so the 44 samples end at 360 + 43 * 10 = 790
// nm.
DyeSpline _spline(const Curve& c) { return DyeSpline(c.data(), Curve::sampleCount, 360.0, 10.0); }

// A film whose dye difference (mid-scale minus base) is `difference`.
ColorNegativeFilm _film(const Curve& difference, ColorNegativeFilmGrade grade = ColorNegativeFilmGrade::consumer) {
  // The level of the base does not matter to the dyes, since it is part of both curves and cancels
  // out when they are subtracted, apart from rounding.
  const Curve base(0.2);
  return ColorNegativeFilm("id", "Film", "F", "", 200, ColorNegativeFilmBalance::daylight, grade, base,
                           base + difference);
}

// Curve moved `samples` grid steps toward the red; the first samples repeat sample 0.
Curve _shifted(const Curve& c, int samples) {
  Curve out;
  // With samples = 2, out[34] takes c[32], so the value at 680 nm moves to 700 nm, while out[0],
  // out[1] and out[2] all take c[0].
  for (int i = 0; i < 44; ++i) out[i] = c[std::max(0, i - samples)];
  return out;
}

constexpr double kSplineTolerance = 1e-9;  // the fine spline interpolates its knots

}  // namespace

TEST(ColorNegativeFilm, DefaultFilm) {
  const ColorNegativeFilm f;
  EXPECT_EQ(f.className(), "profiles.ColorNegativeFilm");
  EXPECT_FALSE(f.isEmpty());
  // The default constructor leaves the dyes at zero instead of estimating them; the last part of
  // ReadingPropertiesReestimates shows when that changes.
  for (const Curve& dye : f.dyeDensities) EXPECT_EQ(dye, Curve(0.0));
  EXPECT_EQ(f.baseDensity, Curve(0.0));
  EXPECT_EQ(f.iso, 100);
  EXPECT_EQ(f.colorBalance, ColorNegativeFilmBalance::daylight);
  EXPECT_EQ(f.grade, ColorNegativeFilmGrade::consumer);
}

TEST(ColorNegativeFilm, TypicalDyeSets) {
  const auto pro = ColorNegativeFilm::typicalProfessionalFilmDyeDensities();
  const auto consumer = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  for (int dye = 0; dye < 3; ++dye) {
    EXPECT_EQ(pro[dye].max(), 1.0);
    EXPECT_EQ(consumer[dye].max(), 1.0);
  }
  // Raw values at 360 nm over the raw peaks; the professional set has 0.03 added first.
  EXPECT_NEAR(pro[0][0], (0.36 + 0.03) / (0.999 + 0.03), 1e-12);
  // The raw magenta value is negative here. Adding 0.03 before the division makes it 0.01 / 1.031,
  // about 0.0097, so the order of the two steps matters: dividing first would give another curve.
  EXPECT_NEAR(pro[1][0], (-0.02 + 0.03) / (1.001 + 0.03), 1e-12);
  EXPECT_NEAR(pro[2][0], (0.01 + 0.03) / (0.999 + 0.03), 1e-12);
  EXPECT_EQ(pro[1].peak(), 540);
  EXPECT_NEAR(consumer[0][0], 0.23855 / 0.995, 1e-12);
  EXPECT_NEAR(consumer[1][43], 0.01 / 0.995, 1e-12);
  EXPECT_EQ(consumer[2][43], 0.0);
  EXPECT_EQ(consumer[0].peak(), 700);
}

TEST(ColorNegativeFilm, DyeOnItsTypicalPeakIsNotMoved) {
  const auto typical = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  for (int dye = 0; dye < 3; ++dye) {
    const ColorNegativeFilm f = _film(typical[dye]);
    // Compared with a tolerance because the difference goes through an addition, a subtraction and
    // a spline before it comes back.
    for (int i = 0; i < 44; ++i) EXPECT_NEAR(f.dyeDensities[dye][i], typical[dye][i], kSplineTolerance) << dye << " " << i;
  }
}

TEST(ColorNegativeFilm, DyeFollowsTheFilmsPeak) {
  // The film's difference is the typical cyan 20 nm further red: the estimated cyan is the
  // typical cyan moved by the same 20 nm, so its sample at 700 nm is the typical one at 680 nm.
  const auto typical = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  const ColorNegativeFilm f = _film(_shifted(typical[0], 2));
  const Curve expected = _shifted(typical[0], 2);
  for (int i = 0; i < 44; ++i) EXPECT_NEAR(f.dyeDensities[0][i], expected[i], kSplineTolerance) << i;
  EXPECT_NEAR(f.dyeDensities[0][34], typical[0][32], kSplineTolerance);
  // Professional grade: 10 nm toward the blue for yellow, clamped at 790 nm at the far end.
  const auto pro = ColorNegativeFilm::typicalProfessionalFilmDyeDensities();
  Curve blueward;
  // Each sample takes its neighbour 10 nm to the red, which moves the curve to the blue. The last
  // one has no neighbour and repeats sample 43, as a clamped read at 790 nm does.
  for (int i = 0; i < 44; ++i) blueward[i] = pro[2][std::min(43, i + 1)];
  const ColorNegativeFilm g = _film(blueward, ColorNegativeFilmGrade::pro);
  for (int i = 0; i < 44; ++i) EXPECT_NEAR(g.dyeDensities[2][i], blueward[i], kSplineTolerance) << i;
}

TEST(ColorNegativeFilm, FlatDifferencePeaksAtTheWindowStarts) {
  // Equal values: the shortest wavelength wins.
  for (double level : {0.0, 0.5}) {
    const DyeSpline flat = _spline(Curve(level));
    EXPECT_EQ(findPeak(flat, 680, 50), 680);
    EXPECT_EQ(findPeak(flat, 540, 30), 540);
    EXPECT_EQ(findPeak(flat, 440, 30), 440);
  }
  // The window ends before start + width.
  Curve ramp;
  for (int i = 0; i < 44; ++i) ramp[i] = i;
  // On a rising ramp the last position searched wins, so a start of 540 and a width of 30 cover
  // 540 to 569 nm, in steps of 1 nm.
  EXPECT_EQ(findPeak(_spline(ramp), 540, 30), 569);
}

TEST(ShiftSpline, ClampsTheReadPosition) {
  Curve ramp;
  for (int i = 0; i < 44; ++i) ramp[i] = i;
  const DyeSpline s = _spline(ramp);
  // The result has one value per nanometre from 360 to 790, hence 431. A positive shift moves the
  // curve to the red: index 25 stands for 385 nm and is read at 385 - 15 = 370 nm, where the ramp
  // is 1.
  const std::vector<double> fine = shiftSpline(s, 15.0);
  ASSERT_EQ(fine.size(), 431u);
  EXPECT_NEAR(fine[0], 0.0, 1e-12);   // 345 nm read as 360 nm
  EXPECT_NEAR(fine[15], 0.0, 1e-12);  // 360 nm
  EXPECT_NEAR(fine[25], 1.0, 1e-12);  // 370 nm
  const std::vector<double> back = shiftSpline(s, -1000.0);
  // Index 0 would be read at 360 + 1000 = 1360 nm, far past the last knot, so it is held at 790
  // nm, where the ramp is 43.
  EXPECT_NEAR(back[0], 43.0, 1e-12);  // everything read at 790 nm
  EXPECT_NEAR(back[430], 43.0, 1e-12);
}

TEST(ColorNegativeFilm, PropertiesKeysAndTypes) {
  const ColorNegativeFilm f("id", "Film", "F", "", 400, ColorNegativeFilmBalance::tungsten, ColorNegativeFilmGrade::pro,
                            Curve(0.3), Curve(0.9));
  const json props = f.getProfileProperties();
  std::vector<std::string> keys;
  for (auto it = props.begin(); it != props.end(); ++it) keys.push_back(it.key());
  // The order is alphabetical because nlohmann::json keeps object keys sorted by default. The dye
  // densities are not among the keys, as they are derived from the others.
  EXPECT_EQ(keys, (std::vector<std::string>{"baseDensity", "colorBalance", "grade", "iso", "midScaleNeutralDensity"}));
  EXPECT_EQ(props["colorBalance"], "tungsten");
  EXPECT_EQ(props["grade"], "pro");
  EXPECT_TRUE(props["iso"].is_number_integer());
  EXPECT_EQ(props["iso"], 400);
}

TEST(ColorNegativeFilm, EnumerationNames) {
  struct Case {
    json in;
    ColorNegativeFilmBalance balance;
    ColorNegativeFilmGrade grade;
  };
  using B = ColorNegativeFilmBalance;
  using G = ColorNegativeFilmGrade;
  // Every input is read as both enumerations. A name of the other enumeration, an unknown name, a
  // number or null does not throw but gives daylight and consumer.
  const Case cases[] = {{"daylight", B::daylight, G::consumer}, {"tungsten", B::tungsten, G::consumer},
                        {"pro", B::daylight, G::pro},           {"consumer", B::daylight, G::consumer},
                        {"semi", B::daylight, G::consumer},     {5, B::daylight, G::consumer},
                        {nullptr, B::daylight, G::consumer}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.get<B>(), c.balance) << c.in;
    EXPECT_EQ(c.in.get<G>(), c.grade) << c.in;
  }
  // Values outside the enumeration are written as the same fallback names.
  EXPECT_EQ(json(static_cast<B>(7)), "daylight");
  EXPECT_EQ(json(static_cast<G>(-1)), "consumer");
}

TEST(ColorNegativeFilm, ReadingPropertiesReestimates) {
  const auto typical = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  ColorNegativeFilm f = _film(typical[1]);
  const ColorNegativeFilm proFilm = _film(typical[1], ColorNegativeFilmGrade::pro);
  // The same curves must give different dyes for the two grades, otherwise the comparisons below
  // would pass even without a new estimate.
  ASSERT_NE(f.dyeDensities, proFilm.dyeDensities);

  // Only the grade is given. The film keeps its curves and estimates from them again, so it has to
  // end with exactly the dyes of a film built as pro.
  std::string out = halidor::test::captureStdout([&] { EXPECT_TRUE(f.applyProperties(json{{"grade", "pro"}})); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.grade, ColorNegativeFilmGrade::pro);
  EXPECT_EQ(f.dyeDensities, proFilm.dyeDensities);

  // An unknown grade is not a failed field: it sets consumer without a warning, replacing the pro
  // set just before, and the dyes follow.
  out = halidor::test::captureStdout([&] { EXPECT_TRUE(f.applyProperties(json{{"grade", "semi"}})); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.grade, ColorNegativeFilmGrade::consumer);
  EXPECT_EQ(f.dyeDensities, _film(typical[1]).dyeDensities);

  // A string for iso does fail. It gives one warning, iso stays at 200 and the call still returns
  // true.
  out = halidor::test::captureStdout([&] { EXPECT_TRUE(f.applyProperties(json{{"iso", "fast"}})); });
  EXPECT_EQ(out.rfind("WARNING, failed to load field iso: ", 0), 0u);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(f.iso, 200);

  // A default film gets dyes once properties are applied.
  ColorNegativeFilm g;
  EXPECT_TRUE(g.applyProperties(json::object()));
  EXPECT_NE(g.dyeDensities[0], Curve(0.0));
}

TEST(ColorNegativeFilm, UnusableDensitiesRefuseTheWholeSet) {
  // A consumer film given the identity, grade and curves of another film, one curve unusable:
  // nothing may change, neither the identity nor the grade nor the dyes.
  const auto typical = ColorNegativeFilm::typicalConsumerFilmDyeDensities();
  const ColorNegativeFilm original = _film(typical[0]);
  const double nan = std::nan("");
  Curve withNaN(0.4);
  withNaN[20] = nan;
  Curve withInfinity(0.4);
  withInfinity[3] = INFINITY;
  struct Case {
    const char* what;
    Curve base, mid;
  };
  // The last row has finite curves, but 1e308 - (-1e308) is 2e308, above the largest double of
  // about 1.8e308. The difference becomes infinite, so checking each curve alone would not catch
  // it.
  const Case cases[] = {
      {"NaN base", withNaN, Curve(0.9)},
      {"NaN mid-scale", Curve(0.2), withNaN},
      {"infinite mid-scale", Curve(0.2), withInfinity},
      {"difference overflows", Curve(-1e308), Curve(1e308)},
  };
  for (const Case& c : cases) {
    const json properties = {{"name", "Other"}, {"id", "other-id"},      {"grade", "pro"},
                             {"iso", 1600},     {"baseDensity", c.base}, {"midScaleNeutralDensity", c.mid}};
    // Both ways in are tried, the bare properties and the envelope with its class name, and both
    // must refuse the set.
    for (const bool wholeEnvelope : {false, true}) {
      // A fresh copy for each run, so a change that slips through in one case cannot affect the
      // next.
      ColorNegativeFilm film = original;
      // Starts as true, so the false expected below can only come from the call.
      bool applied = true;
      const std::string out = halidor::test::captureStdout([&] {
        applied = wholeEnvelope
                      ? film.setStateFromJSON({{"class", "profiles.ColorNegativeFilm"}, {"properties", properties}})
                      : film.applyProperties(properties);
      });
      EXPECT_FALSE(applied) << c.what;
      EXPECT_EQ(out, "WARNING, refusing color negative film properties: a density is not a finite number\n") << c.what;
      EXPECT_TRUE(film == original) << c.what;
      EXPECT_EQ(film.name, "Film") << c.what;
      EXPECT_EQ(film.grade, ColorNegativeFilmGrade::consumer) << c.what;
      EXPECT_EQ(film.iso, 200) << c.what;
      EXPECT_EQ(film.dyeDensities, original.dyeDensities) << c.what;
    }
  }

  // The same set with usable curves is taken whole.
  ColorNegativeFilm film = original;
  // The difference is typical[0] again, so the dyes must match those of a pro film built directly
  // from it.
  EXPECT_TRUE(film.applyProperties({{"name", "Other"},
                                    {"grade", "pro"},
                                    {"baseDensity", Curve(0.2)},
                                    {"midScaleNeutralDensity", Curve(0.2) + typical[0]}}));
  EXPECT_EQ(film.name, "Other");
  EXPECT_EQ(film.grade, ColorNegativeFilmGrade::pro);
  EXPECT_EQ(film.dyeDensities, _film(typical[0], ColorNegativeFilmGrade::pro).dyeDensities);
}

TEST(ColorNegativeFilm, JSONRoundTrip) {
  const auto typical = ColorNegativeFilm::typicalProfessionalFilmDyeDensities();
  const ColorNegativeFilm f("id-x", "Film", "F", "two\nlines", 800, ColorNegativeFilmBalance::tungsten,
                            ColorNegativeFilmGrade::pro, Curve(0.3), Curve(0.3) + typical[0] + typical[2]);
  ColorNegativeFilm g;
  EXPECT_TRUE(g.setStateFromJSON(f.toJSON()));
  EXPECT_TRUE(g == f);
  // The dyes are not stored, so g has to estimate them from the curves and grade it read. Exact
  // equality also requires the densities to survive the trip unrounded.
  EXPECT_EQ(g.dyeDensities, f.dyeDensities);
  EXPECT_EQ(g.iso, 800);
  EXPECT_EQ(g.colorBalance, ColorNegativeFilmBalance::tungsten);
}
