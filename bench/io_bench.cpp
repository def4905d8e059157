// Image input and output at full scale: a generated 6000 × 4000 Bayer DNG loaded at full and
// half size through the image loader (LibRaw in the raw decoder helper), through the same
// decoder run in this process (the floor the helper's overhead is measured against) and through
// LibRaw alone, as its dcraw_emu does it; the helper's fixed cost on a file LibRaw refuses at
// once; a 6000 × 4000 export saved as JPEG and as 16-bit TIFF, and a copy 1080 pixels long
// encoded and decoded as OpenEXR in each compression mode.
//
// Run a Release build: cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <opencv2/imgproc.hpp>

#include "io/imageloader.h"
#include "io/imagesaver.h"
#include "io/openexr.h"
#include "io/rawdecode/librawsettings.h"
#include "io/rawhelper.h"
#include "io/rawimage.h"
#include "support/dngwriter.h"

namespace fs = std::filesystem;
using namespace halidor;

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// The loaders and writers report each step on standard output; keep it out of the tables.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string benchPath(const std::string& name) {
  return (fs::temp_directory_path() / ("halidor-io-bench-" + std::to_string(::getpid()) + "-" + name)).string();
}

// A file removed when the program ends.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A 14-bit Bayer DNG (16-bit samples) of smooth colour gradients with a little noise, written once.
const std::string& dngPath() {
  static const TemporaryFile file{[] {
    halidor::test::DNGOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.bitsPerSample = 16;
    o.whiteLevel = 16383;
    o.blackLevel = 512;
    o.rowsPerStrip = 256;
    std::vector<uint16_t> noise(4096);
    std::mt19937 random(1);
    for (uint16_t& n : noise) n = uint16_t(random() % 64);
    o.pixel = [noise](int x, int y, int) {
      const int c = halidor::test::dngCFAColor(halidor::test::DNGSensor::bayerRGGB, x, y);
      const uint32_t base = 1500 + uint32_t(c == 0 ? x * 2 : c == 1 ? y * 3 : (x + y));
      return base + noise[size_t(x * 31 + y * 17) % noise.size()];
    };
    const std::string out = benchPath("source.dng");
    if (!halidor::test::writeDNG(out, o)) std::abort();
    return out;
  }()};
  return file.path;
}

// A 6000 × 4000 float BGR export as the pipeline hands it to saveMat.
const cv::Mat& exportImage() {
  static const cv::Mat image = [] {
    cv::Mat m(kHeight, kWidth, CV_32FC3);
    m.forEach<cv::Vec3f>([](cv::Vec3f& p, const int* pos) {
      p = cv::Vec3f(float(pos[1]) / kWidth, float(pos[0]) / kHeight, 0.5f + 0.4f * std::sin(pos[0] * 0.01f + pos[1] * 0.013f));
    });
    return m;
  }();
  return image;
}

// The decoded DNG scaled so its long side is 1080 pixels.
const Image& exrSource() {
  static const Image image = [] {
    Image full;
    {
      QuietStdout quiet;
      if (!ImageLoader::loadImageFromPath(dngPath(), full, true)) std::abort();
    }
    Image small;
    cv::resize(full.mat, small.mat, cv::Size(1080, 720), 0, 0, cv::INTER_AREA);
    small.format = full.format;
    return small;
  }();
  return image;
}

const char* _loadLabel(bool half) { return half ? "half size" : "full size, PPG"; }

void BM_LoadDNG(benchmark::State& state) {
  const bool half = state.range(0) != 0;
  const std::string& path = dngPath();
  for (auto _ : state) {
    Image image;  // released in each iteration, as a caller would
    {
      QuietStdout quiet;
      if (!ImageLoader::loadImageFromPath(path, image, half)) state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(image.mat.data);
  }
  state.SetLabel(_loadLabel(half));
}
BENCHMARK(BM_LoadDNG)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same decode in this process, as the loader ran it before LibRaw moved to the helper.
void BM_LoadDNGInProcess(benchmark::State& state) {
  const bool half = state.range(0) != 0;
  const std::string& path = dngPath();
  for (auto _ : state) {
    Image image;
    {
      QuietStdout quiet;
      RawJobOptions options;
      options.kind = rawjob::kDecode;
      options.halfSize = half;
      RawJobOutput out;
      runRawJobInThisProcess(options, &path, nullptr, 0, out);
      image = rawImageFromLibRaw(out.pixels, out.info, half);
      if (image.mat.empty()) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(image.mat.data);
  }
  state.SetLabel(_loadLabel(half));
}
BENCHMARK(BM_LoadDNGInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// What one helper costs by itself: started, handed 16 bytes LibRaw refuses, reaped.
void BM_RawHelperRoundTrip(benchmark::State& state) {
  const uint8_t bytes[16] = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'a', 'w', ' ', 'f', 'i', 'l', 'e', '.', '.'};
  for (auto _ : state) {
    Image image;
    QuietStdout quiet;
    benchmark::DoNotOptimize(ImageLoader::loadImageFromBuffer("a.dng", bytes, sizeof bytes, image, false));
  }
}
BENCHMARK(BM_RawHelperRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// LibRaw alone: open, unpack, PPG and copy out with the loaders' settings, which is what
// dcraw_emu does before it writes its file.
void BM_LibRawAlone(benchmark::State& state) {
  const std::string& path = dngPath();
  const bool half = state.range(0) != 0;
  for (auto _ : state) {
    LibRaw raw(0);
    setLibRawOpenSettings(raw, true);
    auto& p = raw.imgdata.params;
    setLibRawProcessingParams(p);
    p.half_size = half;
    for (float& m : p.user_mul) m = 1.0f;
    if (raw.open_file(path.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS ||
        raw.dcraw_process() != LIBRAW_SUCCESS)
      state.SkipWithError("LibRaw failed");
    int width, height, colors, bps;
    raw.get_mem_image_format(&width, &height, &colors, &bps);
    cv::Mat out(height, width, CV_16UC3);
    raw.copy_mem_image(out.data, int(out.step), 0);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(_loadLabel(half));
}
BENCHMARK(BM_LibRawAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SaveJPEG(benchmark::State& state) {
  const std::string path = benchPath("export.jpg");
  exportImage();
  for (auto _ : state) {
    QuietStdout quiet;
    if (!saveMat(exportImage(), path, 8)) state.SkipWithError("save failed");
  }
  state.counters["MB"] = double(fs::file_size(path)) / 1e6;
  fs::remove(path);
}
BENCHMARK(BM_SaveJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SaveTIFF16(benchmark::State& state) {
  const std::string path = benchPath("export.tif");
  exportImage();
  for (auto _ : state) {
    QuietStdout quiet;
    if (!saveMat(exportImage(), path, 16)) state.SkipWithError("save failed");
  }
  state.counters["MB"] = double(fs::file_size(path)) / 1e6;
  fs::remove(path);
}
BENCHMARK(BM_SaveTIFF16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_EncodeOpenEXR(benchmark::State& state) {
  const auto compression = OpenEXRCompression(state.range(0));
  size_t bytes = 0;
  exrSource();
  for (auto _ : state) bytes = makeOpenEXRBuffer(exrSource(), compression).size();
  state.counters["KB"] = double(bytes) / 1e3;
}
BENCHMARK(BM_EncodeOpenEXR)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeOpenEXR(benchmark::State& state) {
  const std::string bytes = makeOpenEXRBuffer(exrSource(), OpenEXRCompression(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(loadOpenEXRBuffer(bytes).mat.data);
}
BENCHMARK(BM_DecodeOpenEXR)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
