// Helpers of the GL tests: a context current on the test thread, and CPU references of the
// renderer's input passes written from their definitions (not from the GLSL).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <GLES3/gl3.h>

#include <opencv2/core.hpp>

#include "gpu/egl_context.h"
#include "gpu/gl_shader.h"
#include "gpu/gl_texture.h"
#include "gpu/shaders.h"
#include "support/capture.h"

namespace halidor::test {

/// Makes a headless context current on the calling thread, once per test program; it lives until exit.
inline void ensureGLContext() {
  static std::unique_ptr<EGLHeadlessContext> context;
  if (!context) captureStdout([] { context = std::make_unique<EGLHeadlessContext>(); });
}

/// An RGBA32F framebuffer of `size` (or of `internalFormat`, GL_RGBA16F for the renderer's pass targets), bound
/// (viewport set, blending and scissor off, cleared to 0) while the object lives.
class FloatTarget {
 public:
  explicit FloatTarget(cv::Size size, GLenum internalFormat = GL_RGBA32F) : size(size) {
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &renderbuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, internalFormat, size.width, size.height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    glViewport(0, 0, size.width, size.height);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  ~FloatTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteRenderbuffers(1, &renderbuffer);
    glDeleteFramebuffers(1, &framebuffer);
  }
  FloatTarget(const FloatTarget&) = delete;
  FloatTarget& operator=(const FloatTarget&) = delete;
  /// CV_32FC4 pixels, bottom row first as GL stores them.
  cv::Mat read() const {
    cv::Mat pixels(size, CV_32FC4);
    glReadPixels(0, 0, size.width, size.height, GL_RGBA, GL_FLOAT, pixels.data);
    return pixels;
  }
  cv::Size size;
  GLuint framebuffer = 0, renderbuffer = 0;
};

/// Draws the registered pass `program` ("vertex" with it) over `image` (uploaded as the renderer uploads its input)
/// with one float uniform; row y of the result is row y of the image.
// `image` is any type the texture cache takes; the result is CV_32FC4, read from a target of
// `internalFormat`.
inline cv::Mat runPass(const std::string& program, const cv::Mat& image, const std::string& uniform, double value,
                       GLenum internalFormat = GL_RGBA32F) {
  GLShader pass(shaderSource("vertex"), shaderSource(program), program);
  std::shared_ptr<GLTexture2d> texture;
  captureStdout([&] { texture = GLTextureManager::instance().getTexture2d(image, "sourceTexture"); });
  pass.setTextureUniform("sourceTexture", texture);
  pass.setUniform(uniform, value);
  pass.setVertexAttributes("corner", std::vector<cv::Point2d>{{-1, -1}, {-1, 1}, {1, 1}, {-1, -1}, {1, -1}, {1, 1}});
  FloatTarget target(image.size(), internalFormat);
  captureStdout([&] { pass.draw(GL_TRIANGLES); });
  throwIfGLError("drawing the test pass " + program);
  return target.read();
}

/// The renderer's two-row denoise of `image` at `threshold`: "denoise.rows" into two targets of half the height
/// (rounded up), then "denoise.interleave" into one of the full size, each of `internalFormat`; CV_32FC4, row y = row y
/// of the image.
inline cv::Mat runRowsPass(const cv::Mat& image, double threshold, GLenum internalFormat = GL_RGBA32F) {
  const cv::Size rows(image.cols, (image.rows + 1) / 2);
  GLShader pass(shaderSource("vertex"), shaderSource("denoise.rows"), "denoise.rows");
  GLShader interleave(shaderSource("vertex"), shaderSource("denoise.interleave"), "denoise.interleave");
  const std::vector<cv::Point2d> quad{{-1, -1}, {-1, 1}, {1, 1}, {-1, -1}, {1, -1}, {1, 1}};
  std::shared_ptr<GLTexture2d> texture;
  captureStdout([&] { texture = GLTextureManager::instance().getTexture2d(image, "sourceTexture"); });
  pass.setTextureUniform("sourceTexture", texture);
  pass.setUniform("denoisingThreshold", threshold);
  pass.setVertexAttributes("corner", quad);

  GLuint halves[2] = {0, 0}, framebuffer = 0;
  glGenTextures(2, halves);
  for (GLuint half : halves) {
    glBindTexture(GL_TEXTURE_2D, half);
    glTexStorage2D(GL_TEXTURE_2D, 1, internalFormat, rows.width, rows.height);
  }
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, halves[0], 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, halves[1], 0);
  const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  glDrawBuffers(2, buffers);
  glViewport(0, 0, rows.width, rows.height);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  captureStdout([&] { pass.draw(GL_TRIANGLES); });
  cv::Mat result;
  {
    FloatTarget target(image.size(), internalFormat);
    interleave.setTextureUniform("evenRows",
                                 GLTextureManager::instance().getExistingTexture2d(int(halves[0]), "evenRows"));
    interleave.setTextureUniform("oddRows",
                                 GLTextureManager::instance().getExistingTexture2d(int(halves[1]), "oddRows"));
    interleave.setVertexAttributes("corner", quad);
    captureStdout([&] { interleave.draw(GL_TRIANGLES); });
    result = target.read();
  }
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(2, halves);
  throwIfGLError("drawing the two-row denoise pass");
  return result;
}

/// `m` rounded to half precision, as a texture upload stores it (same type as `m`).
inline cv::Mat toHalfPrecision(const cv::Mat& m) {
  cv::Mat half, back;
  m.convertTo(half, CV_16F);
  half.convertTo(back, m.depth());
  return back;
}

/// Bilinear read of a CV_32FC4 image at texel coordinates (x, y) (texel centres at whole numbers), clamped at the
/// edges.
// Only texels of non-zero weight are read, so a NaN beside an exact texel position takes no part.
inline cv::Vec4d sampleBilinear(const cv::Mat& image, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const double tx = x - fx, ty = y - fy;
  cv::Vec4d sum(0, 0, 0, 0);
  auto add = [&](double cx, double cy, double weight) {
    if (weight == 0) return;
    const int ix = std::clamp(static_cast<int>(cx), 0, image.cols - 1);
    const int iy = std::clamp(static_cast<int>(cy), 0, image.rows - 1);
    sum += weight * cv::Vec4d(image.at<cv::Vec4f>(iy, ix));
  };
  add(fx, fy, (1 - tx) * (1 - ty));
  add(fx + 1, fy, tx * (1 - ty));
  add(fx, fy + 1, (1 - tx) * ty);
  add(fx + 1, fy + 1, tx * ty);
  return sum;
}

/// Whether the first three components are finite.
inline bool isFiniteColour(const cv::Vec4d& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

/// The sharpen pass on a CV_32FC4 image: c (1 + a) - blur a, blur a 5x5 Gaussian of sigma 7 with edges clamped; alpha 1.
inline cv::Mat referenceSharpen(const cv::Mat& image, double amount) {
  double k[5], z = 0;
  for (int j = 0; j < 5; ++j) {
    const double x = j - 2.0, sigma = 7.0;
    k[j] = 0.39894 * std::exp(-0.5 * x * x / (sigma * sigma)) / sigma;
    z += k[j];
  }
  cv::Mat out(image.size(), CV_32FC4);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      cv::Vec4d blur(0, 0, 0, 0);
      for (int i = -2; i <= 2; ++i) {
        for (int j = -2; j <= 2; ++j) blur += k[j + 2] * k[i + 2] * sampleBilinear(image, x + i, y + j);
      }
      blur /= z * z;
      const cv::Vec4d c(image.at<cv::Vec4f>(y, x));
      const cv::Vec4d r = c * (1 + amount) - blur * amount;
      out.at<cv::Vec4f>(y, x) = cv::Vec4f(float(r[0]), float(r[1]), float(r[2]), 1.0f);
    }
  }
  return out;
}

/// The taps of the denoise pass, (dx, dy) in texels: for dx from -21 to 21, dy from -sqrt(441 - dx²) in steps of 1
/// while dy <= sqrt(441 - dx²).
// 1397 taps. dy falls between texel centres where the square root is not whole.
inline const std::vector<cv::Point2d>& denoiseTaps() {
  static const std::vector<cv::Point2d> taps = [] {
    const double radius = std::round(7.0 * 3.0), radQ = radius * radius;
    std::vector<cv::Point2d> list;
    for (double dx = -radius; dx <= radius; dx += 1) {
      const double pt = std::sqrt(radQ - dx * dx);
      for (double dy = -pt; dy <= pt; dy += 1) list.emplace_back(dx, dy);
    }
    return list;
  }();
  return taps;
}

/// The denoise pass on a CV_32FC4 image in double precision: every tap of denoiseTaps() read by linear filtering,
/// spatial sigma 3, colour weight of standard deviation `threshold`; alpha 1; CV_64FC4.
// A sample with a non-finite colour component (any texel it mixes) has weight 0; a
// non-finite centre gives (0, 0, 0, 1). The constant factors of the weights are those of the
// filter's definition, although they cancel.
inline cv::Mat referenceDenoiseExact(const cv::Mat& image, double threshold) {
  const double sigma = 3.0;
  const double invSigmaQx2 = 0.5 / (sigma * sigma), invSigmaQx2PI = (1.0 / M_PI) * invSigmaQx2;
  const double invThresholdSqx2 = 0.5 / (threshold * threshold);
  const double invThresholdSqrt2PI = 1.0 / std::sqrt(2.0 * M_PI) / threshold;
  cv::Mat out(image.size(), CV_64FC4);
  cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        const cv::Vec4d centre(image.at<cv::Vec4f>(y, x));
        if (!isFiniteColour(centre)) {
          out.at<cv::Vec4d>(y, x) = cv::Vec4d(0, 0, 0, 1);
          continue;
        }
        double z = 0;
        cv::Vec4d a(0, 0, 0, 0);
        for (const cv::Point2d& tap : denoiseTaps()) {
          const double blur = std::exp(-(tap.x * tap.x + tap.y * tap.y) * invSigmaQx2) * invSigmaQx2PI;
          const cv::Vec4d walk = sampleBilinear(image, x + tap.x, y + tap.y);
          if (!isFiniteColour(walk)) continue;
          const cv::Vec3d d(walk[0] - centre[0], walk[1] - centre[1], walk[2] - centre[2]);
          const double w = std::exp(-d.dot(d) * invThresholdSqx2) * invThresholdSqrt2PI * blur;
          z += w;
          a += w * walk;
        }
        out.at<cv::Vec4d>(y, x) = cv::Vec4d(a[0] / z, a[1] / z, a[2] / z, 1.0);
      }
    }
  });
  return out;
}

/// referenceDenoiseExact rounded to CV_32FC4.
inline cv::Mat referenceDenoise(const cv::Mat& image, double threshold) {
  cv::Mat out;
  referenceDenoiseExact(image, threshold).convertTo(out, CV_32F);
  return out;
}

/// The spacing of half floats at `v`: 2^(e - 10) for 2^e <= |v| < 2^(e+1), 2^-24 below 2^-14.
inline double halfFloatStep(double v) {
  const double magnitude = std::fabs(v);
  if (magnitude < std::ldexp(1.0, -14)) return std::ldexp(1.0, -24);
  return std::ldexp(1.0, std::ilogb(magnitude) - 10);
}

/// The largest difference of `measured` from `reference` (the same size and channels, any float depths) in half-float
/// steps at the reference value, over the first three channels.
inline double maxHalfFloatSteps(const cv::Mat& measured, const cv::Mat& reference) {
  cv::Mat m, r;
  measured.convertTo(m, CV_64F);
  reference.convertTo(r, CV_64F);
  double largest = 0;
  for (int y = 0; y < r.rows; ++y) {
    for (int x = 0; x < r.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double expected = r.ptr<double>(y)[x * r.channels() + c];
        const double got = m.ptr<double>(y)[x * m.channels() + c];
        const double steps = std::fabs(got - expected) / halfFloatStep(expected);
        largest = std::max(largest, std::isnan(steps) ? INFINITY : steps);
      }
    }
  }
  return largest;
}

/// Largest absolute difference over all channels of two images of the same size (any float depths).
inline double maxAbsDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat fa, fb;
  a.convertTo(fa, CV_32F);
  b.convertTo(fb, CV_32F);
  return cv::norm(fa, fb, cv::NORM_INF);
}

}  // namespace halidor::test
