#include "core/curve.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/jsonutil.h"
#include "support/capture.h"

using halidor::Curve;
using nlohmann::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sample i = 10 i + 1, so every sample differs.
Curve ramp() {
  Curve c;
  for (size_t i = 0; i < Curve::sampleCount; ++i) c[i] = 10.0 * i + 1.0;
  return c;
}

// Sample index of a wavelength in nm.
size_t at(int nm) { return static_cast<size_t>((nm - 360) / 10); }

}  // namespace

TEST(Curve, ConstructionTakesExactlyFortyFourPoints) {
  try {
    Curve c(std::vector<double>(43, 1.0));
    FAIL() << "43 points were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incorrect number of points");
  }
  std::vector<double> points(44);
  for (size_t i = 0; i < points.size(); ++i) points[i] = static_cast<double>(i);
  Curve c(points);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_EQ(c[43], 43.0);
  EXPECT_EQ(Curve().sum(), 0.0);
  EXPECT_EQ(Curve(2.0).average(), 2.0);
}

TEST(Curve, ExtremesAndPeak) {
  Curve twoMaxima(1.0);
  twoMaxima[at(550)] = 5.0;
  twoMaxima[at(600)] = 5.0;
  EXPECT_EQ(twoMaxima.peak(), 550);  // the shorter wavelength wins a tie
  EXPECT_EQ(Curve(kNaN).peak(), 350);  // no sample qualifies
  EXPECT_EQ(Curve(-kInf).peak(), 350);

  EXPECT_EQ(Curve(kInf).min(), DBL_MAX);
  EXPECT_EQ(Curve(-kInf).max(), -DBL_MAX);
  Curve withNaN = ramp();
  withNaN[0] = kNaN;
  withNaN[43] = kNaN;
  EXPECT_EQ(withNaN.min(), 11.0);
  EXPECT_EQ(withNaN.max(), 421.0);
}

TEST(Curve, CentroidIsTheWeightedMeanWavelength) {
  Curve single;
  single[at(550)] = 3.0;
  EXPECT_EQ(single.centroid(), 550);
  Curve pair;
  pair[at(500)] = 1.0;
  pair[at(610)] = 1.0;
  EXPECT_EQ(pair.centroid(), 555);
  EXPECT_EQ(Curve(1.0).centroid(), 575);  // (360 + 790) / 2
  // No weight: no centroid, reported as 0 rather than an undefined conversion.
  EXPECT_EQ(Curve().centroid(), 0);
  Curve cancelling;
  cancelling[0] = 1.0;
  cancelling[1] = -1.0;
  EXPECT_EQ(cancelling.centroid(), 0);
}

TEST(Curve, GetYInterpolatesOverTheNormalisedRange) {
  const Curve c = ramp();
  EXPECT_EQ(c.getY(0.0), 1.0);
  EXPECT_EQ(c.getY(1.0), 431.0);
  EXPECT_DOUBLE_EQ(c.getY(0.5), 216.0);  // halfway between samples 21 (211) and 22 (221)
  EXPECT_NEAR(c.getY(10.5 / 43.0), 106.0, 1e-12);  // rounding of the position only
  // Outside [0, 1] the position is clamped to the ends.
  EXPECT_EQ(c.getY(-0.5), 1.0);
  EXPECT_EQ(c.getY(7.0), 431.0);
  EXPECT_EQ(c.getY(kInf), 431.0);
  EXPECT_TRUE(std::isnan(c.getY(kNaN)));
}

TEST(Curve, ElementWiseArithmetic) {
  const Curve a = ramp();
  const Curve b(2.0);
  const size_t i = 5;  // a[i] = 51
  EXPECT_EQ((a * 2.0)[i], 102.0);
  EXPECT_EQ((a + 1.5)[i], 52.5);
  EXPECT_EQ((a + b)[i], 53.0);
  EXPECT_EQ((a - b)[i], 49.0);
  EXPECT_EQ((a * b)[i], 102.0);
  EXPECT_EQ((a / b)[i], 25.5);
  EXPECT_EQ(a[i], 51.0);  // operands unchanged

  Curve divisor(4.0);
  divisor[7] = 0.0;
  divisor[8] = -0.0;
  const Curve q = Curve(1.0) / divisor;
  EXPECT_EQ(q[6], 0.25);
  EXPECT_EQ(q[7], 0.0);
  EXPECT_EQ(q[8], 0.0);

  Curve left(3.0), right(1.0);
  left[0] = kNaN;
  right[1] = kNaN;
  right[2] = 5.0;
  const Curve low = left.intersection(right);
  EXPECT_EQ(low[0], 1.0);  // a NaN loses to a number
  EXPECT_EQ(low[1], 3.0);
  EXPECT_EQ(low[2], 3.0);
  EXPECT_EQ(low[3], 1.0);
}

TEST(Curve, EqualityIsBitwise) {
  EXPECT_FALSE(Curve(0.0) == Curve(-0.0));
  EXPECT_TRUE(Curve(0.0) != Curve(-0.0));
  EXPECT_TRUE(Curve(kNaN) == Curve(kNaN));
  EXPECT_TRUE(ramp() == ramp());
  Curve other = ramp();
  other[43] = std::nextafter(other[43], 0.0);
  EXPECT_TRUE(ramp() != other);
}

TEST(Curve, JSONForm) {
  const Curve c = ramp();
  json j = {{"left over", 1}};
  to_json(j, c);
  EXPECT_EQ(j.dump().substr(0, 27), R"({"interval":10,"points":[1.)");
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["start"], 360);
  EXPECT_TRUE(j["start"].is_number_integer());
  ASSERT_EQ(j["points"].size(), 44u);
  EXPECT_TRUE(j["points"][0].is_number_float());

  Curve back(7.0);
  std::string out = halidor::test::captureStdout([&] { from_json(j, back); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(back == c);
  // Through the field helper, as profiles read their curves.
  Curve field;
  EXPECT_TRUE(halidor::safeCopyJSONValue(json{{"curve", j}}, "curve", field));
  EXPECT_TRUE(field == c);
}

TEST(Curve, JSONWithoutUsablePoints) {
  const std::string missing =
      "Warning: Unable to load curve points array, since it is missing or not the correct size.\n";
  const json cases[] = {json{{"points", {1.0, 2.0}}}, json{{"start", 360}}, json{{"points", "x"}}, json::array()};
  for (const json& j : cases) {
    Curve c = ramp();
    EXPECT_EQ(halidor::test::captureStdout([&] { from_json(j, c); }), missing) << j.dump();
    EXPECT_TRUE(c == ramp()) << j.dump();
  }

  // A non-number among 44 elements: the field warning, and the curve becomes zeros.
  json j = ramp();
  j["points"][20] = "x";
  Curve c = ramp();
  EXPECT_EQ(halidor::test::captureStdout([&] { from_json(j, c); }),
            "WARNING, failed to load field points: [json.exception.type_error.302] type must be number, but is "
            "string\n");
  EXPECT_TRUE(c == Curve());
}

TEST(Curve, InterpolationFormulas) {
  const double y[4] = {1.0, 0.0, 1.0, 4.0};  // k^2 at k = -1, 0, 1, 2
  for (double mu : {0.0, 1.0}) {  // every formula runs from y1 to y2
    const double expected = mu == 0.0 ? y[1] : y[2];
    EXPECT_DOUBLE_EQ(Curve::interpolate(y[0], y[1], y[2], y[3], mu), expected);
    EXPECT_DOUBLE_EQ(halidor::CubicInterpolate(y[0], y[1], y[2], y[3], mu), expected);
    EXPECT_DOUBLE_EQ(halidor::CubicInterpolate2(y[0], y[1], y[2], y[3], mu), expected);
    EXPECT_DOUBLE_EQ(halidor::HermiteInterpolate(y[0], y[1], y[2], y[3], mu, 0.3, -0.2), expected);
  }
  for (double mu : {0.25, 0.5, 0.8}) {
    EXPECT_DOUBLE_EQ(Curve::interpolate(7.0, 2.0, 4.0, -9.0, mu), 2.0 + 2.0 * mu);
    // Catmull-Rom reproduces a quadratic through equally spaced samples.
    EXPECT_NEAR(halidor::CubicInterpolate2(y[0], y[1], y[2], y[3], mu), mu * mu, 1e-15);
    // Tension 0 and bias 0 are the Catmull-Rom tangents; tension 1 flattens them to zero.
    EXPECT_NEAR(halidor::HermiteInterpolate(y[0], y[1], y[2], y[3], mu, 0.0, 0.0), mu * mu, 1e-15);
    EXPECT_NEAR(halidor::HermiteInterpolate(y[0], y[1], y[2], y[3], mu, 1.0, 0.0), 3 * mu * mu - 2 * mu * mu * mu,
                1e-15);
  }
  // The cubic through 0, 1, 2, 3 at mu = 0.25 (a0 = 2, a1 = -3, a2 = 2, a3 = 1).
  EXPECT_DOUBLE_EQ(halidor::CubicInterpolate(0.0, 1.0, 2.0, 3.0, 0.25), 1.34375);
}
