// What one automatic-adjustment search costs on the render thread (llvmpipe here): the coarse
// and fine exposure and colour searches of the digital process on a 512 x 340 RAW input with
// some detail, and the three exposure passes the automatic settings run for a RAW input.
// Every trial prints the renderer's table lines; they are captured while timing, as the
// engine's stdout would take them.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "core/image.h"
#include "gpu/gl_renderer.h"
#include "gpu/programs.h"
#include "gpu/renderqueue.h"
#include "pipeline/processautoadjuster.h"
#include "process/process.h"
#include "process/process_support.h"
#include "support/capture.h"

namespace {

using namespace halidor;
using Mode = ProcessAutoAdjuster::Mode;

// A RAW input whose record makes the camera an sRGB camera under D65: a diagonal ramp with
// a few flat patches, so that the fine passes' segmentation has regions to find.
Image benchImage() {
  cv::Mat pixels(340, 512, CV_16UC3);
  pixels.forEach<cv::Vec3w>([](cv::Vec3w& p, const int* at) {
    const double v = 0.02 + 0.5 * (at[0] + at[1]) / (340.0 + 512.0);
    p = cv::Vec3w::all(cv::saturate_cast<ushort>(v * 65535));
  });
  cv::rectangle(pixels, cv::Rect(40, 40, 120, 90), cv::Scalar(30000, 12000, 8000), cv::FILLED);
  cv::rectangle(pixels, cv::Rect(300, 180, 150, 120), cv::Scalar(6000, 14000, 26000), cv::FILLED);
  return {pixels, test::rawFormat()};
}

// Runs `search` once per iteration on the render thread with an adjuster for the input.
void runSearch(benchmark::State& state, const std::function<void(ProcessAutoAdjuster&)>& search) {
  std::shared_ptr<Process> live;
  std::shared_ptr<ProcessAutoAdjuster> adjuster;
  const Image image = benchImage();
  test::captureStdout([&] {
    live = std::make_shared<DigitalProcess>();
    HeadlessRenderQueue::defaultQueue()
        ->run(
            [&](std::shared_ptr<GLRenderer> renderer) {
              live->updateRenderer(image.format, renderer);
              renderer->set(programs::common::hasFalloffCalibrationTexture, 0);
              renderer->setTexture(programs::common::falloffCalibrationTexture, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
              renderer->setInputTexture(image.mat);
              adjuster = std::make_shared<ProcessAutoAdjuster>(live, renderer, image, cv::Mat::eye(3, 3, CV_64F),
                                                               image.mat.size());
              search(*adjuster);  // warm-up: program, uploads, JIT
            },
            0)
        .get();
  });
  for (auto _ : state) {
    test::captureStdout([&] {
      HeadlessRenderQueue::defaultQueue()->run([&](std::shared_ptr<GLRenderer>) { search(*adjuster); }, 0).get();
    });
  }
}

void BM_ExposureApproximate(benchmark::State& state) {
  runSearch(state, [](ProcessAutoAdjuster& a) { a.calculateAutoExposure(ProcessAutoAdjuster::approximate); });
}
BENCHMARK(BM_ExposureApproximate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExposureFine(benchmark::State& state) {
  runSearch(state, [](ProcessAutoAdjuster& a) { a.calculateAutoExposure(ProcessAutoAdjuster::fineTune); });
}
BENCHMARK(BM_ExposureFine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColourApproximate(benchmark::State& state) {
  runSearch(state, [](ProcessAutoAdjuster& a) { a.calculateAutoColorBalanceSettings(ProcessAutoAdjuster::approximate); });
}
BENCHMARK(BM_ColourApproximate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColourFine(benchmark::State& state) {
  runSearch(state, [](ProcessAutoAdjuster& a) { a.calculateAutoColorBalanceSettings(ProcessAutoAdjuster::fineTune); });
}
BENCHMARK(BM_ColourFine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The digital process's automatic settings for a RAW input: exposure only, three passes.
void BM_DigitalRawExposurePasses(benchmark::State& state) {
  runSearch(state, [](ProcessAutoAdjuster& a) {
    a.process->adjustments["exposure"] = 0.0;
    for (Mode mode : {ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::fineTune}) {
      a.process->adjustments["exposure"] = a.calculateAutoExposure(mode);
    }
  });
}
BENCHMARK(BM_DigitalRawExposurePasses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
