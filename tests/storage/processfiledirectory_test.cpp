// The process-file directory without the GPU: the listing and its filter, names of new
// process files, hostile names, reverts, the registry of open directories, the cache with
// its eviction and change relay, concurrent look-ups and creations, and the watch.
#include "storage/processfiledirectory.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "storage/clock.h"
#include "storage/filenames.h"
#include "support/capture.h"
#include "support/tempdir.h"

// The program has to declare environ itself. The watch test passes it on so that the spawned
// command runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using halidor::storage::BaseFSDirectory;
using halidor::storage::BaseFSEntry;
using halidor::storage::FSDirectory;
using halidor::storage::ProcessFile;
using halidor::storage::ProcessFileDirectory;
using halidor::test::captureStdout;
using halidor::test::TempDir;
using Info = ProcessFileDirectory::ProcessFileInfo;
using namespace std::chrono_literals;

// 2021-01-01T00:00:00Z and later, in ms since the Unix epoch.
constexpr int64_t kT0 = 1609459200000;

// The file clock may count from another epoch than the system clock, so the milliseconds are
// converted and not used directly as a file time.
void setWriteTime(const std::string& path, int64_t ms) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

// A file whose name makes it an image (the listing never reads it), with a known write time.
void writeImageName(const TempDir& dir, const std::string& name, int64_t time) {
  // The temporary stream is closed at the end of this statement. The write time can be set only
  // after that, since a later flush would replace it with the current time.
  std::ofstream(dir / name) << "not decoded";
  setWriteTime(dir / name, time);
}

// A process file using `sources`, with the given times, written as the engine writes them.
void writeProcessFile(const TempDir& dir, const std::string& name, const std::vector<std::string>& sources,
                      int64_t createTime, int64_t editTime) {
  // The times are assigned to the fields directly after construction has stamped the current ones.
  // Going through setProcessorProperties would stamp the edit time anew, and the save writes the
  // fields as they are.
  captureStdout([&] {
    ProcessFile file(dir / name);
    for (const std::string& source : sources) {
      halidor::storage::ProcessFileInput input;
      input.filename = source;
      file.inputs.push_back(input);
    }
    file.createTime = createTime;
    file.editTime = editTime;
    ASSERT_TRUE(file.save());
  });
}

// Runs a call with its output swallowed and hands back its result. The result is
// default-constructed first and then assigned, so the type must allow both. A call that returns
// void does not fit, which is why load() has its own helper below.
template <typename F>
auto quietly(F&& fn) {
  decltype(fn()) result{};
  captureStdout([&] { result = fn(); });
  return result;
}

std::shared_ptr<ProcessFileDirectory> openQuietly(const std::string& path, int cacheSize = 64) {
  return quietly([&] { return ProcessFileDirectory::open(path, cacheSize); });
}

void loadQuietly(ProcessFileDirectory& directory) {
  captureStdout([&] { directory.load(); });
}

// Keeps the order of the listing, which the tests in this file compare as part of the result.
std::vector<std::string> listedNames(const ProcessFileDirectory& directory) {
  std::vector<std::string> names;
  for (const Info& row : directory.getFiles()) names.push_back(row.filename);
  return names;
}

bool sameRow(const Info& a, const Info& b) {
  return a.createTime == b.createTime && a.modificationTime == b.modificationTime && a.filename == b.filename &&
         a.sourceFilename == b.sourceFilename;
}

// Puts all rows into one line of text, so that a failed comparison shows the whole listing and not
// just the row that differs.
std::string describe(const std::vector<Info>& rows) {
  std::string text;
  for (const Info& row : rows) {
    text += "{" + std::to_string(row.createTime) + ", " + std::to_string(row.modificationTime) + ", " + row.filename +
            ", " + row.sourceFilename + "} ";
  }
  return text;
}

// Directory iteration has no defined order, so the names are sorted before two snapshots of a
// folder can be compared.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProcessFileDirectory, ListingKeepsProcessFilesAndTheImagesNoneUsesOrderedByCreation) {
  // One folder to build and the rows it must give. Each case gets its own temporary directory, so
  // no file carries over to the next.
  struct Case {
    const char* label;
    std::function<void(const TempDir&)> make;
    std::vector<Info> expected;
  };
  // The expected rows give creation time, modification time, file name and source name. An image
  // that no process file uses carries its own write time in both time columns and names itself as
  // its source.
  const std::vector<Case> cases = {
      {"empty", [](const TempDir&) {}, {}},
      {"one image", [](const TempDir& d) { writeImageName(d, "a.jpg", kT0); }, {{kT0, kT0, "a.jpg", "a.jpg"}}},
      {"an image and the process file using it",
       [](const TempDir& d) {
         // The image is hidden because a.hdlp names it as its input. The row left shows the times
         // stored in the process file, kT0 + 5 and kT0 + 9, not the write time of either file.
         writeImageName(d, "a.jpg", kT0);
         writeProcessFile(d, "a.hdlp", {"a.jpg"}, kT0 + 5, kT0 + 9);
       },
       {{kT0 + 5, kT0 + 9, "a.hdlp", "a.jpg"}}},
      {"an export beside its raw",
       [](const TempDir& d) {
         // a.CR2.jpg is the full name of the raw file with another extension added, which marks it
         // as an export of it, so only the raw file is listed.
         writeImageName(d, "a.CR2", kT0);
         writeImageName(d, "a.CR2.jpg", kT0 + 1);
       },
       {{kT0, kT0, "a.CR2", "a.CR2"}}},
      {"an export beside a used source",
       [](const TempDir& d) {
         // b.CR2 does not exist in this folder. The name stored in the process file is enough to
         // hide b.CR2.jpg as its export.
         writeImageName(d, "b.CR2.jpg", kT0 + 1);
         writeProcessFile(d, "b.hdlp", {"b.CR2"}, kT0 + 2, kT0 + 2);
       },
       {{kT0 + 2, kT0 + 2, "b.hdlp", "b.CR2"}}},
      {"two images of one stem, sorted by time",
       [](const TempDir& d) {
         // The names differ only in the extension, so neither image is taken for an export of the
         // other and both stay. Sorting by time puts kT0 + 3 before kT0 + 7.
         writeImageName(d, "a.png", kT0 + 7);
         writeImageName(d, "a.jpg", kT0 + 3);
       },
       {{kT0 + 3, kT0 + 3, "a.jpg", "a.jpg"}, {kT0 + 7, kT0 + 7, "a.png", "a.png"}}},
      {"no image, no process file",
       [](const TempDir& d) {
         std::ofstream(d / "notes.txt") << "x";
         fs::create_directory(d / "sub");
       },
       {}},
      {"a process file without inputs", [](const TempDir& d) { writeProcessFile(d, "c.hdlp", {}, kT0, kT0 + 1); },
       {{kT0, kT0 + 1, "c.hdlp", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir("pfdir-list");
    c.make(dir);
    auto directory = openQuietly(dir.path().string());
    // Opening a directory does not list it. The rows appear only with the first load().
    EXPECT_TRUE(directory->getFiles().empty()) << "listed before the first rescan";
    loadQuietly(*directory);
    const std::vector<Info> rows = directory->getFiles();
    ASSERT_EQ(rows.size(), c.expected.size()) << describe(rows);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(sameRow(rows[i], c.expected[i])) << describe(rows);
  }
}

TEST(ProcessFileDirectory, TheSourceMapListsTheProcessFilesOfAnImageInListingOrder) {
  TempDir dir("pfdir-map");
  writeImageName(dir, "a.jpg", kT0);
  writeProcessFile(dir, "a.hdlp", {"a.jpg"}, kT0 + 1, kT0 + 1);
  writeProcessFile(dir, "a-2.hdlp", {"a.jpg"}, kT0 + 2, kT0 + 2);
  auto directory = openQuietly(dir.path().string());
  loadQuietly(*directory);

  std::vector<std::string> expected;
  // The expected order is taken from the listing of the underlying directory and not written out
  // here, as the map follows that order and not the names or the creation times.
  for (const auto& entry : directory->fsDirectory->getFiles()) {
    if (ProcessFile::isProcessFile(entry->filename())) expected.push_back(entry->filename());
  }
  ASSERT_EQ(directory->sourceFileMap.at("a.jpg"), expected);
  // With several process files for one image the first in the map is chosen, so the order checked
  // above decides which one a user of the image gets.
  EXPECT_EQ(quietly([&] { return directory->bestProcessFileForSourceFile("a.jpg"); }), expected.front());
  // Resolving the image gives the first one, from the cache the rescan filled.
  std::shared_ptr<ProcessFile> best;
  const std::string out = captureStdout([&] { best = directory->getProcessFile("a.jpg"); });
  EXPECT_EQ(best->path.filename(), expected.front());
  EXPECT_NE(out.find("getProcessFile: cache hit for " + expected.front()), std::string::npos) << out;
}

TEST(ProcessFileDirectory, NewProcessFileNamesTakeTheStemAndTheFirstFreeNumber) {
  TempDir dir("pfdir-names");
  // No rescan is done in this test, so a taken name can be noticed only by looking at the disk.
  auto directory = openQuietly(dir.path().string());
  const auto name = [&](const std::string& source) {
    return quietly([&] { return directory->availableNewProcessFileName(source); });
  };
  // Only the last extension is cut off, so photo.final.tif keeps the inner dot of its stem.
  EXPECT_EQ(name("photo.final.tif"), "photo.final.hdlp");
  // A leading dot does not start an extension, so the whole name counts as the stem and .hdlp is
  // added to it.
  EXPECT_EQ(name(".hidden"), ".hidden.hdlp");
  EXPECT_EQ(name("README"), "README.hdlp");
  EXPECT_EQ(name("b.jpg"), "b.hdlp");
  std::ofstream(dir / "b.hdlp") << "x";
  // Numbering starts at 2, since the name without a number counts as the first.
  EXPECT_EQ(name("b.jpg"), "b-2.hdlp");
  fs::create_directory(dir / "b-2.hdlp");  // a directory of that name is taken too
  // Another extension with the same stem competes for the same names: b.hdlp and b-2.hdlp are
  // taken, so b.CR2 gets the number 3.
  EXPECT_EQ(name("b.CR2"), "b-3.hdlp");
  // A link to nothing is taken as well: a new process file saved under its name would be
  // written wherever it points, outside the directory.
  fs::create_symlink("../outside.hdlp", dir / "b-3.hdlp");
  EXPECT_EQ(name("b.CR2"), "b-4.hdlp");
}

TEST(ProcessFileDirectory, HostileNamesAreRefusedBeforeAnythingHappens) {
  TempDir outer("pfdir-hostile");
  // The opened directory lies one level below the two victim files, so a name starting with ../
  // would reach them if it were accepted.
  fs::create_directory(outer.path() / "photos");
  std::ofstream(outer / "x.jpg") << "victim";
  std::ofstream(outer / "x.hdlp") << "victim";
  auto directory = openQuietly((outer.path() / "photos").string());
  loadQuietly(*directory);
  const std::vector<std::string> outerBefore = entriesOf(outer.path());

  // The names cover parent steps, absolute paths, subfolders, the empty name, the two dot entries
  // and control characters. The one with a zero byte is given its length of 7, as it would
  // otherwise end after the first letter and be an ordinary name.
  const std::vector<std::string> hostile = {"../x.jpg",  "../x.hdlp",        "/etc/passwd", (outer / "x.hdlp"),
                                            "a/../../b", "sub/a.hdlp",       "",            ".",
                                            "..",        std::string("a\0b.jpg", 7), "a\nb.jpg"};
  for (const std::string& name : hostile) {
    // PrintToString writes zero bytes and line breaks in escaped form, so the trace stays
    // readable.
    SCOPED_TRACE(testing::PrintToString(name));
    // Passes only if the call throws std::invalid_argument with the expected text. A call that
    // returns is reported as accepted, and an exception of another type leaves the helper and
    // fails the test.
    const auto refused = [&](const std::function<void()>& call) {
      try {
        captureStdout(call);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Not a file name inside the directory"), std::string::npos) << e.what();
      }
    };
    refused([&] { directory->getProcessFile(name); });
    refused([&] { directory->revert(name); });
    refused([&] { directory->bestProcessFileForSourceFile(name); });
    refused([&] { directory->availableNewProcessFileName(name); });
    refused([&] { directory->makeProcessFileForSourceFile(name, nlohmann::json(), false, nullptr); });
    refused([&] { directory->create(name, "x", 1); });
  }
  // import names the copy after the last component, which must itself be a bare name.
  EXPECT_THROW(captureStdout([&] { directory->import(outer.path().string() + "/.."); }), std::invalid_argument);

  // The comparisons from here on show that the refused calls left nothing behind: no new file
  // beside or inside the directory, no row in the listing and no change to the victim's content.
  EXPECT_EQ(entriesOf(outer.path()), outerBefore);
  EXPECT_TRUE(entriesOf(outer.path() / "photos").empty());
  EXPECT_TRUE(directory->getFiles().empty());
  std::ifstream victim(outer / "x.hdlp");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
}

TEST(ProcessFileDirectory, RevertDeletesTheProcessFileAndShowsItsSourceInItsRow) {
  TempDir dir("pfdir-revert");
  writeImageName(dir, "a.jpg", kT0);
  writeImageName(dir, "z.jpg", kT0 + 50);
  writeProcessFile(dir, "a.hdlp", {"a.jpg"}, kT0 + 10, kT0 + 20);
  writeProcessFile(dir, "orphan.hdlp", {}, kT0 + 30, kT0 + 30);
  auto directory = openQuietly(dir.path().string());
  loadQuietly(*directory);
  // a.jpg is not listed at the start because a.hdlp uses it, while z.jpg has a row of its own.
  ASSERT_EQ(listedNames(*directory), (std::vector<std::string>{"a.hdlp", "orphan.hdlp", "z.jpg"}));
  int signals = 0;
  directory->onChange.connect([&] {
    ++signals;
    directory->getFiles();  // a slot may list the directory: no lock is held
  });

  // Reverting works on process files. Given an image it returns false, raises no signal and leaves
  // the image alone.
  EXPECT_FALSE(quietly([&] { return directory->revert("a.jpg"); }));
  EXPECT_EQ(signals, 0);
  EXPECT_TRUE(fs::exists(dir / "a.jpg"));

  {
    // The cache is looked at only with its lock held. The braces release the lock before revert
    // runs, as revert removes the entry from the same cache.
    std::unique_lock<std::shared_timed_mutex> lock(directory->cacheLock);
    ASSERT_TRUE(directory->cache.contains("a.hdlp"));
  }
  EXPECT_TRUE(quietly([&] { return directory->revert("a.hdlp"); }));
  EXPECT_EQ(signals, 1);
  EXPECT_FALSE(fs::exists(dir / "a.hdlp"));
  EXPECT_TRUE(fs::exists(dir / "a.jpg"));
  const std::vector<Info> rows = directory->getFiles();
  ASSERT_EQ(rows.size(), 3u);
  // The row keeps its place and the times of the deleted process file, kT0 + 10 and kT0 + 20, and
  // only its file name changes to the source. The image's own time returns with the next rescan.
  EXPECT_TRUE(sameRow(rows[0], {kT0 + 10, kT0 + 20, "a.jpg", "a.jpg"})) << describe(rows);
  {
    std::unique_lock<std::shared_timed_mutex> lock(directory->cacheLock);
    EXPECT_FALSE(directory->cache.contains("a.hdlp"));
  }
  // The key of the image stays in the map with an empty list, so at() does not throw here.
  EXPECT_TRUE(directory->sourceFileMap.at("a.jpg").empty());

  // Without an input nothing can stand in its place: the row goes.
  EXPECT_TRUE(quietly([&] { return directory->revert("orphan.hdlp"); }));
  EXPECT_EQ(listedNames(*directory), (std::vector<std::string>{"a.jpg", "z.jpg"}));
  EXPECT_FALSE(fs::exists(dir / "orphan.hdlp"));

  // After a rescan the image is listed as an unprocessed one.
  loadQuietly(*directory);
  // The rescan reads the image's write time, so both time columns go from kT0 + 10 and kT0 + 20
  // back to kT0.
  EXPECT_TRUE(sameRow(directory->getFiles()[0], {kT0, kT0, "a.jpg", "a.jpg"}));
}

TEST(ProcessFileDirectory, RevertShowsNoStoredSourceNameThatIsNoBareName) {
  TempDir dir("pfdir-revert-hostile");
  writeProcessFile(dir, "a.hdlp", {"../../etc/passwd"}, kT0, kT0);
  auto directory = openQuietly(dir.path().string());
  loadQuietly(*directory);
  ASSERT_EQ(listedNames(*directory), std::vector<std::string>{"a.hdlp"});
  // The process file is deleted as asked, but its stored source name contains folders and so
  // cannot stand in the row. The row is dropped, as for a file without inputs.
  EXPECT_TRUE(quietly([&] { return directory->revert("a.hdlp"); }));
  EXPECT_TRUE(directory->getFiles().empty());
}

TEST(ProcessFileDirectory, OneLiveInstancePerPathAndANewEmptyOneAfterRelease) {
  TempDir dir("pfdir-open");
  writeProcessFile(dir, "a.hdlp", {}, kT0, kT0);
  const std::string path = dir.path().string();
  auto first = openQuietly(path, 64);
  // The path is already open, so this returns the existing instance and the cache size of 3 has no
  // effect, as the check of maxSize shows.
  auto second = openQuietly(path, 3);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->cache.maxSize, 64u);
  loadQuietly(*first);
  EXPECT_EQ(first->getFiles().size(), 1u);

  // A file of an open directory is shared with it; a directory opened as ".../" is another key.
  auto shared = quietly([&] { return ProcessFileDirectory::getProcessFileUsingCurrentInstances(dir / "a.hdlp"); });
  EXPECT_EQ(shared, quietly([&] { return first->getProcessFile("a.hdlp"); }));

  // The weak pointer watches the instance without keeping it alive. It expires once both holders
  // are reset, which shows that the registry holds no owning reference.
  std::weak_ptr<ProcessFileDirectory> released = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(released.expired());
  auto fresh = openQuietly(path, 64);
  // The listing and the cache belong to the instance, so opening the same path again starts with
  // both empty.
  EXPECT_TRUE(fresh->getFiles().empty());
  EXPECT_TRUE(fresh->cache.itemList.empty());
  fresh.reset();

  // The registry compares paths as they are written, so the trailing slash makes this a different
  // key from the same folder without it.
  auto slashed = openQuietly(path + "/");
  loadQuietly(*slashed);
  std::shared_ptr<ProcessFile> standalone;
  const std::string out = captureStdout(
      [&] { standalone = ProcessFileDirectory::getProcessFileUsingCurrentInstances(dir / "a.hdlp"); });
  EXPECT_NE(out.find("Cache miss for directory " + path), std::string::npos) << out;
  // The look-up by file path did not find the instance opened with the slash, so it made an object
  // of its own. Changes to one are not seen in the other.
  EXPECT_NE(standalone, quietly([&] { return slashed->getProcessFile("a.hdlp"); }));
  EXPECT_EQ(standalone->createTime, kT0) << "the standalone object is loaded";

  // Opening a directory whose parent is missing fails and registers nothing.
  EXPECT_THROW(openQuietly((dir.path() / "missing" / "deeper").string()), fs::filesystem_error);
}

TEST(ProcessFileDirectory, TheCacheEvictsTheLeastRecentlyUsedAndHeldObjectsStillUpdateTheirRows) {
  TempDir dir("pfdir-lru");
  // One file more than the cache of 64 can hold, so loading them all pushes out exactly one.
  constexpr int kFiles = 65;
  // Starting the numbers at 100 gives each name three digits, f100 to f164, so the order by name
  // agrees with the order by creation time.
  const auto fileName = [](int i) { return "f" + std::to_string(100 + i) + ".hdlp"; };
  for (int i = 0; i < kFiles; ++i) writeProcessFile(dir, fileName(i), {}, kT0 + i, kT0 + i);
  auto directory = openQuietly(dir.path().string(), 64);

  // Before any rescan a change relays only the signal.
  int signals = 0;
  directory->onChange.connect([&] { ++signals; });
  std::shared_ptr<ProcessFile> first = quietly([&] { return directory->getProcessFile(fileName(0)); });
  captureStdout([&] { first->setProcessorProperties({{"a", 1}}); });
  EXPECT_EQ(signals, 1);

  // The look-ups of files 1 to 64 fill the cache past its limit. File 0 was used longest ago and
  // is dropped, although the test still holds its object.
  for (int i = 1; i < kFiles; ++i) quietly([&] { return directory->getProcessFile(fileName(i)); });
  {
    std::unique_lock<std::shared_timed_mutex> lock(directory->cacheLock);
    EXPECT_FALSE(directory->cache.contains(fileName(0)));
    EXPECT_TRUE(directory->cache.contains(fileName(1)));
    EXPECT_TRUE(directory->cache.contains(fileName(64)));
    EXPECT_EQ(directory->cache.itemList.size(), 64u);
  }

  // The rescan loads the evicted file anew; the object still held is another one, still connected.
  loadQuietly(*directory);
  ASSERT_EQ(directory->getFiles().size(), size_t(kFiles));
  // The directory no longer knows the held object by name, so a request for the file gives the
  // newly loaded one.
  EXPECT_NE(quietly([&] { return directory->getProcessFile(fileName(0)); }), first);
  signals = 0;
  const std::string out = captureStdout([&] { first->setProcessorProperties({{"b", 2}}); });
  EXPECT_EQ(signals, 1);
  // The text is compared as the program prints it, including its spelling, so a change of the
  // message has to be made in both places.
  EXPECT_NE(out.find("Got change event for prcocess file: " + fileName(0)), std::string::npos) << out;
  // File 0 has the lowest creation time, kT0, and therefore stays in the first row after the
  // change.
  const Info row = directory->getFiles()[0];
  EXPECT_EQ(row.filename, fileName(0));
  // The row takes its edit time from the object that raised the signal, not from the newer one now
  // in the cache under the same name.
  EXPECT_EQ(row.modificationTime, first->editTime);
  EXPECT_EQ(row.createTime, kT0);

  // An object that outlives its directory never calls into it.
  directory.reset();
  captureStdout([&] { first->setProcessorProperties({{"c", 3}}); });
  EXPECT_EQ(signals, 1);
}

// Which thread comes first depends on timing, so the race is run 20 times. Each round opens a new
// instance with an empty cache, as a filled one would answer without any miss.
TEST(ProcessFileDirectory, ConcurrentMissesOfOneNameShareOneObject) {
  TempDir dir("pfdir-race");
  writeProcessFile(dir, "a.hdlp", {"a.jpg"}, kT0, kT0);
  for (int round = 0; round < 20; ++round) {
    auto directory = openQuietly(dir.path().string());
    std::vector<std::future<std::shared_ptr<ProcessFile>>> lookups;
    std::atomic<bool> go{false};
    std::vector<std::shared_ptr<ProcessFile>> found;
    captureStdout([&] {
      for (int i = 0; i < 8; ++i) {
        lookups.push_back(std::async(std::launch::async, [&] {
          while (!go) std::this_thread::yield();
          return directory->getProcessFile("a.hdlp");
        }));
      }
      // The threads spin until this flag is set, so that they start their look-ups close together
      // and not in the order they were created.
      go = true;
      for (auto& lookup : lookups) found.push_back(lookup.get());
    });
    for (const auto& object : found) ASSERT_EQ(object, found.front()) << "round " << round;
    // Exactly one object is connected: one change, one relayed signal.
    int signals = 0;
    directory->onChange.connect([&] { ++signals; });
    // If an extra object had been loaded and connected too, or one object connected twice, this
    // single change could be relayed more than once.
    captureStdout([&] { found.front()->setProcessorProperties({}); });
    EXPECT_EQ(signals, 1);
  }
}

TEST(ProcessFileDirectory, ConcurrentCreationsForOneImageChooseDistinctNames) {
  TempDir dir("pfdir-create");
  // A real image is written here, as its name reaches the new process files only when the source
  // can be read.
  ASSERT_TRUE(cv::imwrite(dir / "a.jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(10, 20, 30))));
  setWriteTime(dir / "a.jpg", kT0);
  auto directory = openQuietly(dir.path().string());
  loadQuietly(*directory);

  std::vector<std::future<std::string>> creations;
  std::set<std::string> names;
  captureStdout([&] {
    for (int i = 0; i < 6; ++i) {
      creations.push_back(std::async(std::launch::async, [&] {
        // Called directly, this makes a new process file each time, whereas getProcessFile shares
        // one between simultaneous requests for an image.
        return directory->makeProcessFileForSourceFile("a.jpg", {{"process", {{"class", "process.Digital"}}}}, false,
                                                       nullptr);
      }));
    }
    for (auto& creation : creations) names.insert(creation.get());
  });
  // The set drops duplicates, so six different names mean that no two threads were given the same
  // one. The numbers run without a gap because each creation takes the first free one.
  EXPECT_EQ(names, (std::set<std::string>{"a.hdlp", "a-2.hdlp", "a-3.hdlp", "a-4.hdlp", "a-5.hdlp", "a-6.hdlp"}));
  for (const std::string& name : names) {
    // New objects are loaded from disk and not fetched through the directory, so the checks see
    // what was written and not what is cached.
    auto loaded = quietly([&] { return std::make_shared<ProcessFile>(dir / name); });
    EXPECT_TRUE(quietly([&] { return loaded->load(); })) << name;
    EXPECT_EQ(loaded->getInputImageFilename(0), "a.jpg");
    EXPECT_EQ(loaded->createTime, kT0) << "the source's write time";
  }
  // The image's row went; the six new rows were inserted in createTime order.
  const std::vector<Info> rows = directory->getFiles();
  ASSERT_EQ(rows.size(), 6u) << describe(rows);
  for (const Info& row : rows) EXPECT_EQ(row.sourceFilename, "a.jpg");
  // The map gained an entry for each creation without a rescan, so it is kept up to date as files
  // are made.
  EXPECT_EQ(directory->sourceFileMap.at("a.jpg").size(), 6u);
}

TEST(ProcessFileDirectory, CreationOfAnUnreadableSourceStillMakesAListedProcessFile) {
  TempDir dir("pfdir-junk");
  // The write time is one millisecond after that of a.jpg, which fixes the order of the two
  // images.
  writeImageName(dir, "b.jpg", kT0 + 1);  // not a JPEG
  writeImageName(dir, "a.jpg", kT0);
  auto directory = openQuietly(dir.path().string());
  loadQuietly(*directory);
  int signals = 0;
  directory->onChange.connect([&] { ++signals; });
  const std::string name =
      quietly([&] { return directory->makeProcessFileForSourceFile("b.jpg", nlohmann::json(), false, nullptr); });
  // The name comes from the stem of the source alone, so it does not matter that the content
  // cannot be decoded.
  EXPECT_EQ(name, "b.hdlp");
  EXPECT_EQ(signals, 1);
  EXPECT_TRUE(fs::exists(dir / "b.hdlp"));
  const std::vector<Info> rows = directory->getFiles();
  ASSERT_EQ(rows.size(), 2u) << describe(rows);
  EXPECT_EQ(rows[0].filename, "a.jpg");
  EXPECT_EQ(rows[1].filename, "b.hdlp");
  // The source could not be read, so the process file was saved without an input and its row has
  // no source name.
  EXPECT_EQ(rows[1].sourceFilename, "");
  // Without an input no process file uses b.jpg: the next rescan lists it again.
  loadQuietly(*directory);
  EXPECT_EQ(listedNames(*directory), (std::vector<std::string>{"a.jpg", "b.jpg", "b.hdlp"}));
}

TEST(ProcessFileDirectory, ADamagedProcessFileIsListedFreshAndNeverOverwritten) {
  TempDir dir("pfdir-damaged");
  // The length is given so that all 8 bytes are written. The first, 0xa3, announces a CBOR map of
  // three pairs, which the seven letters after it do not supply.
  dir.write("x.hdlp", std::string("\xa3garbage", 8));
  auto directory = openQuietly(dir.path().string());
  const int64_t before = halidor::storage::nowMilliseconds();
  loadQuietly(*directory);
  const std::vector<Info> rows = directory->getFiles();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filename, "x.hdlp");
  EXPECT_EQ(rows[0].sourceFilename, "");
  // Nothing could be read from the file, so the row shows the time stamped when the object was
  // constructed during the rescan.
  EXPECT_GE(rows[0].createTime, before);

  auto object = quietly([&] { return directory->getProcessFile("x.hdlp"); });
  captureStdout([&] { object->setProcessorProperties({{"process", {{"class", "process.Digital"}}}}); });
  // The bar on overwriting belongs to the object the rescan loaded, so it also holds for one
  // handed out by the directory.
  EXPECT_FALSE(quietly([&] { return object->save(); }));
  std::ifstream in(dir / "x.hdlp", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\xa3garbage", 8));
}

// A watched directory whose listing waits for the test, and that can hold remote entries.
class HeldDirectory : public BaseFSDirectory {
 public:
  explicit HeldDirectory(std::string path) : path_(std::move(path)) {}
  // Counts the call, wakes a waiting test and then blocks until release(). Waiting on the
  // condition variable gives up the mutex, so the other two methods can take it meanwhile.
  // release_ is never reset, so calls after the first release pass straight through.
  void load() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++loads;
    started_.notify_all();
    released_.wait(lock, [&] { return release_; });
  }
  std::string fullPath() const override { return path_; }
  std::string fullPath(const std::string& name) const override {
    return halidor::storage::pathInDirectory(path_, name).string();
  }
  // The condition tests the counter and not just the wake-up, so it also returns when load() began
  // before this call.
  void waitUntilStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [&] { return loads > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  // Raised under the mutex, but read by the test without it. That works because the test reads it
  // only while load() is blocked or has finished.
  int loads = 0;

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable started_, released_;
  bool release_ = false;
};

// An entry that is not on this machine yet. It counts the requests for a download, and its flag
// decides whether it claims to be downloading already.
class RemoteEntry : public BaseFSEntry {
 public:
  explicit RemoteEntry(bool downloading) : downloading_(downloading) {}
  std::string filename() const override { return "far.jpg"; }
  bool isRemote() const override { return true; }
  bool isDownloading() const override { return downloading_; }
  void startDownload() override { ++downloads; }
  std::int64_t edited() const override { return kT0; }
  int downloads = 0;

 private:
  bool downloading_;
};

TEST(ProcessFileDirectory, ARescanDuringAnotherReturnsAtOnceAndRemoteEntriesAskForADownload) {
  TempDir dir("pfdir-held");
  auto held = std::make_shared<HeldDirectory>(dir.path().string());
  auto idle = std::make_shared<RemoteEntry>(false);
  auto busy = std::make_shared<RemoteEntry>(true);
  // The entries are set once. HeldDirectory::load() leaves them as they are, so both rescans see
  // the same two.
  held->setFiles({idle, busy});
  auto directory = ProcessFileDirectory::open(held, 8);

  std::string out;
  std::thread first([&] { out = captureStdout([&] { directory->load(); }); });
  // Ensures that the first rescan is inside the directory's load() before the second is tried.
  // Without it the second could come first and block this thread.
  held->waitUntilStarted();
  directory->load();  // returns at once: the running rescan stands for it
  // The second call did not reach the underlying directory. Had it done so, it would have waited
  // for a release that comes only afterwards on this same thread.
  EXPECT_EQ(held->loads, 1);
  held->release();
  first.join();

  // Remote entries get no row, although their name is that of an image.
  EXPECT_TRUE(directory->getFiles().empty());
  EXPECT_EQ(idle->downloads, 1);
  // This entry is already being downloaded, so it is not asked again.
  EXPECT_EQ(busy->downloads, 0);
  EXPECT_NE(out.find("Requesting to download remote file: \"far.jpg\"\n"), std::string::npos) << out;
  captureStdout([&] { directory->load(); });  // the flag was cleared
  // Had the mark of a running rescan been left set, this call would have returned early and the
  // count would still be 1.
  EXPECT_EQ(held->loads, 2);
}

TEST(ProcessFileDirectory, ImportCopiesAndCreateWritesThenBothRescan) {
  // A second temporary directory holds the source, so the import has to copy across folders.
  TempDir outside("pfdir-import-src");
  TempDir dir("pfdir-import");
  writeImageName(outside, "roll.jpg", kT0);
  auto directory = openQuietly(dir.path().string());
  int signals = 0;
  directory->onChange.connect([&] { ++signals; });

  EXPECT_EQ(quietly([&] { return directory->import(outside / "roll.jpg"); }), "roll.jpg");
  EXPECT_TRUE(fs::exists(dir / "roll.jpg"));
  EXPECT_EQ(signals, 1);
  // The name is already taken in the directory, so the import throws and does not replace the
  // file.
  EXPECT_THROW(captureStdout([&] { directory->import(outside / "roll.jpg"); }), fs::filesystem_error);
  // A file already in the directory is not copied onto itself.
  EXPECT_EQ(quietly([&] { return directory->import(dir / "roll.jpg"); }), "roll.jpg");

  // The size is passed separately from the bytes, 5 for "bytes", so the content need not end at a
  // zero.
  EXPECT_EQ(quietly([&] { return directory->create("made.png", "bytes", 5); }), "made.png");
  std::ifstream in(dir / "made.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");
  EXPECT_EQ(listedNames(*directory).size(), 2u);
  // The three signals come from the first import, the import of the file already inside and the
  // creation. The refused import raised none.
  EXPECT_EQ(signals, 3);

  fs::create_directory(dir / "taken.png");  // cannot be replaced by a file
  // A failed creation is reported by an exception, while a successful one returns the name.
  EXPECT_THROW(captureStdout([&] { directory->create("taken.png", "x", 1); }), std::runtime_error);
}

TEST(ProcessFileDirectory, TheWatchedDirectorySignalsAnotherProcessesFileAndStopsWithTheDirectory) {
  TempDir dir("pfdir-watch");
  auto directory = openQuietly(dir.path().string());
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  // The slot can run on the thread of the watch, so the flag is guarded by a mutex and the test is
  // woken through the condition variable.
  directory->fsDirectory->changed.connect([&] {
    std::lock_guard<std::mutex> lock(mutex);
    fired = true;
    cv.notify_all();
  });

  const std::string target = dir / "from-elsewhere.jpg";
  char touch[] = "touch";
  // The spawn call takes pointers to non-const characters, hence the array for the command name
  // and the cast for the path. The list ends with a null pointer.
  char* argv[] = {touch, const_cast<char*>(target.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "touch", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure that the command ran and succeeded, so a missing signal below points to the watch
  // and not to a file that was never made.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before waiting, so a signal that arrived while the child was being
    // reaped is not missed.
    EXPECT_TRUE(cv.wait_for(lock, 1s, [&] { return fired; })) << "no change signal within a second";
  }

  const auto start = std::chrono::steady_clock::now();
  // The reset also has to happen before the end of the test. The slot refers to the mutex, the
  // condition variable and the flag, which were declared after the directory and would otherwise
  // be destroyed while the watch was still running.
  directory.reset();  // the last holder: the watch stops and its thread is joined
  // Bounds the time of the shutdown, so a watch thread that wakes only on the next file event
  // would hang or fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
