// The colour processes' CPU and GPU costs: constructing each process (the first colour-negative
// construction also builds the process-wide tables), the colour-negative calibration fit, the
// colour print process's first render (the papers once per run, then a spectral estimator and
// the combined table per new set of profiles), and a 6000 x 4000 camera image rendered in
// 2048² tiles through each of the two programs, as an export does (program only: the input
// passes are left out with the draft quality mode), beside the pass-through program as the
// floor. GL work runs on the render queue at llvmpipe's default thread count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include <opencv2/core.hpp>

#include "core/transform2d.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "gpu/renderqueue.h"
#include "process/process.color_neg.h"
#include "gpu/shaders.h"
#include "process/process.ra4.h"
#include "profiles/profileregistry.h"
#include "tests/support/capture.h"
#include "tests/support/gl_programs.h"

namespace {

using namespace halidor;
using profiles::SystemProfileRegistry;
using test::captureStdout;

// Forgets the colour-negative process-wide tables, so that the next construction builds them.
void forgetColorNegativeTables() {
  std::lock_guard<std::mutex> lock(ColorNegativeProcess2023::staticMembersMutex);
  ColorNegativeProcess2023::initializedStaticMembers = false;
  std::lock_guard<std::mutex> splines(williamsClapperMutex);
  transmissionToReflectanceCurveWilliamsClapper.clear();
  reflectanceToTransmissionCurveWilliamsClapper.clear();
}

void BM_ColorNegativeConstructFirst(benchmark::State& state) {
  captureStdout([] { SystemProfileRegistry::instance(); });
  for (auto _ : state) {
    state.PauseTiming();
    forgetColorNegativeTables();
    state.ResumeTiming();
    ColorNegativeProcess2023 process;
    benchmark::DoNotOptimize(process.sensiC.data);
  }
}
BENCHMARK(BM_ColorNegativeConstructFirst)->Unit(benchmark::kMillisecond);

void BM_ColorNegativeConstruct(benchmark::State& state) {
  captureStdout([] { ColorNegativeProcess2023 warm; });
  for (auto _ : state) {
    ColorNegativeProcess2023 process;
    benchmark::DoNotOptimize(process.sensiC.data);
  }
}
BENCHMARK(BM_ColorNegativeConstruct)->Unit(benchmark::kMillisecond);

void BM_RA4Construct(benchmark::State& state) {
  captureStdout([] { SystemProfileRegistry::instance(); });
  for (auto _ : state) {
    RA4ColorPrintProcess process;
    benchmark::DoNotOptimize(process.combinedProfile.cells.data);
  }
}
BENCHMARK(BM_RA4Construct)->Unit(benchmark::kMillisecond);

void BM_ColorNegativeFit(benchmark::State& state) {
  ColorNegativeProcess2023 process;
  process.sensor = SystemProfileRegistry::instance()->getSensor(SystemProfileRegistry::SENSOR_SONY);
  process.inputColorSpaceData = ImageFormat::SRGBFormat(rgb).colorSpaceRecords.front();
  for (auto _ : state) {
    process.calculate();
    benchmark::DoNotOptimize(process.xd2pd9.data());
  }
}
BENCHMARK(BM_ColorNegativeFit)->Unit(benchmark::kMillisecond);

// The first render of a print process with profiles the estimator cache has not seen: each
// iteration gives the illuminant a new identity. The papers are built by the first iteration
// of the first run only (BM_RA4FirstRenderOfTheRun).
void ra4FirstRender(benchmark::State& state, int& serial) {
  auto renderer = std::make_shared<GLRenderer>();  // records uniforms only; no draw, no GL call
  for (auto _ : state) {
    state.PauseTiming();
    RA4ColorPrintProcess process;
    process.illuminant.id = "bench-" + std::to_string(++serial);
    state.ResumeTiming();
    captureStdout([&] { process.updateRenderer(ImageFormat::SRGBFormat(rgb), renderer); });
    benchmark::DoNotOptimize(process.combinedProfile.cells.data);
  }
}
int ra4Serial = 0;
void BM_RA4FirstRenderOfTheRun(benchmark::State& state) { ra4FirstRender(state, ra4Serial); }
BENCHMARK(BM_RA4FirstRenderOfTheRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(1);
void BM_RA4FirstRender(benchmark::State& state) { ra4FirstRender(state, ra4Serial); }
BENCHMARK(BM_RA4FirstRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A 6000 x 4000 16-bit camera image of a colour negative (a smooth orange-based gradient).
const cv::Mat& cameraImage() {
  static const cv::Mat image = [] {
    cv::Mat m(4000, 6000, CV_16UC3);
    m.forEach<cv::Vec3w>([](cv::Vec3w& p, const int* at) {
      const double t = (at[0] + at[1]) / 10000.0;
      p = cv::Vec3w(ushort(60000 * (0.7 - 0.5 * t)), ushort(60000 * (0.4 - 0.3 * t)), ushort(60000 * (0.2 - 0.15 * t)));
    });
    return m;
  }();
  return image;
}

// Renders the camera image through `process` (or, without one, the pass-through program: the
// floor of upload, draw and read-back) in tiles of at most 2048², reading each back.
void renderInTiles(benchmark::State& state, Process* process) {
  const cv::Mat& image = cameraImage();
  ImageFormat format = ImageFormat::SRGBFormat(rgb);
  format.colorSpace = RAW;
  format.metadata.make = "sony";
  auto queue = HeadlessRenderQueue::defaultQueue();
  for (auto _ : state) {
    queue
        ->run(
            [&](std::shared_ptr<GLRenderer> renderer) {
              captureStdout([&] {
                if (process) {
                  process->updateRenderer(format, renderer);
                } else {
                  renderer->setRendererProgram(test::PASS_THROUGH_PROGRAM);
                  renderer->setTextureFormat(renderer->inputTextureUniformName, format);
                }
                renderer->set(programs::common::hasFalloffCalibrationTexture, 0);
                renderer->setQualityMode(GLRenderQualityModeDraft);
                const int tile = std::min({2048, renderer->maxTextureSize().width, renderer->maxFramebufferSize().width});
                for (int y = 0; y < image.rows; y += tile)
                  for (int x = 0; x < image.cols; x += tile) {
                    const cv::Rect part(x, y, std::min(tile, image.cols - x), std::min(tile, image.rows - y));
                    renderer->setTexture(programs::common::falloffCalibrationTexture,
                                         cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
                    renderer->setInputTexture(image(part));
                    Image out = renderer->renderToImage(part.size(), part.size(), makeIdentityMatrix(), sRGB);
                    benchmark::DoNotOptimize(out.mat.data);
                  }
              });
            },
            0)
        .get();
  }
  state.counters["MP/s"] = benchmark::Counter(24.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PassThroughRender6000x4000(benchmark::State& state) {
  registerShaderProgram(test::PASS_THROUGH_PROGRAM, test::PASS_THROUGH_FRAGMENT);
  renderInTiles(state, nullptr);
}
BENCHMARK(BM_PassThroughRender6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ColorNegativeRender6000x4000(benchmark::State& state) {
  ColorNegativeProcess2023 process;
  renderInTiles(state, &process);
}
BENCHMARK(BM_ColorNegativeRender6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ColorPrintRender6000x4000(benchmark::State& state) {
  RA4ColorPrintProcess process;
  renderInTiles(state, &process);
}
BENCHMARK(BM_ColorPrintRender6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
