// "renderer.color_neg.2023" drawn through GLRenderer and compared with a double-precision
// reference of its per-pixel model.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/programs.h"
#include "gpu/shaders.h"
#include "main_program_support.h"

namespace names = halidor::programs::colorNeg;
namespace common = halidor::programs::common;
namespace reference = halidor::test::reference;
using halidor::ColorSpace;

namespace {

constexpr int kTableRows = 4096;  // as the process builds them
// Dye amounts run from 0 to this value. The reference divides by it to find the position in
// dyeToLogY, so a dye of 2.475 reads the middle of that table.
constexpr double kDyeMax = 4.95;
// Both sides must exceed 1, since gradientSource divides by width - 1 and height - 1.
const cv::Size kSize(16, 16);

// A one-column table of kTableRows rows holding fn(t), t = 0 on the first row to 1 on the last,
// rounded to half floats as the texture stores it.
cv::Mat makeTable(std::function<double(double)> fn) {
  cv::Mat table(kTableRows, 1, CV_32F);
  for (int i = 0; i < kTableRows; ++i) table.at<float>(i) = float(fn(double(i) / (kTableRows - 1)));
  return halidor::test::roundToHalf(table);
}

struct Case {
  std::string label;
  cv::Matx33d inputTransform = cv::Matx33d::eye();
  cv::Vec3d dMin = {0, 0, 0};
  // With these defaults pd equals xd: A passes the densities through, and the product, square and
  // cubic blocks add nothing.
  cv::Matx33d A = cv::Matx33d::eye(), Bf = cv::Matx33d::zeros(), C = cv::Matx33d::zeros(), D = cv::Matx33d::zeros(),
              E = cv::Matx33d::zeros(), F = cv::Matx33d::zeros();
  cv::Vec3d G = {0, 0, 0};
  // Range of log2 exposure (-pd) that the sensitivity tables span. Its width is 9.966 =
  // log2(1000), so the default ramps with density 3t give a reflectance of 2^(pd + sensiMin); a
  // source value of 1 has pd = 0, t = 0.567 and reflectance 0.020.
  double sensiMin = -5.647277761308516, sensiMax = 4.318506523353571;
  // Linear ramps over the whole dye range, and 0 to 3 of base-10 density.
  cv::Mat sensiC = makeTable([](double t) { return kDyeMax * t; });
  // Must stay declared after sensiC, as members initialise in declaration order. The three headers
  // share one buffer, so replace a table by assigning a new Mat; writing into one in place would
  // change all three.
  cv::Mat sensiM = sensiC, sensiY = sensiC;
  cv::Matx33d ccm = cv::Matx33d::eye();
  cv::Mat dyeToLogY = makeTable([](double t) { return 3 * t; });
  cv::Matx33d pmat = cv::Matx33d::eye();
  double B = 1;
  // Both starts are on the -pd axis. Highlight recovery acts below its start and shadow recovery
  // above its own, so between -3.65 and -1.33 both act.
  double highlightRecovery = 0, highlightRecoveryStart = -1.328771237954945;
  double shadowRecovery = 0, shadowRecoveryStart = -3.6541209043760987;
  double brightness = 0, contrast = 0;
  ColorSpace output = halidor::sRGBLinear;
  bool bgr = false, srgb = false;
  // The source is 2^-u per channel, u uniform in [uLo, uHi]: scanner densities before dMin.
  double uLo = -6, uHi = 8;
};

// The program is selected first, as the values that follow are meant for it. The suite shares one
// renderer, so fields at their defaults are set too, and no case relies on the one drawn before.
void applyCase(halidor::GLRenderer& renderer, const Case& s) {
  renderer.setRendererProgram(names::name);
  renderer.set(common::sourceTexture_bgrOrder, int(s.bgr));
  renderer.set(common::sourceTexture_hasSRGBGammaCurve, int(s.srgb));
  renderer.set(common::hasFalloffCalibrationTexture, 0);
  renderer.setTexture(common::falloffCalibrationTexture, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
  renderer.set(names::inputColorSpaceTransform, s.inputTransform);
  renderer.set(names::inputWhitePoint, cv::Vec3d(1, 1, 1));
  // colorNegReference has no flare term, so a program that subtracted this 0.01 would fail to
  // match it in the darker pixels.
  renderer.set(names::scanningFlareCorrection, 0.01);
  renderer.set(names::dMin, s.dMin);
  renderer.set(names::xd2pd9A, s.A);
  renderer.set(names::xd2pd9B, s.Bf);
  renderer.set(names::xd2pd9C, s.C);
  renderer.set(names::xd2pd9D, s.D);
  renderer.set(names::xd2pd9E, s.E);
  renderer.set(names::xd2pd9F, s.F);
  renderer.set(names::xd2pd9G, s.G);
  renderer.set(names::sensiMin, s.sensiMin);
  renderer.set(names::sensiMax, s.sensiMax);
  renderer.setTexture(names::sensiC, s.sensiC);
  renderer.setTexture(names::sensiM, s.sensiM);
  renderer.setTexture(names::sensiY, s.sensiY);
  renderer.set(names::ccm, s.ccm);
  renderer.setTexture(names::dyeToLogY, s.dyeToLogY);
  renderer.set(names::pmat, s.pmat);
  renderer.set(names::B, s.B);
  renderer.set(names::highlightRecovery, s.highlightRecovery);
  renderer.set(names::highlightRecoveryStart, s.highlightRecoveryStart);
  renderer.set(names::shadowRecovery, s.shadowRecovery);
  renderer.set(names::shadowRecoveryStart, s.shadowRecoveryStart);
  renderer.set(names::outputBrightness, s.brightness);
  renderer.set(names::outputContrast, s.contrast);
}

// Follows one texel from scanner density to printing density, exposure, dye, reflectance, XYZ and
// output RGB. Nothing is cut off above 1, so a caller must compare with unclamped output.
cv::Vec3d colorNegReference(const Case& s, cv::Vec3f texel) {
  cv::Vec3d c = s.inputTransform * reference::readSource(texel, s.bgr, s.srgb, false, 1);
  // Scanner density, with linear values below 1e-7 taken as 1e-7.
  cv::Vec3d xd;
  for (int i = 0; i < 3; ++i) xd[i] = -std::log2(std::max(c[i], 1e-7)) - s.dMin[i];
  double r = xd[0], g = xd[1], b = xd[2];
  // The order of the products matters, because each matrix column belongs to one of them. For xd =
  // (1, 2, 3), Bf multiplies (2, 6, 3), C (1, 4, 9), D (2, 3, 4), E (12, 9, 18) and F (1, 8, 27).
  cv::Vec3d pd = s.A * xd + s.Bf * cv::Vec3d(r * g, g * b, b * r) + s.C * cv::Vec3d(r * r, g * g, b * b) +
                 s.D * cv::Vec3d(r * r * g, r * r * b, g * g * r) + s.E * cv::Vec3d(g * g * b, b * b * r, b * b * g) +
                 s.F * cv::Vec3d(r * r * r, g * g * g, b * b * b) + s.G;

  double a = (pd[0] + pd[1] + pd[2]) / 3;
  a = -std::clamp(-a, s.sensiMin, s.sensiMax);
  // The recovery curves work on exposure, hence the sign change going in and coming out. At -a =
  // sensiMin an amount of 0.8 lifts the exposure by 0.8 * 0.433 / 2 * 9.966 = 1.73; the shift
  // falls smoothly to 0 at the start value.
  double h = -reference::compressShadows(s.highlightRecoveryStart, s.sensiMin, s.sensiMax, -a, s.highlightRecovery);
  double sh = -reference::compressHighlights(s.shadowRecoveryStart, s.sensiMin, s.sensiMax, -a, s.shadowRecovery);
  // Both shifts are measured from the same a and then added, not chained. One sum goes to all
  // channels, which keeps the differences between them.
  pd += cv::Vec3d::all((h - a) + (sh - a));

  cv::Vec3d t;
  // Clamped again per channel, since a single channel can lie outside the range even when the mean
  // does not, and the shift can push it further.
  for (int i = 0; i < 3; ++i) t[i] = (std::clamp(-pd[i], s.sensiMin, s.sensiMax) - s.sensiMin) / (s.sensiMax - s.sensiMin);
  cv::Vec3d cmy = s.ccm * cv::Vec3d(reference::table(s.sensiC, t[0]), reference::table(s.sensiM, t[1]),
                                    reference::table(s.sensiY, t[2]));
  cv::Vec3d reflectance;
  // The dye matrix can give amounts below 0 or above kDyeMax, so they are clamped before the table
  // is read.
  for (int i = 0; i < 3; ++i)
    reflectance[i] = std::pow(10.0, -reference::table(s.dyeToLogY, std::clamp(cmy[i], 0.0, kDyeMax) / kDyeMax));
  cv::Vec3d xyz = s.pmat * reflectance * s.B;

  if (s.brightness != 0) xyz = reference::brightness(xyz, reference::whiteD50, s.brightness);
  // A contrast of 0 means off, not the flattest curve; any other value also brings the clamp to
  // ProPhoto RGB.
  if (s.contrast != 0.0) {
    cv::Vec3d p = reference::clamp01(reference::xyzToProPhoto * xyz);
    xyz = reference::proPhotoToXYZ * reference::contrast(p, s.contrast);
  }
  // Takes the D50 white (0.964, 1, 0.825) to about (0.950, 1.000, 1.089), the D65 white that
  // xyzToSRGB expects.
  const cv::Matx33d d50ToD65(0.9845, -0.0547, 0.0677, -0.0060, 1.0048, 0.0012, 0, 0, 1.3196);
  cv::Vec3d out = reference::xyzToSRGB * (d50ToD65 * xyz);
  // The output space only decides whether the curve is applied. Encoding turns negative components
  // into 0, while linear outputs keep them.
  if (s.output == halidor::sRGB || s.output == halidor::DisplayP3) out = reference::encodeSRGB(out);
  return out;
}

// Source of transmissions 2^-u, rounded to half floats.
cv::Mat densitySource(const Case& s) {
  cv::Mat u = halidor::test::gradientSource(kSize, s.uLo, s.uHi), source;
  // 2^-u is computed as exp(-u ln 2), so even steps of u are even steps of density: u = 3 gives
  // 0.125.
  cv::exp(u * -std::log(2.0), source);
  return halidor::test::roundToHalf(source);
}

// Needs the suite's renderer, so it can only be called from a test of this fixture.
cv::Mat render(const Case& s, const cv::Mat& source) {
  applyCase(*halidor::test::MainProgramTest::renderer, s);
  return halidor::test::renderSource(*halidor::test::MainProgramTest::renderer, source, s.output);
}

// The expected values are listed row by row, the order in which expectRenderNear indexes them; the
// source must have size kSize.
void expectMatchesReference(const Case& s, const cv::Mat& source) {
  std::vector<cv::Vec3d> expected;
  for (int y = 0; y < kSize.height; ++y)
    for (int x = 0; x < kSize.width; ++x) expected.push_back(colorNegReference(s, source.at<cv::Vec3f>(y, x)));
  // Half-float tables, source and output.
  halidor::test::expectRenderNear(render(s, source), expected, 2e-3, s.label);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    Case s;
    // Here -pd = -u runs from -8 to 6, past the table range of -5.65 to 4.32 on both sides.
    s.label = "identity polynomial, ramp tables; densities beyond both table ends";
    all.push_back(s);
  }
  {
    Case s;
    s.label = "input transform, dMin and all seven polynomial blocks";
    s.inputTransform = cv::Matx33d(0.9, 0.1, 0.05, 0.05, 0.8, 0.1, 0.02, 0.15, 0.95);
    s.dMin = {0.5, 0.8, 1.1};
    // Apart from the diagonal F, these matrices are not symmetric, so a transposed upload would
    // change the result.
    s.A = cv::Matx33d(0.9, 0.1, -0.05, 0.05, 1.1, 0.1, -0.1, 0.2, 0.8);
    s.Bf = cv::Matx33d(0.02, -0.01, 0.03, 0.01, 0.02, -0.02, -0.03, 0.01, 0.02);
    s.C = cv::Matx33d(-0.02, 0.01, 0, 0.01, 0.03, 0.01, 0, -0.01, 0.02);
    s.D = cv::Matx33d(0.004, -0.002, 0.001, 0.002, 0.003, -0.001, -0.002, 0.001, 0.003);
    s.E = cv::Matx33d(-0.001, 0.002, 0.003, 0.002, -0.003, 0.001, 0.001, 0.002, -0.002);
    s.F = cv::Matx33d(0.003, 0, 0, 0, -0.002, 0, 0, 0, 0.001);
    s.G = {0.1, -0.2, 0.3};
    s.uLo = 0, s.uHi = 6;
    all.push_back(s);
  }
  {
    // Mean printing exposures cross both cutoffs; the process passes minus its shadow setting.
    Case s;
    s.label = "highlight and shadow recovery";
    s.highlightRecovery = 0.8;
    // A negative amount pushes exposures above the start further up instead of compressing them.
    s.shadowRecovery = -0.7;
    s.uLo = -4, s.uHi = 6.5;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "three sensitivity tables, dye matrix, dye table, pmat and B";
    // The three tables have different shapes, so swapped channels would show.
    s.sensiC = makeTable([](double t) { return kDyeMax * t * t; });
    s.sensiM = makeTable([](double t) { return 2.4 + 2.4 * std::sin(3 * t - 1.5); });
    s.sensiY = makeTable([](double t) { return kDyeMax * std::sqrt(t); });
    // At the first pixel all three tables are read at their last row, and the third dye becomes
    // 6.95, which exercises the clamp to kDyeMax.
    s.ccm = cv::Matx33d(1.1, -0.2, 0.05, -0.1, 1.05, -0.15, 0.3, -0.1, 1.2);
    s.dyeToLogY = makeTable([](double t) { return 0.05 + 2.5 * std::pow(t, 1.2); });
    s.pmat = cv::Matx33d(0.45, 0.35, 0.15, 0.25, 0.65, 0.1, 0.02, 0.1, 0.7);
    s.B = 1.23;
    all.push_back(s);
  }
  for (double b : {0.5, -0.5}) {
    Case s;
    s.label = "brightness " + std::to_string(b);
    s.brightness = b;
    all.push_back(s);
  }
  // The exponents are 1 for 0.5, 0.82 for 0.2 (flatter) and 1.8 for 1.0 (steeper).
  for (double k : {0.5, 0.2, 1.0}) {
    Case s;
    s.label = "contrast " + std::to_string(k) + " in ProPhoto RGB";
    s.contrast = k;
    all.push_back(s);
  }
  for (ColorSpace output : {halidor::sRGB, halidor::DisplayP3, halidor::DisplayP3Linear}) {
    Case s;
    s.label = "output " + std::to_string(int(output)) + ", unclamped";
    s.output = output;
    s.B = 1.6;  // some components above 1
    all.push_back(s);
  }
  {
    Case s;
    s.label = "sRGB-encoded bgr source";
    // The texels stay 2^-u; the flags only change how they are read, so a stored 0.5 counts as
    // 0.214.
    s.bgr = s.srgb = true;
    all.push_back(s);
  }
  return all;
}

class RendererColorNegProgram : public halidor::test::MainProgramTest {};

}  // namespace

TEST_F(RendererColorNegProgram, SourceOpensWithTheExtensionLinesAndDeclaresNoThreeDimensionalSampler) {
  auto declared = halidor::test::expectMainProgramSource(halidor::shaderSource(names::name), names::uniforms);
  // A 3-D sampler left on unit 0 beside the 2-D ones makes Mesa refuse the draw.
  for (const auto& [name, type] : declared) EXPECT_NE(type, "sampler3D") << name;
}

TEST_F(RendererColorNegProgram, MatchesTheReferenceModel) {
  for (const Case& s : cases()) expectMatchesReference(s, densitySource(s));
}

TEST_F(RendererColorNegProgram, ContrastZeroSkipsTheProPhotoClampThatHalfApplies) {
  Case skip, clampOnly;
  // At 0.5 the exponent is 1 and the curve returns v itself, which leaves the clamp as the only
  // difference.
  clampOnly.contrast = 0.5;
  cv::Mat source = densitySource(skip);
  cv::Mat a = render(skip, source), b = render(clampOnly, source);
  // Saturated dye colours lie outside ProPhoto RGB, so the clamp must show somewhere.
  EXPECT_GT(cv::norm(a, b, cv::NORM_INF), 0.01);
}

TEST_F(RendererColorNegProgram, RecoveryShiftsAllChannelsAlike) {
  // Ramp tables and identity matrices make every channel's XYZ 10^(-k (-pd - sensiMin)) while no
  // table end is reached, so a common shift of pd leaves log10 of the channel ratios unchanged.
  Case plain;
  plain.uLo = -2, plain.uHi = 4;  // printing exposures well inside the tables
  // A density of t instead of 3t keeps reflectances between 0.1 and 1, where half-float rounding
  // hardly disturbs the ratios.
  plain.dyeToLogY = makeTable([](double t) { return t; });
  Case recovered = plain;
  recovered.highlightRecovery = 0.9;
  recovered.shadowRecovery = -0.9;
  cv::Mat source = densitySource(plain);
  cv::Mat a = render(plain, source), b = render(recovered, source);
  const cv::Matx33d d50ToD65(0.9845, -0.0547, 0.0677, -0.0060, 1.0048, 0.0012, 0, 0, 1.3196);
  // Undoing the last two matrices gives back XYZ, which works only because the output is linear
  // and brightness and contrast are off.
  const cv::Matx33d toXYZ = (reference::xyzToSRGB * d50ToD65).inv();
  for (int i = 0; i < int(source.total()); ++i) {
    cv::Vec4f pa = a.at<cv::Vec4f>(i), pb = b.at<cv::Vec4f>(i);
    cv::Vec3d xa = toXYZ * cv::Vec3d(pa[0], pa[1], pa[2]), xb = toXYZ * cv::Vec3d(pb[0], pb[1], pb[2]);
    // Half-float outputs of about 0.1 to 0.7: log10 ratios to within 0.01.
    EXPECT_NEAR(std::log10(xa[0] / xa[1]), std::log10(xb[0] / xb[1]), 0.01) << i;
    EXPECT_NEAR(std::log10(xa[2] / xa[1]), std::log10(xb[2] / xb[1]), 0.01) << i;
  }
  EXPECT_GT(cv::norm(a, b, cv::NORM_INF), 0.01);  // the recovery did act
}

TEST_F(RendererColorNegProgram, BlackAndNegativeSourceGiveFiniteOutput) {
  Case s;
  s.label = "black and negative source";
  s.inputTransform = cv::Matx33d(1, -0.3, 0, 0, 1, -0.3, -0.3, 0, 1);
  s.dMin = cv::Vec3d::all(20);  // brings the floor's density, -log2(1e-7) = 23.25, inside the tables
  cv::Mat source = halidor::test::gradientSource(kSize, -0.25, 0.3);
  // The gradient moves in steps of 0.55 / 15 and passes over 0 without hitting it, so exact black
  // is written in by hand.
  source.at<cv::Vec3f>(0, 0) = cv::Vec3f(0, 0, 0);
  cv::Mat rendered = render(s, source);
  // Without the floor at 1e-7, the logarithm of 0 or of a negative value would be infinite or NaN,
  // which checkRange rejects.
  EXPECT_TRUE(cv::checkRange(rendered));
  expectMatchesReference(s, source);
}
