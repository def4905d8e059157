// The thumbnail database at the sizes the engine meets: all four sizes of a folder of 24 MP
// camera raw files made from nothing (cold) beside the preview alone as its floor, the same
// requests answered from the database (warm), and the bare nearest-size statement on the
// same file as the floor of a lookup.
//
// The raw files are 6000 × 4000 16-bit Bayer DNGs written by the test fixture writer, one
// with a full-size embedded JPEG preview (as most cameras write) and one without (the
// half-size decode). Each folder holds kFiles paths that are hard links to one written
// file: the work per path is that of a distinct file, whose bytes would sit in the page
// cache just the same, without 48 MB of disk per path.
//
// Warm lookups and the floor time the worker's tasks alone, from the first answer to the
// last of a batch queued at once, so the idle worker's 16 ms poll before the first task is
// not counted.
//
// Run a Release build: cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "storage/imagepreview.h"
#include "storage/thumbnailcache.h"
#include "support/capture.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using halidor::storage::ThumbnailCache;
// The cache reports every lookup and insert on standard output: each run captures it (and
// drops it) to keep it out of the tables.
using halidor::test::captureStdout;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 100;
constexpr int kFillerKeys = 10000;  // other images' rows in the database of the warm runs
constexpr int kWidth = 6000, kHeight = 4000;

halidor::test::TempDir& benchDirectory() {
  static halidor::test::TempDir directory("halidor-thumbnail-bench");
  return directory;
}

// kFiles paths in a folder of their own, hard links to one 24 MP DNG.
std::vector<std::string> makeRawFolder(const std::string& name, bool withPreview) {
  const fs::path folder = benchDirectory().path() / name;
  fs::create_directories(folder);
  halidor::test::DNGOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.rowsPerStrip = 256;
  // A smooth scene with grain, as photographs are (pure noise is the codecs' worst case).
  options.pixel = [](int x, int y, int) { return uint32_t(4000 + x * 5 + y * 3 + ((x * 7919 + y * 104729) & 255)); };
  if (withPreview) {
    cv::Mat preview(kHeight, kWidth, CV_8UC3);
    preview.forEach<cv::Vec3b>([](cv::Vec3b& p, const int* at) {
      p = cv::Vec3b(uchar(at[1] * 255 / kWidth), uchar(at[0] * 255 / kHeight), uchar((at[0] + at[1]) & 255));
    });
    cv::Mat grain(preview.size(), CV_8UC3);
    cv::randn(grain, 0, 6);
    preview += grain;
    options.preview = preview;
  }
  const fs::path original = folder / "original.dng";
  if (!halidor::test::writeDNG(original.string(), options)) std::abort();
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path link = folder / ("IMG_" + std::to_string(1000 + i) + ".dng");
    fs::create_hard_link(original, link);
    paths.push_back(link.string());
  }
  return paths;
}

const std::vector<std::string>& rawFiles(bool withPreview) {
  static const std::vector<std::string> previewed = makeRawFolder("previewed", true);
  static const std::vector<std::string> bare = makeRawFolder("bare", false);
  return withPreview ? previewed : bare;
}

// Requests `paths` at `longSides` (cycled) all at once and waits for every answer; the
// times of the first and last answers, and how many were empty.
struct Batch {
  Clock::time_point first, last;
  int empty = 0;
};

Batch requestAll(ThumbnailCache& cache, const std::vector<std::string>& paths, const std::vector<int>& longSides,
                 bool generate) {
  std::mutex mutex;
  std::condition_variable done;
  Batch batch;
  int answered = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    cache.getThumbnailData(paths[i], longSides[i % longSides.size()], generate, [&](std::vector<uint8_t> bytes) {
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(mutex);
      if (answered++ == 0) batch.first = now;
      batch.last = now;
      if (bytes.empty()) ++batch.empty;
      done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered == int(paths.size()); });
  return batch;
}

// All four sizes of every file, into a new database each time; the time given is per file
// (the whole folder's, from the first request to the last answer, divided by kFiles).
void BM_ThumbnailsCold(benchmark::State& state) {
  const std::vector<std::string>& paths = rawFiles(state.range(0) != 0);
  const std::string database = benchDirectory() / "cold.db";
  for (auto _ : state) {
    fs::remove(database);
    Batch batch;
    Clock::time_point start;
    captureStdout([&] {
      ThumbnailCache cache(database);
      start = Clock::now();
      batch = requestAll(cache, paths, {256}, true);
    });
    if (batch.empty) state.SkipWithError("a thumbnail was not made");
    state.SetIterationTime(std::chrono::duration<double>(batch.last - start).count() / kFiles);
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_ThumbnailsCold)->ArgName("preview")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(1);

// The floor of a cold thumbnail: the preview alone (opening and unpacking the raw file,
// then decoding its embedded JPEG or demosaicing at half size), which the cache cannot avoid.
void BM_RawPreviewFloor(benchmark::State& state) {
  const std::vector<std::string>& paths = rawFiles(state.range(0) != 0);
  size_t i = 0;
  captureStdout([&] {
    for (auto _ : state) {
      const halidor::Image preview = halidor::storage::ImagePreview::getJPEG(paths[i++ % paths.size()]);
      if (preview.mat.empty()) state.SkipWithError("no preview");
    }
  });
}
BENCHMARK(BM_RawPreviewFloor)->ArgName("preview")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(10);

// The database of the warm runs: the previewed files' four sizes, and kFillerKeys other keys
// of four rows each, so that the look-ups search a table of some size.
const std::string& warmDatabase() {
  static const std::string path = [] {
    const std::string database = benchDirectory() / "warm.db";
    captureStdout([&] {
      ThumbnailCache cache(database);
      if (requestAll(cache, rawFiles(true), {256}, true).empty) std::abort();
    });
    SQLite::Database db(database, SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO output_thumbnails (path, modified, width, height, mimetype, thumbnail) "
                             "VALUES (?, 0, ?, ?, 'image/jpeg', ?)");
    std::vector<uint8_t> blob(4096, 0x5a);
    for (int key = 0; key < kFillerKeys; ++key) {
      for (int level = 0; level < ThumbnailCache::levelCount; ++level) {
        const int side = ThumbnailCache::maxLongSide >> level;
        insert.bind(1, "other/IMG_" + std::to_string(key) + ".CR2");
        insert.bind(2, side);
        insert.bind(3, side * 2 / 3);
        insert.bind(4, blob.data(), int(blob.size()));
        insert.exec();
        insert.reset();
      }
    }
    transaction.commit();
    return database;
  }();
  return path;
}

const std::vector<int> kRequestedSides = {256, 0, 300, 384, 700, 2000, 128, 512};

// One lookup that finds its row: the statement, the stamp of the file and the answer.
void BM_ThumbnailWarmLookup(benchmark::State& state) {
  const std::vector<std::string>& paths = rawFiles(true);
  const std::string& database = warmDatabase();
  captureStdout([&] {
    ThumbnailCache cache(database);
    requestAll(cache, {paths[0]}, {256}, false);  // the database is open
    for (auto _ : state) {
      const Batch batch = requestAll(cache, paths, kRequestedSides, false);
      if (batch.empty) state.SkipWithError("a lookup missed");
      state.SetIterationTime(std::chrono::duration<double>(batch.last - batch.first).count() / (kFiles - 1));
    }
  });
}
BENCHMARK(BM_ThumbnailWarmLookup)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);

// The floor: the nearest-size statement alone on the same file, copying the blob out.
void BM_NearestSizeQuery(benchmark::State& state) {
  const std::vector<std::string>& paths = rawFiles(true);
  SQLite::Database db(warmDatabase(), SQLite::OPEN_READONLY);
  size_t i = 0;
  std::vector<uint8_t> jpeg;
  for (auto _ : state) {
    SQLite::Statement query(db,
                            "SELECT modified, mimetype, thumbnail, longside_length from output_thumbnails WHERE "
                            "path = ? ORDER BY ABS(longside_length - ?) LIMIT 1");
    query.bind(1, paths[i % paths.size()]);
    query.bind(2, kRequestedSides[i % kRequestedSides.size()]);
    if (!query.executeStep()) state.SkipWithError("no row");
    const SQLite::Column blob = query.getColumn(2);
    const auto* bytes = static_cast<const uint8_t*>(blob.getBlob());
    jpeg.assign(bytes, bytes + blob.getBytes());
    benchmark::DoNotOptimize(jpeg.data());
    ++i;
  }
}
BENCHMARK(BM_NearestSizeQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
