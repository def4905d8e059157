// Rendering a 6000 x 4000 RGBA half-float image through GLRenderer in 2048² tiles, as an
// export does: per tile the input region is uploaded, drawn into the offscreen half-float
// target and read back. Then the renderer's denoise pass alone over such an image, in the forms
// it has had. llvmpipe runs at its default thread count unless LP_NUM_THREADS is set.
#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/transform2d.h"
#include "gpu/egl_context.h"
#include "gpu/gl_renderer.h"
#include "gpu/gl_shader.h"
#include "gpu/gl_texture.h"
#include "gpu/renderqueue.h"
#include "gpu/shaders.h"
#include "tests/support/gl_programs.h"

namespace {

using namespace halidor;

// Sends what the engine prints (per-tile and set-up lines) to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, STDOUT_FILENO);
      close(saved);
    }
  }

 private:
  int saved = -1;
};

// A context current on the benchmark thread, made once.
void ensureContext() {
  static std::unique_ptr<EGLHeadlessContext> context;
  if (context) return;
  QuietStdout quiet;
  context = std::make_unique<EGLHeadlessContext>();
  registerShaderProgram(test::PASS_THROUGH_PROGRAM, test::PASS_THROUGH_FRAGMENT);
  registerShaderProgram(test::FULL_DENOISE_PROGRAM, test::FULL_DENOISE_FRAGMENT);
}

const cv::Mat& sourceImage() {
  static const cv::Mat image = [] {
    cv::Mat pixels(4000, 6000, CV_32FC4);
    cv::randu(pixels, 0.0, 1.0);
    cv::Mat half;
    pixels.convertTo(half, CV_16F);
    return half;
  }();
  return image;
}

// Renders `source` tile by tile into `result` (CV_16FC4 of the same size).
void renderTiled(GLRenderer& renderer, const cv::Mat& source, cv::Mat& result, int tile) {
  for (int y = 0; y < source.rows; y += tile) {
    for (int x = 0; x < source.cols; x += tile) {
      const cv::Rect rect(x, y, std::min(tile, source.cols - x), std::min(tile, source.rows - y));
      cv::Mat region = source(rect);
      renderer.setInputTexture(region);
      Image out = renderer.renderToImage(rect.size(), rect.size(), makeIdentityMatrix(), sRGB);
      out.mat.copyTo(result(rect));
    }
  }
}

void runTiled(benchmark::State& state, bool denoise) {
  ensureContext();
  const cv::Mat& source = sourceImage();
  cv::Mat result(source.size(), CV_16FC4);
  GLRenderer renderer;
  renderer.setRendererProgram(test::PASS_THROUGH_PROGRAM);
  renderer.setQualityMode(denoise ? GLRenderQualityModeDefault : GLRenderQualityModeDraft);
  if (denoise) renderer.setInputDenoising(6.4e-5);  // (0.1 * denoising 0.08)^2, the processes' default
  {
    QuietStdout quiet;
    for (auto _ : state) {
      renderTiled(renderer, source, result, HEADLESS_RENDER_SURFACE_SIZE);
      benchmark::DoNotOptimize(result.data);
    }
  }
  state.counters["megapixels"] = source.total() / 1e6;
  const char* threads = std::getenv("LP_NUM_THREADS");
  state.SetLabel(std::string("LP_NUM_THREADS=") + (threads ? threads : "default"));
}

void BM_PassThroughTiles(benchmark::State& state) { runTiled(state, false); }
BENCHMARK(BM_PassThroughTiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DenoisePassTiles(benchmark::State& state) { runTiled(state, true); }
BENCHMARK(BM_DenoisePassTiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One empty function through the render queue and back: the queue's overhead per task.
void BM_RenderQueueRoundTrip(benchmark::State& state) {
  std::shared_ptr<HeadlessRenderQueue> queue;
  {
    QuietStdout quiet;
    queue = HeadlessRenderQueue::defaultQueue();
  }
  for (auto _ : state) queue->run([](std::shared_ptr<GLRenderer>) {}, 0).get();
  state.SetItemsProcessed(state.iterations());
  queue.reset();
  HeadlessRenderQueue::deleteDefaultQueue();
}
BENCHMARK(BM_RenderQueueRoundTrip)->UseRealTime();

// ---- The denoise pass alone ------------------------------------------------------------------
//
// Over a 6000 x 4000 RGBA16F image in 2048² tiles, at the processes' default threshold
// (6.4e-5) and at the top of the range (0.1), in three forms in the same run: "first", the pass
// as first built (every one of the 1397 taps through linear filtering, tests/support/
// gl_programs.h); "one_row", the program "denoise"; and "engine", what the renderer draws:
// "denoise.rows" (two rows per fragment into two targets of half the height) and
// "denoise.interleave". Two images: "photo", smooth tones from deep shadow to white with grain
// that grows with the brightness, as a scan or a raw capture has; and "noise", uniform noise in
// 0 to 1. Besides real time, "cpu_s" counts the CPU seconds of all threads, steadier on a
// shared machine.

constexpr double kDefaultThreshold = 6.4e-5;  // (0.1 * denoising 0.08)^2, the processes' default
const cv::Size kImageSize(6000, 4000);

double processCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

cv::Mat photoImage() {
  // Tones: a smooth random field, log-uniform from 0.005 to 1 (7.6 stops), a little different
  // per channel. Grain: standard deviation 0.01 sqrt(v) + 0.0005.
  cv::Mat coarse(kImageSize.height / 100, kImageSize.width / 100, CV_32FC4), field;
  cv::RNG(1).fill(coarse, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::resize(coarse, field, kImageSize, 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(kImageSize, CV_32FC4);
  cv::RNG(2).fill(grain, cv::RNG::NORMAL, 0.0, 1.0);
  cv::parallel_for_(cv::Range(0, kImageSize.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      cv::Vec4f* p = field.ptr<cv::Vec4f>(y);
      const cv::Vec4f* g = grain.ptr<cv::Vec4f>(y);
      for (int x = 0; x < kImageSize.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          const float v = 0.005f * std::pow(200.0f, std::clamp(p[x][c], 0.0f, 1.0f));
          p[x][c] = v + g[x][c] * (0.01f * std::sqrt(v) + 0.0005f);
        }
        p[x][3] = 1.0f;
      }
    }
  });
  return field;
}

cv::Mat noiseImage() {
  cv::Mat pixels(kImageSize, CV_32FC4);
  cv::RNG(3).fill(pixels, cv::RNG::UNIFORM, 0.0, 1.0);
  return pixels;
}

// The image as half floats, cut into the tiles of an export.
struct Tiles {
  std::vector<cv::Rect> rects;
  std::vector<std::shared_ptr<GLTexture2d>> textures;
  std::vector<cv::Mat> pixels;  // kept alive for the texture cache
};

const Tiles& tiles(bool photo) {
  static Tiles cached[2];
  Tiles& result = cached[photo ? 1 : 0];
  if (!result.rects.empty()) return result;
  cv::Mat half;
  (photo ? photoImage() : noiseImage()).convertTo(half, CV_16F);
  const int tile = HEADLESS_RENDER_SURFACE_SIZE;
  QuietStdout quiet;
  for (int y = 0; y < half.rows; y += tile) {
    for (int x = 0; x < half.cols; x += tile) {
      const cv::Rect rect(x, y, std::min(tile, half.cols - x), std::min(tile, half.rows - y));
      result.rects.push_back(rect);
      result.pixels.push_back(half(rect).clone());
      result.textures.push_back(GLTextureManager::instance().getTexture2d(result.pixels.back(), "sourceTexture"));
    }
  }
  return result;
}

GLuint makeTarget(GLenum attachment, cv::Size size) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA16F, size.width, size.height);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, texture, 0);
  return texture;
}

// `program` over every tile; "engine" for the renderer's two passes.
void runDenoisePass(benchmark::State& state, std::string program, double threshold, bool photo) {
  ensureContext();
  const Tiles& image = tiles(photo);
  const bool rows = program == "engine";
  const std::vector<cv::Point2d> quad{{-1, -1}, {-1, 1}, {1, 1}, {-1, -1}, {1, -1}, {1, 1}};
  GLShader pass(shaderSource("vertex"), shaderSource(rows ? "denoise.rows" : program), program);
  GLShader interleave(shaderSource("vertex"), shaderSource("denoise.interleave"), "denoise.interleave");
  pass.setUniform("denoisingThreshold", threshold);
  pass.setVertexAttributes("corner", quad);
  interleave.setVertexAttributes("corner", quad);
  // The targets, as the renderer makes them: RGBA16F of the tile's size, and for the two-row
  // pass two of half its height.
  const int tile = HEADLESS_RENDER_SURFACE_SIZE;
  GLuint framebuffers[2] = {0, 0};
  glGenFramebuffers(2, framebuffers);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
  const GLuint target = makeTarget(GL_COLOR_ATTACHMENT0, {tile, tile});
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
  const GLuint evenRows = makeTarget(GL_COLOR_ATTACHMENT0, {tile, tile / 2});
  const GLuint oddRows = makeTarget(GL_COLOR_ATTACHMENT1, {tile, tile / 2});
  const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  glDrawBuffers(2, both);
  auto& textures = GLTextureManager::instance();
  interleave.setTextureUniform("evenRows", textures.getExistingTexture2d(int(evenRows), "evenRows"));
  interleave.setTextureUniform("oddRows", textures.getExistingTexture2d(int(oddRows), "oddRows"));
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  auto drawTile = [&](std::size_t i, cv::Size size) {
    pass.setTextureUniform("sourceTexture", image.textures[i]);
    if (rows) {
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
      glViewport(0, 0, size.width, (size.height + 1) / 2);
      pass.draw(GL_TRIANGLES);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
      glViewport(0, 0, size.width, size.height);
      interleave.draw(GL_TRIANGLES);
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
      glViewport(0, 0, size.width, size.height);
      pass.draw(GL_TRIANGLES);
    }
    glFinish();
  };
  {  // compile and JIT outside the timing
    QuietStdout quiet;
    drawTile(0, {8, 8});
  }
  double cpu = 0;
  for (auto _ : state) {
    const double start = processCPUSeconds();
    for (std::size_t i = 0; i < image.rects.size(); ++i) drawTile(i, image.rects[i].size());
    cpu += processCPUSeconds() - start;
  }
  throwIfGLError("drawing the benchmark pass");
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["megapixels"] = kImageSize.area() / 1e6;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(2, framebuffers);
  const GLuint created[3] = {target, evenRows, oddRows};
  glDeleteTextures(3, created);
}

#define HALIDOR_DENOISE_BENCH(form, program, image, photo)                                       \
  BENCHMARK_CAPTURE(runDenoisePass, form##_##image##_default, program, kDefaultThreshold, photo) \
      ->Unit(benchmark::kSecond)                                                                 \
      ->Iterations(1)                                                                            \
      ->UseRealTime();                                                                           \
  BENCHMARK_CAPTURE(runDenoisePass, form##_##image##_0_1, program, 0.1, photo)                   \
      ->Unit(benchmark::kSecond)                                                                 \
      ->Iterations(1)                                                                            \
      ->UseRealTime()

HALIDOR_DENOISE_BENCH(first, test::FULL_DENOISE_PROGRAM, photo, true);
HALIDOR_DENOISE_BENCH(one_row, "denoise", photo, true);
HALIDOR_DENOISE_BENCH(engine, "engine", photo, true);
HALIDOR_DENOISE_BENCH(first, test::FULL_DENOISE_PROGRAM, noise, false);
HALIDOR_DENOISE_BENCH(one_row, "denoise", noise, false);
HALIDOR_DENOISE_BENCH(engine, "engine", noise, false);

}  // namespace
