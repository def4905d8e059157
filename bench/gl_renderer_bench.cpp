// Rendering a 6000 x 4000 RGBA half-float image through GLRenderer in 2048² tiles, as an
// export does: per tile the input region is uploaded, drawn into the offscreen half-float
// target and read back. Runs on llvmpipe with LP_NUM_THREADS threads (8 unless set).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "core/transform2d.h"
#include "gpu/egl_context.h"
#include "gpu/gl_renderer.h"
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
  setenv("LP_NUM_THREADS", "8", 0);
  QuietStdout quiet;
  context = std::make_unique<EGLHeadlessContext>();
  registerShaderProgram(test::PASS_THROUGH_PROGRAM, test::PASS_THROUGH_FRAGMENT);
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
  if (denoise) renderer.setInputDenoising(0.01);  // (0.1 * denoising 1)^2
  {
    QuietStdout quiet;
    for (auto _ : state) {
      renderTiled(renderer, source, result, HEADLESS_RENDER_SURFACE_SIZE);
      benchmark::DoNotOptimize(result.data);
    }
  }
  state.counters["megapixels"] = source.total() / 1e6;
  state.SetLabel(std::string("LP_NUM_THREADS=") + std::getenv("LP_NUM_THREADS"));
}

void BM_PassThroughTiles(benchmark::State& state) { runTiled(state, false); }
BENCHMARK(BM_PassThroughTiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DenoisePassTiles(benchmark::State& state) { runTiled(state, true); }
BENCHMARK(BM_DenoisePassTiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One empty function through the render queue and back: the queue's overhead per task.
void BM_RenderQueueRoundTrip(benchmark::State& state) {
  setenv("LP_NUM_THREADS", "8", 0);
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

}  // namespace
