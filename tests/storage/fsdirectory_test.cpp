/*
 * Exercises a directory object against real folders: how it makes and names its path, what a load
 * lists, how an entry's times are read, and when its change signal fires. Tests work in a
 * temporary folder and build the directory through a helper that swallows what construction
 * prints. The listing is a snapshot, so a test changes the disk, calls load() and then compares
 * names as a set. The signal test needs no load(): a child process creates a file, and the test
 * thread waits on a condition variable that the signal handler notifies.
 */
#include "storage/fsdirectory.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::storage::FSDirectory;
using halidor::test::captureStdout;
using namespace std::chrono_literals;

// Construction prints the path line, which would otherwise land in the test log. An exception from
// the constructor passes through the capture to the caller, so a failed construction never yields
// a null pointer here.
std::shared_ptr<FSDirectory> openQuietly(const std::string& path) {
  std::shared_ptr<FSDirectory> directory;
  captureStdout([&] { directory = std::make_shared<FSDirectory>(path); });
  return directory;
}

// A set makes the comparison independent of the order in which the file system hands out entries.
std::set<std::string> names(const halidor::storage::BaseFSDirectory& directory) {
  std::set<std::string> listed;
  for (const auto& entry : directory.getFiles()) listed.insert(entry->filename());
  return listed;
}

// Creates `path` from a child process, as another program would.
void createFromAnotherProcess(const std::string& path) {
  // The child calls nothing but open, close and _exit, which stay usable after a fork even when
  // other threads held locks at that moment. Leaving by _exit skips exit handlers and the flushing
  // of output buffers inherited from the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::_exit(fd >= 0 && ::close(fd) == 0 ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child reaps it and guarantees that the file exists on return. A failed ASSERT
  // leaves this helper, not the test that called it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FSDirectory, CreatesOneLevelAndKeepsThePathWithSeparatorsCollapsed) {
  halidor::test::TempDir top("fsdir");
  const std::string base = top.path().string();
  std::shared_ptr<FSDirectory> directory;
  // The doubled separator is the input under test: base + "//roll1" must come back as base +
  // "/roll1", both in the printed line and from fullPath().
  const std::string out = captureStdout([&] { directory = std::make_shared<FSDirectory>(base + "//roll1"); });
  EXPECT_TRUE(fs::is_directory(top / "roll1"));
  EXPECT_EQ(directory->fullPath(), base + "/roll1");
  const std::string quoted = "\"" + base + "/roll1\"";
  EXPECT_EQ(out, "FSDirectory: Path is: " + quoted + " -> " + quoted + "\n");
  EXPECT_EQ(directory->fullPath("x.jpg"), base + "/roll1/x.jpg");
  // A name that is a path is refused rather than replacing the directory.
  EXPECT_THROW(directory->fullPath("/abs/x"), std::invalid_argument);

  EXPECT_EQ(openQuietly(base + "/roll1/")->fullPath(), base + "/roll1/") << "a trailing separator stays";
  EXPECT_NO_THROW(openQuietly(base + "/roll1")) << "an existing directory is accepted";

  std::ofstream(top / "file") << "x";
  // The first path lacks its parent, so it would need two levels to be created; the second names a
  // regular file, which cannot serve as a directory.
  for (const std::string& bad : {base + "/missing/roll", base + "/file"}) {
    EXPECT_THROW(captureStdout([&] { FSDirectory d(bad); }), fs::filesystem_error) << bad;
  }
  // A NUL would cut the path short at the file system: "roll2" would be made and watched.
  EXPECT_THROW(FSDirectory d(base + std::string("/roll2\0/x", 9)), std::invalid_argument);
  // The explicit length 9 above keeps the bytes after the NUL in the string. Checking the disk as
  // well shows that the refusal comes before anything is created.
  EXPECT_FALSE(fs::exists(top / "roll2"));
}

TEST(FSDirectory, ListsFilesHiddenFilesAndSubdirectoriesButNotBrokenLinks) {
  halidor::test::TempDir top("fsdir");
  auto directory = openQuietly(top.path().string());
  std::ofstream(top / "a.jpg") << "x";
  std::ofstream(top / ".hidden") << "x";
  fs::create_directory(top / "sub");
  // The target "nowhere" is never created, so this link dangles, while link.jpg resolves to a real
  // file and has to be listed.
  fs::create_symlink(top / "nowhere", top / "broken");
  fs::create_symlink(top / "a.jpg", top / "link.jpg");

  EXPECT_TRUE(directory->getFiles().empty()) << "nothing is listed before the first load";
  const std::string out = captureStdout([&] { directory->load(); });
  EXPECT_EQ(names(*directory), (std::set<std::string>{"a.jpg", ".hidden", "sub", "link.jpg"}));
  EXPECT_NE(out.find("Warning: File does not exist: " + (top / "broken")), std::string::npos) << out;

  // An entry whose status cannot be read (a link loop) is left out with a warning; the files
  // the listing reaches after it, in whatever order the folder gives, are still listed.
  fs::create_symlink(top / "loop", top / "loop");
  for (int i = 0; i < 8; ++i) std::ofstream(top / ("f" + std::to_string(i) + ".jpg")) << "x";
  const std::string looped = captureStdout([&] { directory->load(); });
  // Twelve is the four names from the first load plus f0.jpg to f7.jpg; "broken" and "loop" are
  // both left out.
  EXPECT_EQ(names(*directory).size(), 12u) << looped;
  EXPECT_EQ(names(*directory).count("loop"), 0u);
  EXPECT_NE(looped.find("Warning: Got error listing directory"), std::string::npos) << looped;

  // A directory that went away lists as empty, with a warning.
  fs::remove_all(top.path());
  const std::string gone = captureStdout([&] { directory->load(); });
  EXPECT_TRUE(directory->getFiles().empty());
  EXPECT_NE(gone.find("Warning: Got error listing directory " + top.path().string()), std::string::npos) << gone;
}

TEST(FSDirectory, EditedReadsTheLastWriteTimeFromDiskInUnixMilliseconds) {
  halidor::test::TempDir top("fsdir");
  auto directory = openQuietly(top.path().string());
  std::ofstream(top / "a.jpg") << "x";
  // 2021-01-01T00:00:00.123Z is 1609459200123 ms after the Unix epoch.
  const auto at = [](std::int64_t ms) {
    // The file clock may count from another epoch than Unix time, so the value is converted rather
    // than passed on as a raw count.
    return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  };
  fs::last_write_time(top / "a.jpg", at(1609459200123));
  captureStdout([&] { directory->load(); });
  const auto files = directory->getFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->edited(), 1609459200123);
  EXPECT_EQ(files[0]->added(), 1609459200123);
  EXPECT_EQ(files[0]->created(), 1609459200123);
  EXPECT_FALSE(files[0]->isRemote());
  EXPECT_FALSE(files[0]->isDownloading());
  EXPECT_EQ(files[0]->downloadProgress(), 0.0);

  fs::last_write_time(top / "a.jpg", at(1700000000999));
  EXPECT_EQ(files[0]->edited(), 1700000000999) << "read anew on every call";
  fs::remove(top / "a.jpg");
  // The entry object outlives its file. With nothing left to read, the call throws instead of
  // returning the last known time.
  EXPECT_THROW(files[0]->edited(), fs::filesystem_error);
}

TEST(FSDirectory, ChangedFiresWhenAnotherProcessCreatesAFileAndDestructionJoinsPromptly) {
  halidor::test::TempDir top("fsdir");
  std::ofstream(top / "existing.jpg") << "x";
  auto directory = openQuietly(top.path().string());

  std::mutex mutex;
  std::condition_variable cv;
  int fired = 0;
  // The signal arrives while the test thread is blocked waiting, hence on another thread, so
  // `fired` is touched under the mutex alone.
  directory->changed.connect([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++fired;
    cv.notify_all();
  });
  // The predicate compares a running count, so a signal raised before the wait starts is not lost,
  // and several signals for one change still satisfy it.
  const auto waitForFired = [&](int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return fired >= count; });
  };

  createFromAnotherProcess(top / "new.jpg");
  EXPECT_TRUE(waitForFired(1, 1000ms)) << "no change signal within a second";

  // Writing to a file that exists is not a change of the listing.
  std::this_thread::sleep_for(100ms);
  {
    // The pause before this lets late signals from the creation arrive. Clearing the count
    // afterwards keeps them from being taken for a reaction to the append.
    std::lock_guard<std::mutex> lock(mutex);
    fired = 0;
  }
  std::ofstream(top / "existing.jpg", std::ios::app) << "more";
  EXPECT_FALSE(waitForFired(1, 300ms));

  fs::rename(top / "new.jpg", top / "renamed.jpg");
  EXPECT_TRUE(waitForFired(1, 1000ms));
  fs::remove(top / "renamed.jpg");
  // The count runs on from the rename, so the total has to reach two here.
  EXPECT_TRUE(waitForFired(2, 1000ms));

  const auto start = std::chrono::steady_clock::now();
  // This drops the test's owning pointer while the mutex, condition variable and counter still
  // exist. They are declared after `directory`, so at the end of the scope they would go first,
  // leaving the handler with dangling references.
  directory.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
