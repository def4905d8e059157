// The thumbnail database with previews that render (on llvmpipe) or decode for real:
// process files shown as their conversion and regenerated after an edit of the live
// object, raw files by their embedded preview or a half-size decode, and process files that
// give no picture.
#include "storage/thumbnailcache.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "gpu/renderqueue.h"
#include "storage/processfiledirectory.h"
#include "support/capture.h"
#include "support/dngwriter.h"
#include "support/tempdir.h"

namespace {

using halidor::storage::ProcessFileDirectory;
using halidor::storage::ThumbnailCache;
using halidor::test::captureStdout;
using halidor::test::TempDir;
using namespace std::chrono_literals;

std::vector<uint8_t> fetch(ThumbnailCache& cache, const std::string& path, int longSide) {
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  std::vector<uint8_t> answer;
  cache.getThumbnailData(path, longSide, [&](std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex);
    ++calls;
    answer = std::move(bytes);
    arrived.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(arrived.wait_for(lock, 120s, [&] { return calls > 0; })) << "no answer";
  return answer;
}

cv::Mat decode(const std::vector<uint8_t>& bytes) { return cv::imdecode(bytes, cv::IMREAD_COLOR); }

// (width, height, modified) of the rows of `key`, largest first.
std::vector<std::array<int64_t, 3>> rowsOf(const std::string& database, const std::string& key) {
  SQLite::Database db(database, SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT width, height, modified FROM output_thumbnails WHERE path = ? "
                              "ORDER BY longside_length DESC");
  query.bind(1, key);
  std::vector<std::array<int64_t, 3>> rows;
  while (query.executeStep()) {
    rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getInt64(), query.getColumn(2).getInt64()});
  }
  return rows;
}

// The render queue lives through every test and goes at the end: the storage layer's check
// against waiting on the render thread remembers that thread's id after the thread has
// ended, and a later thread given the same id would be stopped by it.
class RenderQueueEnvironment : public testing::Environment {
 public:
  void TearDown() override { halidor::HeadlessRenderQueue::deleteDefaultQueue(); }
};
[[maybe_unused]] testing::Environment* const kRenderQueue = testing::AddGlobalTestEnvironment(new RenderQueueEnvironment);

class ThumbnailCacheGLTest : public testing::Test {};

TEST_F(ThumbnailCacheGLTest, ProcessFileShowsItsConversionAndFollowsEditsOfTheLiveObject) {
  TempDir dir("thumbcache-gl");
  const std::string database = dir / "thumbs.db";
  ASSERT_TRUE(cv::imwrite(dir / "big.png", cv::Mat(1600, 2400, CV_8UC3, cv::Scalar(60, 110, 170))));
  auto directory = ProcessFileDirectory::open(dir.path().string(), 64);
  std::string name;
  captureStdout([&] {
    name = directory->makeProcessFileForSourceFile("big.png", {{"process", {{"class", "process.Digital"}}}}, false,
                                                   nullptr);
  });
  const std::shared_ptr<halidor::storage::ProcessFile> file = directory->getProcessFile(name);

  ThumbnailCache cache(database);
  cache.setRootPath(dir.path().string());
  std::vector<uint8_t> bytes;
  std::string out = captureStdout([&] { bytes = fetch(cache, dir / name, 300); });
  cv::Mat picture = decode(bytes);
  ASSERT_FALSE(picture.empty()) << out;
  // The 1080 × 720 render of the embedded copy, at the level nearest 300.
  EXPECT_EQ(picture.size(), cv::Size(256, 171));
  // The digital conversion of an sRGB source keeps its colour (B 60, G 110, R 170 of 255).
  const cv::Scalar mean = cv::mean(picture);
  EXPECT_NEAR(mean[0], 60, 26);
  EXPECT_NEAR(mean[1], 110, 26);
  EXPECT_NEAR(mean[2], 170, 26);
  int64_t editTime = 0;
  {
    std::shared_lock lock(file->propertiesLock);
    editTime = file->editTime;
  }
  std::vector<std::array<int64_t, 3>> rows = rowsOf(database, name);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::array<int64_t, 3>{1024, 683, editTime}));
  EXPECT_EQ(rows[3][0], 128);

  // A quarter turn (EXIF orientation 6) of the live object, not saved: its new edit time
  // makes the set stale.
  std::this_thread::sleep_for(5ms);
  nlohmann::json properties = file->getProcessorProperties();
  properties["cropRotate"]["properties"]["orientation"] = 6;
  captureStdout([&] { file->setProcessorProperties(properties); });
  int64_t rotated = 0;
  {
    std::shared_lock lock(file->propertiesLock);
    rotated = file->editTime;
  }
  ASSERT_NE(rotated, editTime);
  out = captureStdout([&] { bytes = fetch(cache, dir / name, 1024); });
  picture = decode(bytes);
  EXPECT_EQ(picture.size(), cv::Size(683, 1024)) << out;
  EXPECT_NE(out.find("Thumbnail cache miss for path " + name + ", stored timestamp of " + std::to_string(editTime) +
                     " != modified time of " + std::to_string(rotated) + ".\n"),
            std::string::npos)
      << out;
  rows = rowsOf(database, name);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::array<int64_t, 3>{683, 1024, rotated}));
}

TEST_F(ThumbnailCacheGLTest, RawFilesUseTheirEmbeddedPreviewOrAHalfSizeDecode) {
  TempDir dir("thumbcache-gl");
  ThumbnailCache cache(dir / "thumbs.db");
  halidor::test::DNGOptions options;
  options.width = 600;
  options.height = 400;
  ASSERT_TRUE(halidor::test::writeDNG(dir / "bare.dng", options));
  options.preview = cv::Mat(300, 450, CV_8UC3, cv::Scalar(200, 100, 50));
  ASSERT_TRUE(halidor::test::writeDNG(dir / "previewed.dng", options));

  std::vector<uint8_t> bytes;
  std::string out = captureStdout([&] { bytes = fetch(cache, dir / "previewed.dng", 1024); });
  cv::Mat picture = decode(bytes);
  EXPECT_EQ(picture.size(), cv::Size(450, 300)) << out;
  const cv::Scalar mean = cv::mean(picture);
  EXPECT_NEAR(mean[0], 200, 6);
  EXPECT_NEAR(mean[2], 50, 6);
  EXPECT_EQ(out.find("Unable to get thumbnail from raw file"), std::string::npos) << out;

  out = captureStdout([&] { bytes = fetch(cache, dir / "bare.dng", 1024); });
  EXPECT_EQ(decode(bytes).size(), cv::Size(300, 200)) << out;
  EXPECT_NE(out.find("Unable to get thumbnail from raw file, processing full raw\n"), std::string::npos) << out;
}

TEST_F(ThumbnailCacheGLTest, ProcessFilesWithoutAPictureAnswerEmpty) {
  TempDir dir("thumbcache-gl");
  ThumbnailCache cache(dir / "thumbs.db");
  dir.write("damaged.hdlp", std::string("\xa3garbage", 8));
  dir.write("empty.hdlp", std::string());
  captureStdout([&] {
    halidor::storage::ProcessFile file(dir / "noinputs.hdlp");
    file.setProcessorProperties({{"process", {{"class", "process.Digital"}}}});
    file.save();
  });
  for (const char* name : {"damaged.hdlp", "empty.hdlp", "noinputs.hdlp", "missing.hdlp"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes{1};
    const std::string out = captureStdout([&] { bytes = fetch(cache, dir / name, 256); });
    EXPECT_TRUE(bytes.empty()) << out;
  }
  ASSERT_TRUE(cv::imwrite(dir / "good.jpg", cv::Mat(90, 120, CV_8UC3, cv::Scalar::all(128))));
  std::vector<uint8_t> bytes;
  captureStdout([&] { bytes = fetch(cache, dir / "good.jpg", 256); });
  EXPECT_EQ(decode(bytes).size(), cv::Size(120, 90));
}

}  // namespace
