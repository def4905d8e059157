// Process files and content hashes at the sizes the engine meets: saving and loading a
// process file whose input embeds a 1080 × 720 copy (and decoding that copy), hashing a
// 25 MB raw file, beside the plain read of the same file in the same 8192-byte chunks as the
// floor that any hash of a file has to pay, and the rescan and listing of a directory of
// 10 000 files.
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
#include "storage/processfiledirectory.h"
#include "support/capture.h"
#include "support/dngwriter.h"

namespace fs = std::filesystem;
using halidor::storage::ProcessFile;
using halidor::storage::ProcessFileDirectory;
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

// ---- The process-file directory --------------------------------------------------------
// A directory of 10 000 files as a roll archive holds them: 3 000 images with a process file
// each (3 000 + 3 000 files) and 4 000 images without one, so the listing has 7 000 rows.
// The rescan reads every process file (the cache keeps 64, so nearly all of them are read
// from disk on every rescan); getFiles copies the listing, which is what the application
// asks for on every refresh.

namespace {

constexpr int kProcessedImages = 3000;
constexpr int kUnprocessedImages = 4000;

// Processor properties of the size a digital conversion stores (process, crop, falloff).
nlohmann::json benchProcessorProperties() {
  nlohmann::json adjustments = nlohmann::json::object();
  for (const char* name : {"exposure", "temp", "tint", "contrast", "brightness", "recovery", "denoise", "sharpen"}) {
    adjustments[name] = 0.25;
  }
  nlohmann::json process = {{"class", "process.Digital"}, {"systemVersion", 1}, {"properties", adjustments}};
  process["properties"]["autoAdjustments"] = adjustments;
  return {{"process", process},
          {"cropRotate",
           {{"class", "CropRotate"},
            {"systemVersion", 1},
            {"properties", {{"cropCenter", {0.5, 0.5}}, {"cropSize", {1.0, 1.0}}, {"orientation", 1}}}}},
          {"inputFalloff", {{"class", "profiles.Falloff"}, {"systemVersion", 1}, {"properties", {{"enabled", false}}}}}};
}

const fs::path& largeDirectoryPath() {
  static const fs::path path = [] {
    const fs::path folder = benchDirectory().path / "roll";
    fs::create_directories(folder);
    const nlohmann::json properties = benchProcessorProperties();
    captureStdout([&] {
      for (int i = 0; i < kProcessedImages + kUnprocessedImages; ++i) {
        const std::string image = "img" + std::to_string(10000 + i) + (i % 3 == 0 ? ".CR2" : ".jpg");
        std::FILE* file = std::fopen((folder / image).c_str(), "wb");
        if (!file) std::abort();
        std::fclose(file);
        if (i >= kProcessedImages) continue;
        ProcessFile processFile((folder / (fs::path(image).stem().string() + ".hdlp")).string());
        processFile.setProcessorProperties(properties);
        halidor::storage::ProcessFileInput input;
        input.filename = image;
        input.contentHash = "99aa6d314798d8601c324468d497f";
        input.thumbnail.systemVersion = 3;
        input.thumbnail.mimeType = "image/x-exr";
        processFile.inputs.push_back(input);
        if (!processFile.save()) std::abort();
      }
    });
    return folder;
  }();
  return path;
}

std::shared_ptr<ProcessFileDirectory> openedLargeDirectory() {
  const std::string path = largeDirectoryPath().string();
  std::shared_ptr<ProcessFileDirectory> directory;
  captureStdout([&] {
    directory = ProcessFileDirectory::open(path, 64);
    directory->load();
  });
  if (directory->getFiles().size() != size_t(kProcessedImages + kUnprocessedImages)) std::abort();
  return directory;
}

void BM_DirectoryRescan(benchmark::State& state) {
  const std::shared_ptr<ProcessFileDirectory> directory = openedLargeDirectory();
  captureStdout([&] {
    for (auto _ : state) directory->load();
  });
  state.counters["files"] = double(kProcessedImages * 2 + kUnprocessedImages);
}
BENCHMARK(BM_DirectoryRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectoryGetFiles(benchmark::State& state) {
  const std::shared_ptr<ProcessFileDirectory> directory = openedLargeDirectory();
  for (auto _ : state) {
    std::vector<ProcessFileDirectory::ProcessFileInfo> rows = directory->getFiles();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = double(kProcessedImages + kUnprocessedImages);
}
BENCHMARK(BM_DirectoryGetFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
