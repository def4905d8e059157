/*
 * Drives a file watcher against real temporary directories and checks the events its listener
 * receives. The recorder's mutex guards the event list, the modification counter and the last
 * directory, while its condition variable lets the test pause until enough events have arrived.
 * One test compares an ordered sequence of file operations with the expected events; the other
 * checks that refused paths give negative results without throwing.
 */
#include "storage/filewatcher.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::storage::FileAction;
using namespace std::chrono_literals;

struct Event {
  std::string file;
  FileAction action;
  std::string old;
};

// Records every event; Modified events are counted apart (there may be several per write).
class Recorder : public halidor::storage::FileWatchListener {
 public:
  void handleFileAction(halidor::storage::WatchID, const std::string& dir, const std::string& file, FileAction action,
                        std::string old) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastDir = dir;
    if (action == FileAction::Modified) {
      ++modified;
    } else {
      events.push_back({file, action, old});
    }
    cv.notify_all();
  }
  // Counts only the entries in events, so a Modified callback wakes the wait without satisfying
  // it. Returns false if fewer than count have arrived after 2 seconds.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 2s, [&] { return events.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Event> events;
  int modified = 0;
  std::string lastDir;
};

TEST(FileWatcher, MapsCreateModifyRenameAndDelete) {
  halidor::test::TempDir dir("watch");
  halidor::test::TempDir elsewhere("watch-out");
  std::ofstream(elsewhere / "outside") << "x";
  Recorder recorder;
  {
    // Declared after the recorder and in an inner block, so the watcher is destroyed before the
    // results are read and before the listener it points to.
    halidor::storage::FileWatcher watcher;
    ASSERT_GE(watcher.addWatch(dir.path().string(), &recorder), 0);
    watcher.watch();

    std::ofstream(dir / "a") << "1";
    ASSERT_TRUE(recorder.waitFor(1));
    std::ofstream(dir / "a", std::ios::app) << "2";
    fs::rename(dir / "a", dir / "b");
    // Only one end of each of these two renames is watched: moving in is expected as Add and
    // moving out as Delete, both with an empty old name.
    fs::rename(elsewhere / "outside", dir / "in");
    fs::rename(dir / "in", elsewhere / "gone");
    fs::remove(dir / "b");
    ASSERT_TRUE(recorder.waitFor(5));
  }
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // A wrong count must end the test here, because the loop below indexes events by the expected
  // size.
  ASSERT_EQ(recorder.events.size(), 5u);
  const std::vector<Event> expected = {{"a", FileAction::Add, ""},
                                       {"b", FileAction::Moved, "a"},
                                       {"in", FileAction::Add, ""},
                                       {"in", FileAction::Delete, ""},
                                       {"b", FileAction::Delete, ""}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder.events[i].file, expected[i].file) << i;
    EXPECT_EQ(recorder.events[i].action, expected[i].action) << i;
    EXPECT_EQ(recorder.events[i].old, expected[i].old) << i;
  }
  EXPECT_GE(recorder.modified, 1);
  EXPECT_EQ(recorder.lastDir, dir.path().string());
}

TEST(FileWatcher, FailuresStaySilent) {
  Recorder recorder;
  halidor::storage::FileWatcher watcher;
  EXPECT_LT(watcher.addWatch("/nonexistent/directory", &recorder), 0);
  halidor::test::TempDir dir("watch");
  std::ofstream(dir / "file") << "x";
  EXPECT_LT(watcher.addWatch((dir / "file"), &recorder), 0) << "only directories are watched";
  watcher.watch();
  watcher.watch();  // a second start does nothing
}

}  // namespace
