// "renderer.legacy" drawn through GLRenderer and compared with a double-precision reference of
// its per-pixel model, the 3-D lookups done by LUT3D::getValue.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lut3d.h"
#include "gpu/programs.h"
#include "gpu/shaders.h"
#include "main_program_support.h"

namespace names = halidor::programs::legacy;
namespace common = halidor::programs::common;
namespace reference = halidor::test::reference;
using halidor::ColorSpace;

namespace {

// Fills a table by calling fn at the grid points of the box from mins to maxes. fn gets
// coordinates in the units of the box, not grid indices, and works in double; the cells keep its
// result rounded to float.
LUT3D makeTable(int samples, cv::Vec3d mins, cv::Vec3d maxes, std::function<cv::Vec3d(cv::Vec3d)> fn) {
  LUT3D table(samples, 3);
  table.populate<3>(
      [&](const double* in, cv::Vec3f& cell) {
        cv::Vec3d out = fn({in[0], in[1], in[2]});
        cell = cv::Vec3f(float(out[0]), float(out[1]), float(out[2]));
      },
      mins[0], maxes[0], mins[1], maxes[1], mins[2], maxes[2]);
  return table;
}

// Returns its input for values inside the box [lo, hi] on each axis. A case whose values leave [0,
// 1] on the way to a table needs a wider box, or the lookup no longer passes them through.
LUT3D identityTable(double lo = 0, double hi = 1) {
  return makeTable(16, cv::Vec3d::all(lo), cv::Vec3d::all(hi), [](cv::Vec3d v) { return v; });
}

// A table mapping its box linearly onto [0, 1]³ and then through the inverse of xyzToSRGB, so
// the program's output shows the normalised table input directly. Its cells are linear in the
// input, so trilinear interpolation reproduces them exactly.
LUT3D linearSRGBToXYZTable(cv::Vec3d mins, cv::Vec3d maxes) {
  cv::Matx33d toXYZ = reference::xyzToSRGB.inv();
  return makeTable(16, mins, maxes, [=](cv::Vec3d v) {
    cv::Vec3d r;
    // With the log2 box [-130, 1], for example, -126 becomes 4 / 131, about 0.031, and 0 becomes
    // 130 / 131, about 0.992.
    for (int i = 0; i < 3; ++i) r[i] = (v[i] - mins[i]) / (maxes[i] - mins[i]);
    return toXYZ * r;
  });
}

// One set-up of the program with the source range to draw. The defaults are neutral: identity
// matrices and tables, and the brightness and contrast at which legacyReference skips those steps,
// so a case states only what it changes.
struct Case {
  std::string label;
  cv::Matx33d inputMatrix = cv::Matx33d::eye();
  LUT3D inputTable = identityTable();
  int inputCode = 0;
  cv::Matx33d balance = cv::Matx33d::eye();
  LUT3D xyzTable = identityTable();
  int xyzCode = 0;
  double brightness = 0;
  double contrast = 0.5;
  ColorSpace output = halidor::sRGBLinear;
  bool bgr = false, srgb = false, useFalloff = false;
  cv::Mat falloff = cv::Mat(1, 1, CV_32F, cv::Scalar(1.0));  // half-float values
  double sourceLo = 0, sourceHi = 1;
};

// Sets every value of the case each time, also the neutral ones, because MatchesTheReferenceModel
// reuses one renderer for all its cases and a value left out here would carry over from the case
// before. The output colour space is not set here; it goes to renderSource.
void applyCase(halidor::GLRenderer& renderer, const Case& s) {
  renderer.setRendererProgram(names::name);
  renderer.set(common::sourceTexture_bgrOrder, int(s.bgr));
  renderer.set(common::sourceTexture_hasSRGBGammaCurve, int(s.srgb));
  renderer.set(common::hasFalloffCalibrationTexture, int(s.useFalloff));
  renderer.setTexture(common::falloffCalibrationTexture, s.falloff);
  renderer.set(names::inputColorSpaceToWorkingColorSpaceMatrix, s.inputMatrix);
  renderer.set(names::inputLUT, s.inputTable);
  renderer.set(names::inputLUT_inputColorSpace, s.inputCode);
  renderer.set(names::colorBalanceMultiplierMatrix, s.balance);
  renderer.set(names::workingColorSpaceToXYZLUT, s.xyzTable);
  renderer.set(names::workingColorSpaceToXYZLUT_inputColorSpace, s.xyzCode);
  renderer.set(names::outputBrightness, s.brightness);
  renderer.set(names::outputContrast, s.contrast);
}

// The curve applied to a colour just before a table lookup, chosen by the case's inputCode or
// xyzCode. Codes without a branch here, such as the default 0, leave the colour as it is.
cv::Vec3d transfer(cv::Vec3d c, int code) {
  switch (code) {
    case 2:
      return reference::encodeSRGB(c);
    case 5:
      // The floor is the smallest normal float, 2^-126, so zero and negative channels give -126
      // instead of minus infinity or NaN.
      for (int i = 0; i < 3; ++i) c[i] = std::log2(std::max(c[i], 1.175494351e-38));
      return c;
    case 1:
      return reference::toLab(c, reference::whiteD50);
    default:
      return c;
  }
}

cv::Vec3d lookup(const LUT3D& table, cv::Vec3d c) {
  cv::Vec3d out;
  table.getValue(c.val, out.val);
  return out;
}

// The expected pixel in double precision. The order matters: brightness works on the XYZ result of
// the second table, while contrast comes after the matrix to sRGB and the first clamp, so its
// curve sees only values in [0, 1].
cv::Vec3d legacyReference(const Case& s, cv::Vec3f texel, float falloff) {
  cv::Vec3d c = reference::readSource(texel, s.bgr, s.srgb, s.useFalloff, falloff);
  c = lookup(s.inputTable, transfer(s.inputMatrix * c, s.inputCode));
  c = lookup(s.xyzTable, transfer(s.balance * c, s.xyzCode));
  if (s.brightness != 0) c = reference::brightness(c, reference::whiteD65, s.brightness);
  c = reference::clamp01(reference::xyzToSRGB * c);
  if (s.contrast != 0.5) c = reference::contrast(c, s.contrast);
  // Both encoded outputs use the same curve, and the DisplayP3 outputs get no matrix of their own;
  // the two linear outputs skip this step.
  if (s.output == halidor::sRGB || s.output == halidor::DisplayP3) c = reference::encodeSRGB(c);
  return reference::clamp01(c);
}

// Shared by the sources and the falloff fields, so that one (y, x) addresses the same pixel in
// both.
const cv::Size kSize(16, 16);

// Falloff brightness over the source: 0.4 to 1 with a zero corner (a flat field without light).
cv::Mat falloffField() {
  cv::Mat falloff(kSize, CV_32F);
  // x + y runs from 0 to 30 on a 16 by 16 field, so the divisor depends on kSize. The corner (15,
  // 0) gets 0.7 and the far corner 1.
  for (int y = 0; y < kSize.height; ++y)
    for (int x = 0; x < kSize.width; ++x) falloff.at<float>(y, x) = float(0.4 + 0.6 * (x + y) / 30.0);
  falloff.at<float>(0, 0) = 0;
  // Rounded here so that the reference divides by the same half-float values as the texture holds.
  return halidor::test::roundToHalf(falloff);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    Case s;
    s.label = "identity set-up gives clamp(xyzToSRGB(source))";
    // The source leaves the [0, 1] box of both identity tables at either end, so the program and
    // getValue must also agree outside the box.
    s.sourceLo = -0.2, s.sourceHi = 1.2;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "non-linear first table over [-0.25, 1.25], edge cells outside";
    // The reference reads this same coarse table, so the interpolation error of eight samples is
    // part of the expected value. The results stay between 0.1 and 0.9, inside the box of the
    // second table.
    s.inputTable = makeTable(8, cv::Vec3d::all(-0.25), cv::Vec3d::all(1.25), [](cv::Vec3d v) {
      return cv::Vec3d(0.5 + 0.4 * std::sin(3 * v[0] + v[1]), 0.5 + 0.4 * std::cos(2 * v[1] - v[2]),
                       0.5 + 0.3 * std::tanh(v[0] * v[2] - v[1]));
    });
    s.xyzTable = linearSRGBToXYZTable(cv::Vec3d::all(0), cv::Vec3d::all(1));
    s.sourceLo = -0.6, s.sourceHi = 1.6;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "input and colour-balance matrices";
    // Neither matrix is symmetric, so a transposed upload would change the picture. Sources in [0,
    // 1] reach at most 1.32 after both matrices, well inside the [-1, 2] boxes.
    s.inputMatrix = cv::Matx33d(0.8, 0.3, -0.1, 0.05, 0.9, 0.1, -0.2, 0.1, 1.1);
    s.balance = cv::Matx33d(1.2, 0, 0, 0.1, 0.7, 0, 0, 0.2, 0.9);
    s.inputTable = identityTable(-1, 2);
    s.xyzTable = identityTable(-1, 2);
    all.push_back(s);
  }
  {
    // Black source and black after the sRGB curve reach the log table at log2 of the smallest
    // normal float, -126, inside the box [-130, 1].
    Case s;
    s.label = "sRGB curve before the first table, log2 before the second";
    s.inputTable = identityTable(0, 1.5);
    s.inputCode = 2;
    s.xyzTable = linearSRGBToXYZTable(cv::Vec3d::all(-130), cv::Vec3d::all(1));
    s.xyzCode = 5;
    s.sourceLo = -0.1, s.sourceHi = 1;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "Lab (D50) before the first table";
    // The box has L from 0 to 100 and a and b from -100 to 100, so the neutral Lab colour (50, 0,
    // 0) comes out as 0.5 in all three channels.
    s.inputTable = linearSRGBToXYZTable({0, -100, -100}, {100, 100, 100});
    s.inputCode = 1;
    s.xyzTable = identityTable(-1, 2);
    all.push_back(s);
  }
  for (double b : {0.6, -0.6}) {
    Case s;
    s.label = "brightness " + std::to_string(b);
    s.brightness = b;
    // The wide boxes let a source of -0.05 reach the brightness step still negative.
    s.inputTable = identityTable(-1, 2);
    s.xyzTable = identityTable(-1, 2);
    s.sourceLo = -0.05, s.sourceHi = 1;  // some XYZ with Y < 0, whose lightness stays as it is
    all.push_back(s);
  }
  // Takes each output once, with both ends of the contrast range and a value on either side of the
  // neutral 0.5.
  for (auto [k, output] : {std::pair{0.0, halidor::sRGB}, std::pair{1.0, halidor::sRGBLinear},
                           std::pair{0.3, halidor::DisplayP3}, std::pair{0.8, halidor::DisplayP3Linear}}) {
    Case s;
    s.label = "contrast " + std::to_string(k) + " output " + std::to_string(int(output));
    s.contrast = k;
    s.output = output;
    all.push_back(s);
  }
  {
    Case s;
    s.label = "sRGB-encoded bgr source divided by the falloff texture";
    s.bgr = s.srgb = s.useFalloff = true;
    s.falloff = falloffField();
    all.push_back(s);
  }
  {
    Case s;
    s.label = "falloff texture ignored when the flag is off";
    // If the flag were ignored, dividing by 0.25 would make the source four times as bright.
    s.falloff = cv::Mat(kSize, CV_32F, cv::Scalar(0.25));
    all.push_back(s);
  }
  return all;
}

class RendererLegacyProgram : public halidor::test::MainProgramTest {};

}  // namespace

TEST_F(RendererLegacyProgram, SourceOpensWithTheExtensionLinesAndDeclaresTheNamedUniforms) {
  halidor::test::expectMainProgramSource(halidor::shaderSource(names::name), names::uniforms);
}

TEST_F(RendererLegacyProgram, MatchesTheReferenceModel) {
  for (const Case& s : cases()) {
    cv::Mat source = halidor::test::gradientSource(kSize, s.sourceLo, s.sourceHi);
    applyCase(*renderer, s);
    cv::Mat rendered = halidor::test::renderSource(*renderer, source, s.output);

    std::vector<cv::Vec3d> expected;
    for (int y = 0; y < kSize.height; ++y)
      for (int x = 0; x < kSize.width; ++x) {
        // The default falloff is a single texel that stands for the whole picture, so indexing it
        // by pixel would read outside the matrix.
        float falloff = s.falloff.total() == 1 ? s.falloff.at<float>(0, 0) : s.falloff.at<float>(y, x);
        expected.push_back(legacyReference(s, source.at<cv::Vec3f>(y, x), falloff));
      }
    // Half-float output and half-float source arithmetic on the GPU.
    halidor::test::expectRenderNear(rendered, expected, 2e-3, s.label);
  }
}

TEST_F(RendererLegacyProgram, ContrastEndsUseExponentsPointSevenAndOnePointEight) {
  // Independent of the curve's formula in the reference: at v = 0.25 the curve gives
  // 1 / (1 + 3^beta).
  for (auto [k, beta] : {std::pair{0.0, 0.7}, std::pair{1.0, 1.8}}) {
    Case s;
    s.contrast = k;
    // This table cancels the program's matrix from XYZ to sRGB, so the contrast curve receives the
    // source value 0.25 itself.
    s.xyzTable = linearSRGBToXYZTable(cv::Vec3d::all(0), cv::Vec3d::all(1));
    applyCase(*renderer, s);
    cv::Mat source(kSize, CV_32FC3, cv::Scalar::all(0.25));
    cv::Mat rendered = halidor::test::renderSource(*renderer, source, halidor::sRGBLinear);
    // The 3 is (1 - 0.25) / 0.25. The expected values are about 0.317 for beta 0.7 and 0.122 for
    // beta 1.8, on either side of the 0.25 that an exponent of 1 would give.
    double expected = 1 / (1 + std::pow(3.0, beta));
    EXPECT_NEAR(rendered.at<cv::Vec4f>(5, 5)[1], expected, 2e-3) << "contrast " << k;
  }
}

TEST_F(RendererLegacyProgram, OutsideTheSourceIsExactlyTheBackground) {
  Case s;
  applyCase(*renderer, s);
  cv::Mat source = halidor::test::gradientSource(kSize, 0, 1);
  // The 24 by 20 target leaves 8 columns and 4 rows that the 16 by 16 source does not cover.
  cv::Mat rendered = halidor::test::renderSource(*renderer, source, halidor::sRGB, cv::Size(24, 20));
  // 0.2 has no exact half-float value, so the exact comparison below needs it rounded in the same
  // way as the rendered pixels. The output is sRGB, yet the expected grey is not encoded.
  const float grey = halidor::test::roundToHalf(cv::Mat(1, 1, CV_32F, cv::Scalar(0.2))).at<float>(0);
  for (int y = 0; y < rendered.rows; ++y)
    for (int x = 0; x < rendered.cols; ++x) {
      cv::Vec4f px = rendered.at<cv::Vec4f>(y, x);
      if (x < kSize.width && y < kSize.height) {
        EXPECT_EQ(px[3], 1.0f) << x << ", " << y;
      } else {
        EXPECT_EQ(px, cv::Vec4f(grey, grey, grey, 1.0f)) << x << ", " << y;
      }
    }
}
