// Shared by the tests of the three main GPU programs: one EGL context and renderer per test
// program, the render of a small source through GLRenderer, half-float rounding of fixtures,
// and a double-precision reference of the pieces the programs share (transfer curves, Lab,
// primaries, brightness, contrast, recovery), written from the formulas of the model.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/imagetypes.h"
#include "gpu/egl_context.h"
#include "gpu/gl_renderer.h"

namespace halidor::test {

/// One headless context and renderer for all tests of a program, created on the test thread.
class MainProgramTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    context = std::make_unique<EGLHeadlessContext>();
    renderer = std::make_unique<GLRenderer>();
  }
  static void TearDownTestSuite() {
    renderer.reset();
    context.reset();
  }

  inline static std::unique_ptr<EGLHeadlessContext> context;
  inline static std::unique_ptr<GLRenderer> renderer;
};

/// `mat` rounded to half floats and back (the renderer uploads 2-D textures as half floats).
inline cv::Mat roundToHalf(const cv::Mat& mat) {
  cv::Mat half, back;
  mat.convertTo(half, CV_16F);
  half.convertTo(back, CV_32F);
  return back;
}

/// A CV_32FC3 source whose components run linearly from lo to hi: the first along x, the second
/// along y, the third along the diagonal; rounded to half floats. Neighbouring pixels differ
/// little, so the sub-texel error of the interpolated texture position cannot mix in much of a
/// neighbour.
inline cv::Mat gradientSource(cv::Size size, double lo, double hi) {
  cv::Mat source(size, CV_32FC3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      double fx = double(x) / (size.width - 1), fy = double(y) / (size.height - 1);
      source.at<cv::Vec3f>(y, x) = cv::Vec3f(float(lo + (hi - lo) * fx), float(lo + (hi - lo) * fy),
                                             float(lo + (hi - lo) * (fx + fy) / 2));
    }
  return roundToHalf(source);
}

/// Renders `source` (CV_32FC3, pixel for pixel) with the renderer's current program into an
/// output of `outputSize` (the source's size when empty), the source covering its top-left
/// corner at 1:1; returns CV_32FC4.
inline cv::Mat renderSource(GLRenderer& renderer, cv::Mat source, ColorSpace outputColorSpace,
                            cv::Size outputSize = {}) {
  renderer.setInputTexture(source);
  renderer.setQualityMode(GLRenderQualityModeDraft);
  if (outputSize.empty()) outputSize = source.size();
  cv::Mat sourceToOutput = cv::Mat::eye(3, 3, CV_64F);
  Image image = renderer.renderToImage(source.size(), outputSize, sourceToOutput, outputColorSpace);
  cv::Mat rendered;
  image.mat.convertTo(rendered, CV_32F);
  return rendered;
}

/// Expects every pixel of `rendered` (CV_32FC4) to be (expected, 1) within tol + tol·|expected|
/// per component; reports the count of misses and the worst one.
inline void expectRenderNear(const cv::Mat& rendered, const std::vector<cv::Vec3d>& expected, double tol,
                             const std::string& label) {
  ASSERT_EQ(rendered.type(), CV_32FC4);
  ASSERT_EQ(size_t(rendered.total()), expected.size()) << label;
  int misses = 0;
  double worst = 0;
  std::string worstText;
  for (int y = 0; y < rendered.rows; ++y) {
    for (int x = 0; x < rendered.cols; ++x) {
      cv::Vec4f got = rendered.at<cv::Vec4f>(y, x);
      cv::Vec3d want = expected[size_t(y) * rendered.cols + x];
      double excess = std::abs(got[3] - 1.0) > 1e-6 ? 1.0 : 0.0;
      for (int c = 0; c < 3; ++c) {
        double error = std::abs(got[c] - want[c]);
        if (!(error <= tol + tol * std::abs(want[c]))) excess = std::max(excess, std::isfinite(error) ? error : 1e30);
      }
      if (excess > 0) {
        ++misses;
        if (excess > worst) {
          worst = excess;
          std::ostringstream text;
          text << "(" << x << ", " << y << "): got " << got << ", expected " << want;
          worstText = text.str();
        }
      }
    }
  }
  EXPECT_EQ(misses, 0) << label << ": worst at " << worstText;
}

/// Uniform declarations of a GLSL source: name to type.
inline std::map<std::string, std::string> declaredUniforms(const std::string& source) {
  std::map<std::string, std::string> uniforms;
  std::regex declaration(R"(\buniform\s+(?:(?:highp|mediump|lowp)\s+)?(\w+)\s+(\w+)\s*;)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), declaration); it != std::sregex_iterator(); ++it) {
    uniforms[(*it)[2]] = (*it)[1];
  }
  return uniforms;
}

/// Expects a main program's source to open with its 14 extension requests, in order and each
/// with "enable" (#line directives aside), and to declare exactly the uniforms `names`; returns the declarations.
template <size_t N>
std::map<std::string, std::string> expectMainProgramSource(const std::string& source,
                                                           const std::array<const char*, N>& names) {
  static const char* const extensions[] = {
      "GL_OES_EGL_image_external",       "GL_OES_EGL_image_external_essl3", "GL_OES_texture_float",
      "GL_OES_texture_half_float",       "GL_OES_texture_half_float_linear", "GL_APPLE_texture_format_BGRA8888",
      "GL_APPLE_float_pixels",           "ARB_half_float_pixel",             "ARB_texture_float",
      "ARB_color_buffer_float",          "GL_EXT_color_buffer_float",        "GL_EXT_color_buffer_half_float",
      "GL_EXT_texture_integer",          "ANGLE_webgl_compatibility"};
  std::vector<std::string> expected, leading;
  for (const char* extension : extensions) expected.push_back(std::string("#extension ") + extension + " : enable");
  // Only the #line directives that number the included files may stand among them.
  std::istringstream in(source);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#line ", 0) == 0) continue;
    if (line.rfind("#extension ", 0) != 0) break;
    leading.push_back(line);
  }
  EXPECT_EQ(leading, expected);

  std::map<std::string, std::string> declared = declaredUniforms(source);
  std::set<std::string> declaredNames;
  for (const auto& entry : declared) declaredNames.insert(entry.first);
  EXPECT_EQ(declaredNames, std::set<std::string>(names.begin(), names.end()));
  return declared;
}

// ---- Reference of the shared pieces (double precision) ----

namespace reference {

inline constexpr double labE = 0.008856451679, labK = 903.2962962963, labERoot = 0.2068965517;
inline const cv::Vec3d whiteD65(0.95047, 1.0, 1.08883), whiteD50(0.96422, 1.0, 0.82521);
inline const cv::Matx33d xyzToSRGB(3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434,
                                   -0.2040259, 1.0572252);
inline const cv::Matx33d xyzToProPhoto(1.3459433, -0.2556075, -0.0511118, -0.5445989, 1.5081673, 0.0205351, 0, 0,
                                       1.2118128);
inline const cv::Matx33d proPhotoToXYZ(0.7976749, 0.1351917, 0.0313534, 0.2880402, 0.7118741, 0.0000857, 0, 0,
                                       0.8252100);

inline double decodeSRGB(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
inline double encodeSRGB(double v) {
  if (v <= 0) return 0;
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}
inline cv::Vec3d encodeSRGB(cv::Vec3d c) { return {encodeSRGB(c[0]), encodeSRGB(c[1]), encodeSRGB(c[2])}; }
inline cv::Vec3d clamp01(cv::Vec3d c) {
  for (int i = 0; i < 3; ++i) c[i] = std::clamp(c[i], 0.0, 1.0);
  return c;
}

inline cv::Vec3d toLab(cv::Vec3d xyz, cv::Vec3d white) {
  auto f = [](double t) { return t > labE ? std::cbrt(t) : (labK * t + 16) / 116; };
  double fx = f(xyz[0] / white[0]), fy = f(xyz[1] / white[1]), fz = f(xyz[2] / white[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}
inline cv::Vec3d fromLab(cv::Vec3d lab, cv::Vec3d white) {
  double fy = (lab[0] + 16) / 116, fz = fy - lab[2] / 200, fx = lab[1] / 500 + fy;
  double x = fx > labERoot ? fx * fx * fx : (116 * fx - 16) / labK;
  double z = fz > labERoot ? fz * fz * fz : (116 * fz - 16) / labK;
  double y = lab[0] > labE * labK ? fy * fy * fy : lab[0] / labK;
  return {x * white[0], y * white[1], z * white[2]};
}
/// L = 100 (L / 100)^(3^-b); a lightness at or below 0 stays as it is.
inline cv::Vec3d brightness(cv::Vec3d xyz, cv::Vec3d white, double b) {
  cv::Vec3d lab = toLab(xyz, white);
  if (lab[0] > 0) lab[0] = 100 * std::pow(lab[0] / 100, std::pow(3.0, -b));
  return fromLab(lab, white);
}
inline double contrastBeta(double k) { return k < 0.5 ? 0.7 + 0.6 * k : 1.0 + (k - 0.5) * 2.0 * 0.8; }
/// The contrast curve of a component in 0 to 1: 0 and 1 stay.
inline cv::Vec3d contrast(cv::Vec3d c, double k) {
  double beta = contrastBeta(k);
  for (int i = 0; i < 3; ++i) {
    double v = c[i];
    c[i] = v <= 0 ? 0 : v >= 1 ? 1 : 1 / (1 + std::pow(v / (1 - v), -beta));
  }
  return c;
}
inline double h00(double t) { return 2 * t * t * t - 3 * t * t + 1; }
inline double h10(double t) { return t * t * t - 2 * t * t + t; }
inline double h01(double t) { return -2 * t * t * t + 3 * t * t; }
inline double h11(double t) { return t * t * t - t * t; }
inline double compressShadows(double cutoff, double minX, double maxX, double x, double amount) {
  double range = maxX - minX, r = (x - minX) / range, rc = (cutoff - minX) / range;
  if (r < rc) {
    double t = r / rc, start = amount * rc * 0.5;
    r += start * (h00(t) - 2 * h10(t));
  }
  return minX + r * range;
}
inline double compressHighlights(double cutoff, double minX, double maxX, double x, double amount) {
  double range = maxX - minX, r = (x - minX) / range, rc = (cutoff - minX) / range;
  if (r > rc) {
    double t = (r - rc) / (1 - rc), end = amount * (1 - rc) * 0.5;
    r -= end * (h01(t) + 2 * h11(t));
  }
  return minX + range * r;
}

/// A texel of a half-float RGB source as the programs read it: channel swap, sRGB decoding,
/// falloff division (falloff as stored, at least 1e-7).
inline cv::Vec3d readSource(cv::Vec3f texel, bool bgr, bool srgb, bool useFalloff, double falloff) {
  cv::Vec3d c(texel[0], texel[1], texel[2]);
  if (bgr) std::swap(c[0], c[2]);
  if (srgb) c = {decodeSRGB(c[0]), decodeSRGB(c[1]), decodeSRGB(c[2])};
  if (useFalloff) c /= std::max(falloff, 1e-7);
  return c;
}

/// Linear interpolation of a one-column table of half floats (N rows) at t in 0 to 1.
inline double table(const cv::Mat& halfTable, double t) {
  double s = std::clamp(t, 0.0, 1.0) * (halfTable.rows - 1);
  int lo = int(std::floor(s));
  int hi = std::min(lo + 1, halfTable.rows - 1);
  double w = s - lo;
  return halfTable.at<float>(lo) * (1 - w) + halfTable.at<float>(hi) * w;
}

}  // namespace reference

}  // namespace halidor::test
