// The thumbnail database: schema and migration, the nearest stored size, the four levels,
// keys under the root path, stamps and regeneration, shutdown with queued requests, and
// survival of bad sources and of locked, missing and damaged database files. Nothing here
// renders: process files' previews are in thumbnailcache_gl_test.cpp.
#include "storage/thumbnailcache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "io/openexr.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::storage::ProcessFile;
using halidor::storage::ThumbnailCache;
using halidor::test::captureStdout;
using halidor::test::TempDir;
using namespace std::chrono_literals;

// One request's answers: how many arrived (exactly one is right) and the last bytes.
struct Answer {
  // Guards calls and bytes, because the callback writes them on a thread other than the one that
  // asks and waits.
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  std::vector<uint8_t> bytes;
};

// Queues a request and returns at once. The callback holds its own shared pointer, so the Answer
// stays alive even when the test has dropped its handle before the callback runs.
std::shared_ptr<Answer> ask(ThumbnailCache& cache, const std::string& path, int longSide, bool generate = true) {
  auto answer = std::make_shared<Answer>();
  cache.getThumbnailData(path, longSide, generate, [answer](std::vector<uint8_t> bytes) {
    std::lock_guard lock(answer->mutex);
    // A counter and not a flag, so that a second answer to the same request shows up in calls().
    ++answer->calls;
    answer->bytes = std::move(bytes);
    answer->arrived.notify_all();
  });
  return answer;
}

// Waits up to 60 seconds for the first answer. The predicate looks at the counter, so an answer
// that came before the wait began is not missed. A timeout records a failure and still returns,
// with the bytes empty.
std::vector<uint8_t> await(const std::shared_ptr<Answer>& answer) {
  std::unique_lock lock(answer->mutex);
  EXPECT_TRUE(answer->arrived.wait_for(lock, 60s, [&] { return answer->calls > 0; })) << "no answer";
  return answer->bytes;
}

// Asks and blocks until the answer is in. With generate false the request is a lookup alone, so a
// miss comes back empty.
std::vector<uint8_t> fetch(ThumbnailCache& cache, const std::string& path, int longSide, bool generate = true) {
  return await(ask(cache, path, longSide, generate));
}

// Waits until every task queued so far, and what they queued in turn, has run: a request
// without generation for a key no test stores is answered after them.
void settle(ThumbnailCache& cache) {
  fetch(cache, "\x01settle", 0, false);
  // The pause gives work that earlier tasks hand on a chance to reach the queue; the second
  // request then lines up behind it.
  std::this_thread::sleep_for(50ms);
  fetch(cache, "\x01settle", 0, false);
}

// Reads the counter under the lock. Called after settle(), it tells whether a request got a late
// second answer.
int calls(const std::shared_ptr<Answer>& answer) {
  std::lock_guard lock(answer->mutex);
  return answer->calls;
}

// A smooth picture of `width` × `height` in 8-bit BGR, written by OpenCV's encoder.
std::string writeImage(const std::string& path, int width, int height) {
  // cv::Mat takes rows before columns, so height comes first.
  cv::Mat pixels(height, width, CV_8UC3);
  // forEach may run on several threads, which is fine here because each call writes just its own
  // pixel. at[0] is the row and at[1] the column: with width 300, column 150 gets blue 150 * 255 /
  // 300 = 127.
  pixels.forEach<cv::Vec3b>([&](cv::Vec3b& p, const int* at) {
    p = cv::Vec3b(uchar(at[1] * 255 / width), uchar(at[0] * 255 / height), 128);
  });
  EXPECT_TRUE(cv::imwrite(path, pixels));
  return path;
}

// Gives 0 x 0 for anything that does not begin with the JPEG marker FF D8. An empty answer
// therefore fails a size comparison instead of reaching the decoder.
cv::Size jpegSize(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return {};
  return cv::imdecode(bytes, cv::IMREAD_UNCHANGED).size();
}

// The longer side of the decoded JPEG, or 0 when the bytes are not a JPEG.
int longSide(const std::vector<uint8_t>& bytes) {
  const cv::Size size = jpegSize(bytes);
  return std::max(size.width, size.height);
}

// The file's modification time in ms, straight from stat(2).
int64_t statMilliseconds(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Nanoseconds are cut, not rounded, to whole milliseconds: 2 s and 345678900 ns give 2345. The
  // stamps are compared for equality, so rounding up here would make the tests fail.
  return int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// A full copy of one table row, which stays valid after the statement and the connection are
// closed.
struct StoredRow {
  std::string path;
  int64_t modified = 0;
  int width = 0, height = 0, shortSide = 0, longSide = 0;
  std::string mimeType;
  std::vector<uint8_t> jpeg;
};

// Reads the table through a connection of its own, so it sees what has been committed. Rows come
// largest first with the id breaking ties, which lets a test match row i with level i even when
// several levels have the same long side.
std::vector<StoredRow> storedRows(const std::string& database) {
  SQLite::Database db(database, SQLite::OPEN_READONLY);
  SQLite::Statement query(db,
                          "SELECT path, modified, width, height, shortside_length, longside_length, mimetype, "
                          "thumbnail FROM output_thumbnails ORDER BY longside_length DESC, id");
  std::vector<StoredRow> rows;
  while (query.executeStep()) {
    StoredRow row;
    row.path = query.getColumn(0).getString();
    row.modified = query.getColumn(1).getInt64();
    row.width = query.getColumn(2).getInt();
    row.height = query.getColumn(3).getInt();
    row.shortSide = query.getColumn(4).getInt();
    row.longSide = query.getColumn(5).getInt();
    row.mimeType = query.getColumn(6).getString();
    // The blob pointer belongs to the statement and is good until the next step, so the bytes are
    // copied out before the loop goes on.
    const auto* blob = static_cast<const uint8_t*>(query.getColumn(7).getBlob());
    row.jpeg.assign(blob, blob + query.getColumn(7).getBytes());
    rows.push_back(row);
  }
  return rows;
}

// Reads the schema version, which SQLite keeps as a plain integer in the database header.
int userVersion(const std::string& database) {
  SQLite::Database db(database, SQLite::OPEN_READONLY);
  return db.execAndGet("PRAGMA user_version").getInt();
}

// Counts occurrences that do not overlap, going on after the end of each match. The part must not
// be empty, or the search would stay at one position.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ThumbnailCache, NewFileGetsTheSchemaOnce) {
  TempDir dir("thumbcache");
  const std::string database = dir / "thumbs.db";
  // The cache lives and dies inside the capture, so all it prints up to the end of its destructor
  // is in the text. The settle() call makes sure that requests have gone through the database
  // before it is closed.
  std::string out = captureStdout([&] {
    ThumbnailCache cache(database);
    settle(cache);
  });
  EXPECT_EQ(countOf(out, "Reinitializing thumbnails database.\n"), 1) << out;

  SQLite::Database db(database, SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 4);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM output_thumbnails").getInt(), 0);
  std::vector<std::string> columns;
  // table_xinfo also lists generated columns, which table_info leaves out. Both side lengths have
  // to appear here, though the insert in EditedProcessFileGoesStale does not supply them.
  SQLite::Statement info(db, "PRAGMA table_xinfo(output_thumbnails)");
  while (info.executeStep()) columns.push_back(info.getColumn(1).getString());
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "path", "modified", "width", "height", "shortside_length",
                                               "longside_length", "mimetype", "thumbnail"}));
  std::vector<std::string> indexes;
  SQLite::Statement index(db, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name");
  while (index.executeStep()) indexes.push_back(index.getColumn(0).getString());
  // The exact list also rules out the automatic indexes SQLite adds for UNIQUE constraints, so the
  // table itself does not forbid several rows with one path.
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_path", "idx_path_longside", "idx_path_shortside"}));

  // A second cache on the finished file migrates nothing.
  out = captureStdout([&] {
    ThumbnailCache cache(database);
    settle(cache);
  });
  EXPECT_EQ(out.find("Reinitializing"), std::string::npos) << out;
}

// Fills a database, changes its version number from outside and opens it again. Version 3 is
// emptied and raised to 4, version 4 is kept, and version 5 is kept with its number left at 5.
TEST(ThumbnailCache, OlderVersionsAreEmptiedNewerOnesKept) {
  struct Case {
    int version;
    bool kept;
    int versionAfter;
  };
  for (const Case& c : {Case{3, false, 4}, Case{4, true, 4}, Case{5, true, 5}}) {
    SCOPED_TRACE(c.version);
    TempDir dir("thumbcache");
    const std::string database = dir / "thumbs.db";
    const std::string image = writeImage(dir / "a.png", 300, 200);
    {
      // The scope closes this cache before another connection changes the version, so the next
      // cache has to read the number afresh.
      ThumbnailCache cache(database);
      EXPECT_FALSE(fetch(cache, image, 256).empty());
    }
    {
      SQLite::Database db(database, SQLite::OPEN_READWRITE);
      db.exec("PRAGMA user_version = " + std::to_string(c.version));
    }
    const std::string out = captureStdout([&] {
      ThumbnailCache cache(database);
      settle(cache);
    });
    EXPECT_EQ(countOf(out, "Reinitializing thumbnails database.\n"), c.kept ? 0 : 1) << out;
    EXPECT_EQ(storedRows(database).size(), c.kept ? 4u : 0u);
    EXPECT_EQ(userVersion(database), c.versionAfter);
  }

  // A version-3 file of another layout is replaced by the whole schema.
  TempDir dir("thumbcache");
  const std::string database = dir / "old.db";
  {
    SQLite::Database db(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This table has the right name but lacks most columns. Deleting its rows would not be enough:
    // the table has to be replaced before a thumbnail can be stored.
    db.exec("CREATE TABLE output_thumbnails (path TEXT, jpeg BLOB); INSERT INTO output_thumbnails VALUES ('a', x'00');"
            "PRAGMA user_version = 3");
  }
  const std::string image = writeImage(dir / "b.png", 300, 200);
  {
    ThumbnailCache cache(database);
    EXPECT_EQ(longSide(fetch(cache, image, 128)), 128);
  }
  // Four rows are the new image's levels, so the old row 'a' is gone as well.
  EXPECT_EQ(storedRows(database).size(), 4u);
}

TEST(ThumbnailCache, AnswersWithTheNearestStoredSize) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  const std::string image = writeImage(dir / "big.png", 2048, 1536);

  std::vector<uint8_t> bytes;
  // The first request finds nothing, generates all levels and is then answered from them: 300 is
  // 44 away from 256 and 212 away from 512, so 256 wins.
  std::string out = captureStdout([&] { bytes = fetch(cache, image, 300); });
  EXPECT_EQ(longSide(bytes), 256);
  EXPECT_NE(out.find("Thumbnail cache miss, no existing thumbnail for path " + image + " of size 300.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(countOf(out, "Inserted thumbnail of size "), 4);
  for (const char* size : {"1024 x 768", "512 x 384", "256 x 192", "128 x 96"}) {
    EXPECT_NE(out.find(std::string("Inserted thumbnail of size ") + size + "\n"), std::string::npos) << size;
  }

  struct Case {
    // The answer is the level with the smallest distance to the request: 700 is 188 from 512 and
    // 324 from 1024, so 512 answers. Requests beyond either end, such as -5 or 1 << 30, get the
    // smallest or the largest level.
    int requested, expected;
  };
  // 384 lies halfway between 256 and 512; which one answers is SQLite's choice, the smaller here.
  const Case cases[] = {{300, 256}, {2000, 1024}, {0, 128}, {-5, 128}, {384, 256},
                        {1024, 1024}, {700, 512}, {129, 128}, {1 << 30, 1024}};
  const int64_t stamp = statMilliseconds(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    out = captureStdout([&] { bytes = fetch(cache, image, c.requested); });
    EXPECT_EQ(longSide(bytes), c.expected);
    char line[256];
    std::snprintf(line, sizeof line,
                  "Thumbnail cache found thumbnail of size %d when searching for long side length of %d, stored "
                  "timestamp of %lld == modified time of %lld.\n",
                  c.expected, c.requested, (long long)stamp, (long long)stamp);
    // The whole output is compared, not searched, so a hit that also reported a miss or inserted
    // rows would fail.
    EXPECT_EQ(out, line);
  }
}

TEST(ThumbnailCache, StoresFourLevelsNeverEnlarging) {
  struct Case {
    int width, height;
    // Each long side is the smaller of the source's and the level's, for levels 1024, 512, 256 and
    // 128. A source of 200 x 150 gives 200, 200, 200 and 128: four rows are stored even when some
    // are the same size.
    std::vector<int> longSides;
  };
  const Case cases[] = {
      {600, 400, {600, 512, 256, 128}},
      {400, 600, {600, 512, 256, 128}},  // portrait: width and height are the JPEG's columns and rows
      {200, 150, {200, 200, 200, 128}},
      {100, 100, {100, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TempDir dir("thumbcache");
    const std::string database = dir / "thumbs.db";
    const std::string image = writeImage(dir / "pic.jpg", c.width, c.height);
    {
      ThumbnailCache cache(database);
      EXPECT_FALSE(fetch(cache, image, 1024).empty());
    }
    const std::vector<StoredRow> rows = storedRows(database);
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < rows.size(); ++i) {
      const StoredRow& row = rows[i];
      EXPECT_EQ(row.longSide, c.longSides[i]);
      EXPECT_EQ(row.longSide, std::max(row.width, row.height));
      EXPECT_EQ(row.shortSide, std::min(row.width, row.height));
      // The aspect ratio survives within a pixel of rounding per level.
      const double expectedShort = double(row.longSide) * std::min(c.width, c.height) / std::max(c.width, c.height);
      EXPECT_NEAR(row.shortSide, expectedShort, 1.5);
      // Catches swapped sides, which the checks on the longer and shorter side cannot see.
      EXPECT_EQ(row.width >= row.height, c.width >= c.height);
      EXPECT_EQ(jpegSize(row.jpeg), cv::Size(row.width, row.height));
      EXPECT_EQ(row.mimeType, "image/jpeg");
      EXPECT_EQ(row.path, image);
      EXPECT_EQ(row.modified, statMilliseconds(image));
    }
  }
}

// Every kind of plain source becomes a JPEG of the same picture: the colours (B, G, R = 40,
// 90, 200 in 8-bit terms) survive each source's depth and channel order within the JPEG's
// error, and the size is the source's up to 1024.
TEST(ThumbnailCache, EveryKindOfSourceKeepsItsColours) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  const cv::Scalar bgr(40, 90, 200);
  const cv::Mat colour8(120, 160, CV_8UC3, bgr);
  cv::Mat colour16;
  // 257 is 65535 / 255, so 255 becomes 65535 and 200 becomes 51400. The high byte of each product
  // is the 8-bit value again, which is why the same expected colour holds.
  colour8.convertTo(colour16, CV_16U, 257.0);
  cv::Mat grey8(120, 160, CV_8UC1, cv::Scalar(77));
  halidor::Image exr;
  // Floats are the 8-bit values divided by 255, and the test expects those values back unchanged.
  // An sRGB curve on the way would turn 200 / 255 into about 229, far outside the tolerance of 4.
  colour8.convertTo(exr.mat, CV_32F, 1.0 / 255.0);
  // The channels are swapped and the format is marked rgb together; doing one without the other
  // would exchange red and blue in the file.
  cv::cvtColor(exr.mat, exr.mat, cv::COLOR_BGR2RGB);
  exr.format.pixelOrder = halidor::rgb;

  struct Case {
    std::string path;
    cv::Scalar expected;
  };
  std::vector<Case> cases;
  cv::imwrite(dir / "colour.jpg", colour8);
  cases.push_back({dir / "colour.jpg", bgr});
  cv::imwrite(dir / "colour16.png", colour16);
  cases.push_back({dir / "colour16.png", bgr});
  cv::imwrite(dir / "colour16.tif", colour16);
  cases.push_back({dir / "colour16.tif", bgr});
  cv::imwrite(dir / "grey.png", grey8);
  // The answer is decoded as colour, so a grey source has to show 77 in all three channels.
  cases.push_back({dir / "grey.png", cv::Scalar::all(77)});
  cv::Mat bgra;
  // The conversion fills alpha with 255, so the picture is opaque and its colours should come
  // through as they are.
  cv::cvtColor(colour8, bgra, cv::COLOR_BGR2BGRA);
  cv::imwrite(dir / "alpha.png", bgra);
  cases.push_back({dir / "alpha.png", bgr});
  cases.push_back({dir.write("linear.exr", halidor::makeOpenEXRBuffer(exr, halidor::OpenEXRRGBPIZ)), bgr});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Asking for 1024 gets the largest level, and as nothing is enlarged that is the source's own
    // 160 x 120.
    const std::vector<uint8_t> bytes = fetch(cache, c.path, 1024);
    ASSERT_FALSE(bytes.empty());
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), cv::Size(160, 120));
    const cv::Scalar mean = cv::mean(decoded);
    // The tolerance absorbs JPEG loss, while exchanged red and blue would be off by 160.
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(mean[channel], c.expected[channel], 4.0) << channel;
  }
}

TEST(ThumbnailCache, RootPathFormsTheKeys) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  // The root counts as a prefix only up to a separator, and exactly one separator goes with it:
  // "/photos//a.jpg" keeps its second slash. An empty root acts as "/", so "/a/b.jpg" loses its
  // leading slash.
  struct Case {
    const char* root;
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"x", "x/a.jpg", "a.jpg"},
      {"x/", "x/a.jpg", "a.jpg"},
      {"", "/a/b.jpg", "a/b.jpg"},
      {"x", "xy/a.jpg", "xy/a.jpg"},  // not a prefix at a separator
      {"/photos", "/photos/../etc/a.jpg", "../etc/a.jpg"},  // nothing is normalised
      {"/photos", "/Photos/a.jpg", "/Photos/a.jpg"},
      {"/photos", "/photos//a.jpg", "/a.jpg"},
  };
  EXPECT_EQ(cache.removeRootPathPrefix("/a/b.jpg"), "/a/b.jpg");  // no root yet: every path is its own key
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    cache.setRootPath(c.root);
    EXPECT_EQ(cache.removeRootPathPrefix(c.path), c.key);
  }
  cache.setRootPath("");
  EXPECT_EQ(cache.rootPath, "/");

  // Rows are stored under the key; a path outside the root under its whole text; after the
  // root changes the old rows are not found again.
  const std::string inside = writeImage(dir / "in.png", 64, 48);
  fs::create_directories(dir.path() / "other");
  const std::string outside = writeImage(dir / "other/out.png", 64, 48);
  const std::string root = (dir.path() / "in").string();
  cache.setRootPath(dir.path().string());
  {
    // The path lies under the root, so the rows are stored under "in.png".
    EXPECT_FALSE(fetch(cache, inside, 64).empty());
    cache.setRootPath((dir.path() / "other").string());
    // Under this root the same file is an outsider. Its key is now the whole path, which has no
    // rows yet, so a second set is generated.
    EXPECT_FALSE(fetch(cache, inside, 64).empty());
    // The root is used as text for forming keys and need not exist on disk.
    cache.setRootPath(dir.path().string() + "/nowhere");
    EXPECT_FALSE(fetch(cache, outside, 64).empty());
    cache.setRootPath(dir.path().string() + "/");
    // Going back to the first root, with a trailing slash this time, forms "in.png" again.
    // Generation is off, so the answer must come from the rows stored at the start.
    EXPECT_FALSE(fetch(cache, inside, 64, false).empty());
    cache.setRootPath((dir.path() / "other").string());
    // The key here is "out.png", while the rows stand under the whole path, so a lookup without
    // generation finds nothing.
    EXPECT_TRUE(fetch(cache, outside, 64, false).empty());
    settle(cache);
  }
  std::vector<std::string> keys;
  for (const StoredRow& row : storedRows(dir / "thumbs.db")) keys.push_back(row.path);
  std::sort(keys.begin(), keys.end());
  // unique() drops equal neighbours only, hence the sort before it. Each key has four rows and is
  // left once.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{inside, outside, "in.png"}));
}

TEST(ThumbnailCache, StampsComeFromTheFileOrTheEditTime) {
  TempDir dir("thumbcache");
  const std::string image = writeImage(dir / "a.tif", 32, 32);
  EXPECT_EQ(ThumbnailCache::fileLastModifiedTimeMs(image), statMilliseconds(image));

  const std::string processPath = dir / "a.hdlp";
  ProcessFile file(processPath);
  file.setProcessorProperties({{"process", 1}});
  ASSERT_TRUE(file.save());
  // Moves the file's own time an hour away from the edit time, so that a stamp taken from the file
  // system could not match by chance.
  fs::last_write_time(processPath, fs::last_write_time(processPath) - 1h);  // the file's time plays no part
  EXPECT_EQ(ThumbnailCache::fileLastModifiedTimeMs(processPath), file.editTime);
  // A missing file is reported by an exception and not by a stamp of 0, which could be mistaken
  // for a real time.
  EXPECT_THROW(ThumbnailCache::fileLastModifiedTimeMs(dir / "missing.png"), fs::filesystem_error);
}

TEST(ThumbnailCache, RewrittenImageWithAnOlderTimeIsRegenerated) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  const std::string image = writeImage(dir / "a.png", 600, 400);
  EXPECT_EQ(longSide(fetch(cache, image, 1024)), 600);
  const int64_t first = statMilliseconds(image);

  writeImage(image, 300, 200);
  // The rewrite gives the file a fresh time, so it is pushed back three hours. A check for a newer
  // file would miss this change; the stamp has to be compared for inequality.
  fs::last_write_time(image, fs::last_write_time(image) - 3h);
  const int64_t second = statMilliseconds(image);
  ASSERT_LT(second, first);

  std::vector<uint8_t> bytes;
  const std::string out = captureStdout([&] { bytes = fetch(cache, image, 1024); });
  EXPECT_EQ(longSide(bytes), 300);
  char line[512];
  std::snprintf(line, sizeof line, "Thumbnail cache miss for path %s, stored timestamp of %lld != modified time of %lld.\n",
                image.c_str(), (long long)first, (long long)second);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  const std::vector<StoredRow> rows = storedRows(dir / "thumbs.db");
  // Four rows and not eight: the old set is removed when the new one is stored.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].longSide, 300);
  EXPECT_EQ(rows[0].modified, second);
}

// Without generation, so no render is asked for (the GL test renders process files).
TEST(ThumbnailCache, EditedProcessFileGoesStale) {
  TempDir dir("thumbcache");
  const std::string database = dir / "thumbs.db";
  const std::string processPath = dir / "scan.hdlp";
  int64_t editTime = 0;
  {
    ProcessFile file(processPath);
    file.setProcessorProperties({{"exposure", 0}});
    ASSERT_TRUE(file.save());
    editTime = file.editTime;
  }

  ThumbnailCache cache(database);
  settle(cache);
  // Rows as a render of this file at its edit time left them.
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)), jpeg));
  {
    // Writes through a second connection while the cache is open. The scope closes it again, so it
    // holds no lock when the lookup follows.
    SQLite::Database db(database, SQLite::OPEN_READWRITE);
    // The side lengths are left to the schema. The insert names neither, yet the lookup below
    // finds the row.
    SQLite::Statement insert(db,
                             "INSERT INTO output_thumbnails (path, modified, width, height, mimetype, thumbnail) "
                             "VALUES (?, ?, 64, 48, 'image/jpeg', ?)");
    insert.bind(1, processPath);
    insert.bind(2, editTime);
    insert.bind(3, jpeg.data(), int(jpeg.size()));
    insert.exec();
  }
  // Equal bytes show that the stored JPEG is handed out as it is, without being encoded again.
  EXPECT_EQ(fetch(cache, processPath, 256, false), jpeg);

  int64_t edited = 0;
  {
    ProcessFile file(processPath);
    ASSERT_TRUE(file.load());
    // Edit times count milliseconds, so two edits in the same one could carry equal stamps. The
    // pause keeps them apart.
    std::this_thread::sleep_for(5ms);
    file.setProcessorProperties({{"exposure", 1}});
    ASSERT_TRUE(file.save());
    edited = file.editTime;
  }
  ASSERT_NE(edited, editTime);
  // Starts out non-empty, so the check for emptiness cannot pass on the initial value.
  std::vector<uint8_t> bytes{1};
  const std::string out = captureStdout([&] { bytes = fetch(cache, processPath, 256, false); });
  EXPECT_TRUE(bytes.empty());
  char line[512];
  std::snprintf(line, sizeof line, "Thumbnail cache miss for path %s, stored timestamp of %lld != modified time of %lld.\n",
                processPath.c_str(), (long long)editTime, (long long)edited);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("Thumbnail cache miss, failed to regenerate thumbnail for path " + processPath + ".\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(storedRows(database).size(), 1u);  // only a lookup that generates deletes
}

TEST(ThumbnailCache, RequestsTogetherAndWithoutGeneration) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  const std::string image = writeImage(dir / "a.png", 500, 500);
  EXPECT_TRUE(fetch(cache, image, 256, false).empty());  // a miss without generation stores nothing
  // Both requests are queued before either is awaited. The first generates the set and the second
  // has to be served from it: a second generation that added its own rows would leave eight
  // instead of four.
  const auto first = ask(cache, image, 256);
  const auto second = ask(cache, image, 128);
  EXPECT_EQ(longSide(await(first)), 256);
  EXPECT_EQ(longSide(await(second)), 128);
  settle(cache);
  EXPECT_EQ(calls(first), 1);
  EXPECT_EQ(calls(second), 1);
  EXPECT_EQ(storedRows(dir / "thumbs.db").size(), 4u);
}

// A request that generates is answered before the worker turns to the next one, so answers
// come one by one and no more than one preview is held at a time.
TEST(ThumbnailCache, EachRequestIsAnsweredOnceItsOwnSetIsStored) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  std::vector<std::string> images;
  for (int i = 0; i < 4; ++i) images.push_back(writeImage(dir / ("s" + std::to_string(i) + ".png"), 300, 200));
  // Lets the database be opened and set up before the capture, so the captured text is about the
  // four images.
  settle(cache);
  std::vector<std::shared_ptr<Answer>> answers;
  const std::string out = captureStdout([&] {
    for (const std::string& image : images) answers.push_back(ask(cache, image, 256));
    // Waiting inside the capture makes sure the lines of every request are in the text before it
    // is searched.
    for (const auto& answer : answers) await(answer);
  });
  for (size_t i = 0; i + 1 < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    // The line for a hit names no path, so the image's time stamp ties it to its request. It is
    // printed after the set is stored, and must come before the next image's miss.
    const size_t found = out.find("Thumbnail cache found thumbnail of size 256 when searching for long side length of "
                                  "256, stored timestamp of " + std::to_string(statMilliseconds(images[i])));
    const size_t nextMiss = out.find("no existing thumbnail for path " + images[i + 1] + " ");
    ASSERT_NE(found, std::string::npos) << out;
    ASSERT_NE(nextMiss, std::string::npos) << out;
    EXPECT_LT(found, nextMiss) << out;
  }
}

TEST(ThumbnailCache, DestroyingDropsQueuedRequestsUnanswered) {
  TempDir dir("thumbcache");
  // Held by pointer so that the test can destroy the cache while a callback is still running.
  auto cache = std::make_unique<ThumbnailCache>(dir / "thumbs.db");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocking{0};
  // This callback occupies the worker until it is released. It reports its entry first, so the
  // test knows that the worker is busy.
  cache->getThumbnailData("/nothing/here.png", 64, false, [&, released](std::vector<uint8_t>) {
    ++blocking;
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::vector<std::shared_ptr<Answer>> queued;
  // With the worker held, these 20 requests stay queued. They alternate between lookup alone and
  // generation, so both kinds are tested.
  for (int i = 0; i < 20; ++i) queued.push_back(ask(*cache, dir / ("q" + std::to_string(i) + ".png"), 64, i % 2));
  // The destructor waits for the running callback and the callback waits for the release, so
  // destroying the cache on this thread would deadlock.
  std::thread destroyer([&] { cache.reset(); });
  std::this_thread::sleep_for(200ms);  // the destructor has set its flag and waits for the running callback
  release.set_value();
  destroyer.join();
  EXPECT_EQ(blocking.load(), 1);
  // The destructor has returned by now, so no callback can still come; a count of 0 means the
  // request was dropped.
  for (const auto& answer : queued) EXPECT_EQ(calls(answer), 0);
}

TEST(ThumbnailCache, BadSourcesGetOneEmptyAnswerAndTheWorkerGoesOn) {
  TempDir dir("thumbcache");
  ThumbnailCache cache(dir / "thumbs.db");
  const std::string good = writeImage(dir / "good.png", 80, 60);
  fs::create_directories(dir.path() / "folder.jpg");
  // Opening a pipe with no writer for reading blocks, so a worker that tried it would hang and the
  // answers after it would not come.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  std::vector<uint8_t> png;
  cv::imencode(".png", cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(90)), png);
  // Keeps the PNG's signature and header but cuts its data, so the file looks like a valid picture
  // at first.
  png.resize(png.size() / 2);
  // Besides damaged files, the list has paths that exist but are no regular files. "/dev/zero"
  // never ends, so reading it to the end would not finish.
  const std::string bad[] = {
      dir / "missing.png",
      dir.write("empty.jpg", std::string()),
      dir.write("noise.png", std::string(4096, '\x5a')),
      dir.write("truncated.png", png),
      dir / "folder.jpg",
      dir / "pipe.jpg",
      "/dev/zero",
      "",
  };
  std::vector<std::shared_ptr<Answer>> answers;
  for (const std::string& path : bad) answers.push_back(ask(cache, path, 256));
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_TRUE(await(answers[i]).empty()) << bad[i];
  // A callback that throws is reported and not called again.
  std::atomic<int> thrown{0};
  cache.getThumbnailData(good, 64, [&](std::vector<uint8_t>) {
    ++thrown;
    throw std::runtime_error("callback failure");
  });
  // This request is queued behind the throwing one, so its answer shows that the worker survived
  // the exception. The source is 80 x 60 and is not enlarged, so each level has a long side of 80.
  EXPECT_EQ(longSide(fetch(cache, good, 64)), 80);
  settle(cache);
  EXPECT_EQ(thrown.load(), 1);
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(calls(answers[i]), 1) << bad[i];
}

TEST(ThumbnailCache, LockedDatabaseAnswersEmptyAndRecovers) {
  TempDir dir("thumbcache");
  const std::string database = dir / "thumbs.db";
  ThumbnailCache cache(database);
  const std::string stored = writeImage(dir / "stored.png", 300, 300);
  const std::string fresh = writeImage(dir / "fresh.png", 300, 300);
  EXPECT_FALSE(fetch(cache, stored, 128).empty());

  // A second connection to the same file, which plays another process holding the lock.
  SQLite::Database other(database, SQLite::OPEN_READWRITE);
  struct Case {
    const char* begin;
    const char* path;
  };
  // EXCLUSIVE blocks the lookup itself; IMMEDIATE lets it read but fails the insert.
  for (const Case& c : {Case{"BEGIN EXCLUSIVE", "stored"}, Case{"BEGIN IMMEDIATE", "fresh"}}) {
    SCOPED_TRACE(c.begin);
    // The table holds names because the paths are made at run time. The stored image needs a read
    // alone, the fresh one needs a write.
    const std::string path = c.path == std::string("stored") ? stored : fresh;
    other.exec(c.begin);
    std::shared_ptr<Answer> answer;
    std::vector<uint8_t> bytes{1};
    const std::string out = captureStdout([&] {
      answer = ask(cache, path, 128);
      bytes = await(answer);
    });
    EXPECT_TRUE(bytes.empty());
    // This is SQLite's own text for a busy database, so the empty answer comes from the lock and
    // not from the image.
    EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
    // Nothing was changed in the transaction; committing just gives up the lock. The same cache
    // must then succeed without being reopened.
    other.exec("COMMIT");
    EXPECT_EQ(longSide(fetch(cache, path, 128)), 128);
    settle(cache);
    EXPECT_EQ(calls(answer), 1);
  }
}

// Two caches work on one file from their own workers and race to generate the same images. Each
// request must still get one picture, whichever cache stores the set.
TEST(ThumbnailCache, TwoCachesShareOneFile) {
  TempDir dir("thumbcache");
  const std::string database = dir / "shared.db";
  std::vector<std::string> images;
  for (int i = 0; i < 8; ++i) images.push_back(writeImage(dir / ("p" + std::to_string(i) + ".png"), 400, 300));
  {
    ThumbnailCache first(database), second(database);
    std::vector<std::shared_ptr<Answer>> answers;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& image : images) {
        answers.push_back(ask(first, image, 256));
        answers.push_back(ask(second, image, 128));
      }
    }
    for (const auto& answer : answers) EXPECT_FALSE(await(answer).empty());
    settle(first);
    settle(second);
    for (const auto& answer : answers) EXPECT_EQ(calls(answer), 1);
  }
  // Four rows for each of 8 images make 32. If both caches had stored their sets side by side,
  // there would be up to 64.
  EXPECT_EQ(storedRows(database).size(), 4 * images.size());
  EXPECT_EQ(userVersion(database), 4);
}

TEST(ThumbnailCache, DamagedDatabaseIsRebuiltAndAnyOtherFileKept) {
  TempDir dir("thumbcache");
  const std::string image = writeImage(dir / "a.png", 300, 200);

  // A path that names a file SQLite never wrote (a caller's mistake: a document, a system
  // file) loses nothing: the requests are answered empty and the file keeps every byte.
  std::vector<uint8_t> bytes;
  std::string out;
  // One content is longer than a 4096-byte page and one is a short text, so neither size nor
  // readability may decide that the file can be replaced.
  for (const std::string& content : {std::string(8192, '\x33'), std::string("root:x:0:0:root:/root:/bin/sh\n")}) {
    const std::string other = dir.write("other.db", content);
    out = captureStdout([&] {
      ThumbnailCache cache(other);
      bytes = fetch(cache, image, 256);
    });
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(out.find("is not an SQLite database"), std::string::npos) << out;
    EXPECT_EQ(out.find("Reinitializing"), std::string::npos) << out;
    std::ifstream kept(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);
  }
  // Nor does a path that a NUL would cut short name another file.
  const std::string cut = dir.write("cut", "kept");
  out = captureStdout([&] {
    // The length 4 is needed because a literal taken as a C string would end at its leading NUL.
    // Passed to a C interface, the joined path would name the existing file "cut".
    ThumbnailCache cache(cut + std::string("\0.db", 4));
    bytes = fetch(cache, image, 256);
  });
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(out.find("holds a NUL character"), std::string::npos) << out;
  std::ifstream kept(cut, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");

  // A database whose pages after the first (the tables and indexes) were overwritten.
  const std::string damaged = dir / "damaged.db";
  {
    ThumbnailCache cache(damaged);
    // Six images with four rows each make the file grow well past its first pages, so there is
    // something to overwrite.
    for (int i = 0; i < 6; ++i) {
      const std::string other = writeImage(dir / ("b" + std::to_string(i) + ".png"), 900, 600);
      EXPECT_FALSE(fetch(cache, other, 1024).empty());
    }
  }
  {
    // Opening for both reading and writing keeps the content; opening for writing alone would
    // truncate the file.
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0, std::ios::end);
    const std::streamoff size = file.tellp();
    ASSERT_GT(size, 8192);
    // 4096 is SQLite's default page size. The first page holds the file header and stays intact,
    // so the file is still recognised as a database, unlike the foreign files above.
    file.seekp(4096);
    file.write(std::string(size_t(size - 4096), '\xff').data(), size - 4096);
  }
  out = captureStdout([&] {
    ThumbnailCache cache(damaged);
    bytes = fetch(cache, image, 128);
  });
  EXPECT_EQ(longSide(bytes), 128);
  EXPECT_NE(out.find("WARNING, thumbnails database"), std::string::npos) << out;
  SQLite::Database db(damaged, SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  // Only the new image's four levels are there. The 24 rows of the earlier images went with the
  // damaged content and would be generated again on request.
  EXPECT_EQ(storedRows(damaged).size(), 4u);
}

TEST(ThumbnailCache, DatabaseInAMissingFolderOpensOnceItExists) {
  TempDir dir("thumbcache");
  const std::string folder = dir / "later";
  const std::string image = writeImage(dir / "a.png", 100, 100);
  // Constructing the cache on a path that cannot be opened does not throw; the failure shows in
  // the answer to a request.
  ThumbnailCache cache(folder + "/thumbs.db");
  std::vector<uint8_t> bytes{1};
  const std::string out = captureStdout([&] { bytes = fetch(cache, image, 64); });
  EXPECT_TRUE(bytes.empty());
  EXPECT_NE(out.find("Error, unable to open thumbnails database"), std::string::npos) << out;
  fs::create_directories(folder);
  // The same cache object tries to open the database again and succeeds. A 100 x 100 source is
  // never enlarged and its smallest level is 100, so that answers a request for 64.
  EXPECT_EQ(longSide(fetch(cache, image, 64)), 100);
}

}  // namespace
