// What ImageProcessor::calculateAutoSettings costs on the render thread (llvmpipe here) for a
// 24-megapixel input (6000 x 4000, 16-bit camera RAW with some detail): the digital process
// (three exposure passes) and the colour-negative process (three exposure and three colour
// passes). Each run of BM_AutoSettings starts as a user's does: a new processor from
// properties and a new image buffer, so the input is uploaded and the colour-negative model
// fitted inside the timed call. BM_AutoSettingsUploaded repeats the call on one processor and
// one buffer, which the texture cache keeps on the GPU: the difference is the input's
// conversion and upload (and the fit). BM_InputUpload times that upload alone, with one
// small draw to make it happen, and BM_InputConversion its CPU part (samples to half floats).
// The engine's lines are captured while timing, as its stdout would take them.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/image.h"
#include "gpu/gl_renderer.h"
#include "gpu/gl_texture.h"
#include "gpu/renderqueue.h"
#include "pipeline/imageprocessor.h"
#include "process/process_support.h"
#include "profiles/profileregistry.h"
#include "support/capture.h"

namespace {

using namespace halidor;
using nlohmann::json;

const cv::Size kInputSize(6000, 4000);

// A RAW frame: a diagonal ramp with a few flat colour patches, so that the fine passes'
// segmentation has regions to find. Made once; each run copies it into a new buffer.
const Image& benchImage() {
  static const Image image = [] {
    cv::Mat pixels(kInputSize, CV_16UC3);
    pixels.forEach<cv::Vec3w>([](cv::Vec3w& p, const int* at) {
      const double v = 0.02 + 0.5 * (at[0] + at[1]) / double(kInputSize.width + kInputSize.height);
      p = cv::Vec3w::all(cv::saturate_cast<ushort>(v * 65535));
    });
    cv::rectangle(pixels, cv::Rect(500, 500, 1400, 1000), cv::Scalar(30000, 12000, 8000), cv::FILLED);
    cv::rectangle(pixels, cv::Rect(3500, 2100, 1800, 1400), cv::Scalar(6000, 14000, 26000), cv::FILLED);
    return Image{pixels, test::rawFormat()};
  }();
  return image;
}

json processProperties(const std::string& className) {
  json properties = {{"class", className}, {"properties", json::object()}, {"systemVersion", 1}};
  if (className == "process.ColorNegative.2023") {
    // The camera that photographed the negative, as the demo's properties name it.
    properties["properties"]["sensor"] =
        profiles::SystemProfileRegistry::instance()->getSensor(profiles::SystemProfileRegistry::SENSOR_SONY).toJSON();
  }
  return {{"process", properties}};
}

std::shared_ptr<ImageProcessor> makeProcessor(const std::string& className, const Image& image) {
  auto processor = std::make_shared<ImageProcessor>();
  processor->applyProperties(processProperties(className));
  processor->setImage(image);
  return processor;
}

void runOnRenderThread(const std::function<void(std::shared_ptr<GLRenderer>)>& fn) {
  test::captureStdout([&] { HeadlessRenderQueue::defaultQueue()->run(fn, 0).get(); });
}

const char* kProcesses[] = {"process.Digital", "process.ColorNegative.2023"};

void BM_AutoSettings(benchmark::State& state) {
  const std::string className = kProcesses[state.range(0)];
  state.SetLabel(className);
  // Warm-up: programs compiled and JIT-ed, static tables built.
  std::shared_ptr<ImageProcessor> warm;
  test::captureStdout([&] { warm = makeProcessor(className, {benchImage().mat.clone(), benchImage().format}); });
  runOnRenderThread([&](std::shared_ptr<GLRenderer> renderer) { warm->calculateAutoSettings(renderer); });
  warm.reset();
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<ImageProcessor> processor;
    test::captureStdout([&] { processor = makeProcessor(className, {benchImage().mat.clone(), benchImage().format}); });
    state.ResumeTiming();
    runOnRenderThread([&](std::shared_ptr<GLRenderer> renderer) { processor->calculateAutoSettings(renderer); });
    state.PauseTiming();
    processor.reset();  // the buffer and its texture go here, untimed
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AutoSettings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutoSettingsUploaded(benchmark::State& state) {
  const std::string className = kProcesses[state.range(0)];
  state.SetLabel(className);
  std::shared_ptr<ImageProcessor> processor;
  test::captureStdout([&] { processor = makeProcessor(className, benchImage()); });
  runOnRenderThread([&](std::shared_ptr<GLRenderer> renderer) { processor->calculateAutoSettings(renderer); });
  for (auto _ : state) {
    runOnRenderThread([&](std::shared_ptr<GLRenderer> renderer) { processor->calculateAutoSettings(renderer); });
  }
}
BENCHMARK(BM_AutoSettingsUploaded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InputUpload(benchmark::State& state) {
  std::shared_ptr<ImageProcessor> processor;
  test::captureStdout([&] { processor = makeProcessor("process.Digital", benchImage()); });
  for (auto _ : state) {
    state.PauseTiming();
    const cv::Mat copy = benchImage().mat.clone();
    state.ResumeTiming();
    runOnRenderThread([&](std::shared_ptr<GLRenderer> renderer) {
      processor->updateRenderer(renderer);
      renderer->setInputTexture(copy);
      renderer->setQualityMode(GLRenderQualityModeDraft);
      renderer->renderToImage(cv::Size(16, 16), cv::Size(16, 16), cv::Mat::eye(3, 3, CV_64F), sRGBLinear);
    });
  }
}
BENCHMARK(BM_InputUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU half of that upload: the input's samples converted to the texture's half floats.
void BM_InputConversion(benchmark::State& state) {
  for (auto _ : state) {
    GLPixelFormat format = matPixelFormat(benchImage().mat, false);
    benchmark::DoNotOptimize(prepMatForGL(benchImage().mat, format));
  }
}
BENCHMARK(BM_InputConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
