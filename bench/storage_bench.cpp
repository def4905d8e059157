// Process files and content hashes at the sizes the engine meets: saving and loading a
// process file whose input embeds a 1080 × 720 copy (and decoding that copy), and hashing a
// 25 MB raw file, beside the plain read of the same file in the same 8192-byte chunks as the
// floor that any hash of a file has to pay.
//
// Run a Release build: cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "storage/identifiers.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/dngwriter.h"

namespace fs = std::filesystem;
using halidor::storage::ProcessFile;
// Loading and saving report each step on standard output: each run captures it (and drops
// it) to keep it out of the tables.
using halidor::test::captureStdout;

namespace {

// A folder of its own, removed when the program ends.
struct BenchDirectory {
  fs::path path = fs::temp_directory_path() / ("halidor-storage-bench-" + std::to_string(::getpid()));
  BenchDirectory() { fs::create_directories(path); }
  ~BenchDirectory() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

BenchDirectory& benchDirectory() {
  static BenchDirectory directory;
  return directory;
}

// A process file with one input from a 3240 × 2160 16-bit source (as a half-size raw decode
// of a 24 MP camera gives), so its embedded copy is 1080 × 720; written once. The source is
// smooth gradients with some grain, as photographs are (pure noise is the codec's worst case).
const std::string& processFilePath() {
  static const std::string path = [] {
    const fs::path folder = benchDirectory().path;
    const std::string file = (folder / "scan.hdlp").string();
    cv::Mat pixels(2160, 3240, CV_16UC3);
    pixels.forEach<cv::Vec3w>([](cv::Vec3w& p, const int* at) {
      const int y = at[0], x = at[1];
      p = cv::Vec3w(uint16_t(x * 20), uint16_t(y * 30), uint16_t((x + y) * 10));
    });
    cv::Mat grain(pixels.size(), CV_16UC3);
    cv::randn(grain, 0, 400);
    pixels += grain;
    halidor::Image source;
    source.mat = pixels;
    source.format.pixelOrder = halidor::bgr;
    captureStdout([&] {
      ProcessFile processFile(file);
      processFile.setProcessorProperties({{"process", {{"class", "process.Digital"}, {"properties", {{"exposure", 0.5}}}}}});
      processFile.addInputImage("scan.dng", source, halidor::storage::bufferXXHash3("", 0), nullptr, -1);
      if (!processFile.save()) std::abort();
    });
    return file;
  }();
  return path;
}

void BM_SaveProcessFile(benchmark::State& state) {
  const std::string source = processFilePath();
  const std::string target = (benchDirectory().path / "saved.hdlp").string();
  captureStdout([&] {
    ProcessFile file(source);
    if (!file.load()) std::abort();
    for (auto _ : state) {
      if (!file.saveToPath(target)) state.SkipWithError("save failed");
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(target)));
}
BENCHMARK(BM_SaveProcessFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadProcessFile(benchmark::State& state) {
  const std::string path = processFilePath();
  captureStdout([&] {
    for (auto _ : state) {
      ProcessFile file(path);
      if (!file.load()) state.SkipWithError("load failed");
      benchmark::DoNotOptimize(file.inputs);
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
}
BENCHMARK(BM_LoadProcessFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading plus the first decode of the embedded copy, as automatic settings and thumbnail
// renders use it.
void BM_LoadProcessFileAndDecodeCopy(benchmark::State& state) {
  const std::string path = processFilePath();
  captureStdout([&] {
    for (auto _ : state) {
      ProcessFile file(path);
      if (!file.load()) state.SkipWithError("load failed");
      const halidor::Image copy = file.getInputThumbnail(0);
      if (copy.mat.size() != cv::Size(1080, 720)) state.SkipWithError("unexpected copy size");
    }
  });
}
BENCHMARK(BM_LoadProcessFileAndDecodeCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 16-bit Bayer DNG of 3536 × 3536 pixels: 25 MB of raw data.
const std::string& rawFilePath() {
  static const std::string path = [] {
    const std::string file = (benchDirectory().path / "raw25mb.dng").string();
    halidor::test::DNGOptions options;
    options.width = 3536;
    options.height = 3536;
    options.rowsPerStrip = 3536;
    options.pixel = [](int x, int y, int) { return uint32_t((x * 7919 + y * 104729) & 0xffff); };
    if (!halidor::test::writeDNG(file, options)) std::abort();
    return file;
  }();
  return path;
}

void BM_HashRawFile(benchmark::State& state) {
  const std::string path = rawFilePath();
  for (auto _ : state) {
    const std::string hash = halidor::storage::fileXXHash3(path);
    if (hash.empty()) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
}
BENCHMARK(BM_HashRawFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same file read in the same chunks, without hashing.
void BM_ReadRawFileFloor(benchmark::State& state) {
  const std::string path = rawFilePath();
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) state.SkipWithError("open failed");
    size_t total = 0;
    for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) total += got;
    std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(path)));
}
BENCHMARK(BM_ReadRawFileFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
