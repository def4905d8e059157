// The engine's main job at full scale: a 24-megapixel 16-bit Bayer DNG of a noisy scene
// (written by the test DNG writer) exported through ImageProcessor to a JPEG at quality 95,
// with each process's defaults and once more with denoising 0, beside the floor: the same
// file's LibRaw decode plus a JPEG encode of the decoded image.
//
// BM_ExportPeakMemory measures the peak resident memory of one export in a process of its
// own (halidor-cli, built beside this program): "peakMB", and "exportPerDecoded", that peak
// above the same program's peak for a 64 x 64 image, over the decoded 16-bit image's size.
//
// BM_ExportStages runs the same export's steps one after the other, each finished (glFinish)
// before the next starts, and reports each step's seconds per export as a counter: decode,
// conversion to the upload type, upload, input passes, conversion program, read-back,
// conversion to 8 bits, encode. BM_Export overlaps the CPU conversions with the GPU work.
//
// GL work runs on the render queue at llvmpipe's default thread count. Run a Release build and
// repeat: --benchmark_repetitions=3. The exports with each process's default denoising take
// tens of seconds each on llvmpipe; --benchmark_filter=Floor\|denoise0 leaves them out.
#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/transform2d.h"
#include "gpu/egl_context.h"
#include "gpu/gl_renderer.h"
#include "gpu/gl_texture.h"
#include "gpu/renderqueue.h"
#include "io/imageloader.h"
#include "io/imagesaver.h"
#include "io/rawdecode/librawdecoder.h"
#include "io/rawimage.h"
#include "pipeline/imageprocessor.h"
#include "support/capture.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace halidor;
using nlohmann::json;

namespace {

constexpr int kWidth = 6000, kHeight = 4000;
const char* const kProcesses[] = {"process.Digital", "process.ColorNegative.2023", "process.BWNegative.2023",
                                  "process.RA4", "process.VariableContrastBW"};

// The files of this run, removed when the program ends.
const test::TempDir& benchDir() {
  static const test::TempDir dir("halidor-export-bench");
  return dir;
}

// A 14-bit Bayer DNG (16-bit samples) of a scene rather than a flat field: soft colour
// gradients, a grid of patches of different colour and a fine texture, under sensor noise.
const std::string& dngPath() {
  static const std::string path = [] {
    test::DNGOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.bitsPerSample = 16;
    o.whiteLevel = 16383;
    o.blackLevel = 512;
    o.rowsPerStrip = 256;
    std::vector<int> noise(1 << 16);
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 60.0);
    for (int& n : noise) n = int(std::lround(gauss(random)));
    o.pixel = [noise](int x, int y, int) {
      const int c = test::dngCFAColor(test::DNGSensor::bayerRGGB, x, y);
      const int patch = (x / 500) * 7 + (y / 500) * 3;
      const double gains[3] = {0.4 + 0.1 * (patch % 5), 0.5 + 0.08 * (patch % 7), 0.3 + 0.12 * (patch % 4)};
      const double scene = 0.15 + 0.5 * x / kWidth + 0.2 * y / kHeight + 0.05 * std::sin(x * 0.21) * std::cos(y * 0.17);
      const double value = 512 + 15000.0 * scene * gains[c] + noise[size_t(x * 7919 + y * 104729) & 0xFFFF];
      return uint32_t(std::clamp(value, 0.0, 16383.0));
    };
    const std::string out = benchDir() / "scene.dng";
    if (!test::writeDNG(out, o)) std::abort();
    return out;
  }();
  return path;
}

// Processor properties naming `processClass` with `values` for its fields.
json processProperties(const std::string& processClass, const json& values) {
  return {{"process", {{"class", processClass}, {"properties", values}, {"systemVersion", 1}}}};
}

double decodedMegabytes() { return double(kWidth) * kHeight * 3 * 2 / 1e6; }

// halidor-cli beside this program (every program is built into one folder).
std::string cliPath() {
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "halidor-cli").string();
}

// Runs halidor-cli quietly with `args`; the peak resident memory of that process in MB, -1
// when it failed. The peak is read from the process's own /proc status while it runs: the
// rusage of a child started by posix_spawn (vfork) also counts this program's memory.
double cliPeakMegabytes(const std::vector<std::string>& args) {
  const std::string cli = cliPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cli.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, cli.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  long peakKB = 0;
  int exit = 0;
  for (;;) {
    std::ifstream file(status);
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peakKB = std::max(peakKB, std::stol(line.substr(6)));
    }
    const pid_t done = waitpid(pid, &exit, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(exit) || WEXITSTATUS(exit) != 0) return -1;
  return double(peakKB) / 1024.0;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The floor: the file's LibRaw decode with the loader's settings, in this process and once
// (open, unpack, demosaic, copy out as 16-bit RGB), then that image encoded as a JPEG at
// quality 95. (RawLoader would open and unpack the file twice, once for its metadata and once
// more to decode it, in helper processes: no export needs that.)
void BM_Floor(benchmark::State& state) {
  const std::string& path = dngPath();
  const std::string out = benchDir() / "floor.jpg";
  double decode = 0, encode = 0;
  for (auto _ : state) {
    bool ok = true;
    test::captureStdout([&] {
      auto started = std::chrono::steady_clock::now();
      std::vector<uint8_t> pixels;
      cv::Mat decoded;
      {
        LibRawDecoder decoder(path, false, false);
        const auto allocate = [&pixels](size_t bytes) {
          pixels.resize(bytes);
          return pixels.data();
        };
        const RawProcessedImage& p = decoder.info().processed;
        if (decoder.process(allocate) && p.colors == 3 && p.bits == 16) {
          decoded = cv::Mat(p.height, p.width, CV_16UC3, pixels.data());
        }
      }
      decode += secondsSince(started);
      started = std::chrono::steady_clock::now();
      ok = !decoded.empty() && saveMat(decoded, out, 8);
      encode += secondsSince(started);
    });
    if (!ok) state.SkipWithError("decode or JPEG failed");
  }
  state.counters["decode_s"] = benchmark::Counter(decode, benchmark::Counter::kAvgIterations);
  state.counters["encode_s"] = benchmark::Counter(encode, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The export as the engine runs it: the loader, a fresh ImageProcessor with the process's
// defaults (denoising 0 when the second argument is 0), the tiled render on the render queue
// and the JPEG.
void BM_Export(benchmark::State& state) {
  const std::string processClass = kProcesses[state.range(0)];
  const bool defaultDenoising = state.range(1) != 0;
  const std::string& path = dngPath();
  const std::string out = benchDir() / "export.jpg";
  auto queue = HeadlessRenderQueue::defaultQueue();
  const json properties = defaultDenoising ? processProperties(processClass, json::object())
                                           : processProperties(processClass, {{"denoising", 0}});
  for (auto _ : state) {
    bool written = false;
    test::captureStdout([&] {
      Image image;
      if (!ImageLoader::loadImageFromPath(path, image, false)) return;
      auto processor = std::make_shared<ImageProcessor>();
      processor->applyProperties(properties);
      processor->setImage(image);
      image = Image();  // the processor shares the pixels
      const auto task = [&](std::shared_ptr<GLRenderer> renderer) {
        written = processor->renderToImageFile(renderer, out, sRGB, 8, 0);
      };
      queue->run(task, 0).get();
    });
    if (!written) state.SkipWithError("export failed");
  }
  state.SetLabel(processClass + (defaultDenoising ? ", defaults" : ", denoising 0"));
}
BENCHMARK(BM_Export)
    ->Name("BM_Export/denoise0")
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_Export)
    ->Name("BM_Export/defaults")
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Peak resident memory of one export, in a process of its own: halidor-cli exporting the
// 24-megapixel file (with denoising 0, which changes the shader's work but no buffer), beside
// the same program exporting a 64 x 64 image, which holds everything an export needs besides
// the image (libraries, GL context, the process's tables, compiled programs).
void BM_ExportPeakMemory(benchmark::State& state) {
  const std::string processClass = kProcesses[state.range(0)];
  const std::string& path = dngPath();
  const std::string properties = benchDir() / "denoise0.json", small = benchDir() / "small.png",
                    out = benchDir() / "peak.jpg";
  std::ofstream(properties) << processProperties(processClass, {{"denoising", 0}}).dump();
  cv::imwrite(small, cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 120, 150)));
  double peak = 0, fixed = 0;
  for (auto _ : state) {
    peak = cliPeakMegabytes({"-q", "--properties", properties, "-o", out, path});
    fixed = cliPeakMegabytes({"-q", "--properties", properties, "-o", out, small});
    if (peak < 0 || fixed < 0) state.SkipWithError("halidor-cli failed (is it built beside this program?)");
  }
  state.SetLabel(processClass);
  state.counters["peakMB"] = peak;
  state.counters["fixedMB"] = fixed;
  state.counters["decodedMB"] = decodedMegabytes();
  state.counters["exportPerDecoded"] = (peak - fixed) / decodedMegabytes();
}
BENCHMARK(BM_ExportPeakMemory)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Seconds spent in each step of the render, summed over the tiles.
struct StageTimes {
  double toUpload = 0, upload = 0, passes = 0, program = 0, readBack = 0, to8Bits = 0;
};

// Draws the whole tile, in `mode`, into an offscreen target of its size and waits for it.
double timedTileRender(GLRenderer& renderer, const RenderTile& t, GLRenderQualityMode mode) {
  renderer.setQualityMode(mode);
  const auto started = std::chrono::steady_clock::now();
  renderer.useOffscreenFramebuffer(t.tile.size());
  const double w = t.tile.width, h = t.tile.height;
  renderer.render({{0, 0}, {w, 0}, {w, h}, {0, h}},
                  invertTransformMatrix(t.regionToTile * makeScaleMatrix(t.region.width, t.region.height)), sRGB, true);
  glFinish();
  return secondsSince(started);
}

// The render's steps for every tile, one after the other, on the render thread.
void stagesOnRenderThread(ImageProcessor& processor, const Image& image, std::shared_ptr<GLRenderer> renderer,
                          cv::Mat& result, StageTimes& times) {
  const cv::Size limit(std::min(HEADLESS_RENDER_SURFACE_SIZE, renderer->maxTextureSize().width),
                       std::min(HEADLESS_RENDER_SURFACE_SIZE, renderer->maxTextureSize().height));
  const RenderTilePlan plan =
      planRenderTiles(processor.getSettingsTransform(true, true), processor.getCrop().size(), image.mat.size(), limit);
  processor.updateRenderer(renderer);
  for (const RenderTile& t : plan.tiles) {
    auto step = std::chrono::steady_clock::now();
    GLPixelFormat format = matPixelFormat(image.mat(t.region), false);
    const cv::Mat pixels = prepMatForGL(image.mat(t.region), format);
    times.toUpload += secondsSince(step);

    step = std::chrono::steady_clock::now();
    {
      auto texture = GLTextureManager::instance().getTexture2d(pixels, "uploadProbe");
      glFinish();
    }
    const double upload = secondsSince(step);
    times.upload += upload;

    // The program alone uploads the pixels again (the probe's texture is gone): taken off.
    renderer->setInputTexture(pixels);
    const double program = timedTileRender(*renderer, t, GLRenderQualityModeDraft) - upload;
    // The passes and the program, as an export renders; the texture is still there.
    renderer->setInputTexture(pixels);
    const double both = timedTileRender(*renderer, t, GLRenderQualityModeDefault);
    times.program += program;
    times.passes += both - program;

    step = std::chrono::steady_clock::now();
    const Image tile = renderer->readOffscreenFramebuffer();
    times.readBack += secondsSince(step);

    step = std::chrono::steady_clock::now();
    cv::Mat floats, bgr;
    tile.mat.convertTo(floats, CV_32F);
    cv::cvtColor(floats, bgr, cv::COLOR_RGB2BGR);
    cv::Mat target = result(t.tile);
    bgr.convertTo(target, CV_8U, 255.0);
    times.to8Bits += secondsSince(step);
  }
}

// The digital export with denoising 0, step by step (see the file comment).
void BM_ExportStages(benchmark::State& state) {
  const std::string& path = dngPath();
  const std::string out = benchDir() / "stages.jpg";
  auto queue = HeadlessRenderQueue::defaultQueue();
  double decode = 0, encode = 0;
  StageTimes times;
  for (auto _ : state) {
    test::captureStdout([&] {
      auto started = std::chrono::steady_clock::now();
      Image image;
      if (!ImageLoader::loadImageFromPath(path, image, false)) return;
      decode += secondsSince(started);
      auto processor = std::make_shared<ImageProcessor>();
      processor->applyProperties(processProperties("process.Digital", {{"denoising", 0}}));
      processor->setImage(image);
      cv::Mat result(kHeight, kWidth, CV_8UC3);
      const auto task = [&](std::shared_ptr<GLRenderer> renderer) {
        stagesOnRenderThread(*processor, image, renderer, result, times);
      };
      queue->run(task, 0).get();
      started = std::chrono::steady_clock::now();
      saveMat(result, out, 8);
      encode += secondsSince(started);
    });
  }
  const auto perExport = benchmark::Counter::kAvgIterations;
  state.counters["1_decode_s"] = benchmark::Counter(decode, perExport);
  state.counters["2_toUpload_s"] = benchmark::Counter(times.toUpload, perExport);
  state.counters["3_upload_s"] = benchmark::Counter(times.upload, perExport);
  state.counters["4_passes_s"] = benchmark::Counter(times.passes, perExport);
  state.counters["5_program_s"] = benchmark::Counter(times.program, perExport);
  state.counters["6_readBack_s"] = benchmark::Counter(times.readBack, perExport);
  state.counters["7_to8Bits_s"] = benchmark::Counter(times.to8Bits, perExport);
  state.counters["8_encode_s"] = benchmark::Counter(encode, perExport);
}
BENCHMARK(BM_ExportStages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
