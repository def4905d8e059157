// Process files made on demand by the directory, with automatic settings computed on the
// render thread (llvmpipe): names, the listing's swap, the signal, the save, the cache, and
// one process file per image when it is asked for twice at once.
#include "storage/processfiledirectory.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "gpu/renderqueue.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::storage::ProcessFile;
using halidor::storage::ProcessFileDirectory;
using halidor::test::captureStdout;
using halidor::test::TempDir;

// Writes a small real image that can be decoded, 72 pixels wide and 48 high. at[0] is the row and
// at[1] the column, so two channels form gradients that reach 71 * 3 = 213 and 47 * 4 = 188 and
// never wrap around in a byte.
void writeJPEG(const TempDir& dir, const std::string& name) {
  cv::Mat pixels(48, 72, CV_8UC3);
  pixels.forEach<cv::Vec3b>([](cv::Vec3b& p, const int* at) { p = cv::Vec3b(uchar(at[1] * 3), 90, uchar(at[0] * 4)); });
  ASSERT_TRUE(cv::imwrite(dir / name, pixels));
}

// Sorting by name makes the comparisons independent of the order of the listing, which depends on
// file times these tests do not set.
std::vector<std::string> listedNames(const ProcessFileDirectory& directory) {
  std::vector<std::string> names;
  for (const auto& row : directory.getFiles()) names.push_back(row.filename);
  std::sort(names.begin(), names.end());
  return names;
}

// Opens the directory with room for 64 cached files and does the first rescan, so the images are
// listed before a test asks for one.
std::shared_ptr<ProcessFileDirectory> openAndLoad(const TempDir& dir) {
  std::shared_ptr<ProcessFileDirectory> directory;
  captureStdout([&] {
    directory = ProcessFileDirectory::open(dir.path().string(), 64);
    directory->load();
  });
  return directory;
}

class ProcessFileDirectoryGLTest : public testing::Test {
 protected:
  // Runs after the test body has ended and its local directory and files are gone. Deleting the
  // default queue here gives the next test a new one.
  void TearDown() override { halidor::HeadlessRenderQueue::deleteDefaultQueue(); }
};

TEST_F(ProcessFileDirectoryGLTest, AnImageWithoutProcessFileGetsOneMadeListedSavedAndCached) {
  TempDir dir("pfdir-gl-make");
  writeJPEG(dir, "a.jpg");
  writeJPEG(dir, "b.jpg");
  std::shared_ptr<ProcessFileDirectory> directory = openAndLoad(dir);
  int signals = 0;
  // Connected after the first rescan, so the count covers only what getProcessFile causes.
  directory->onChange.connect([&] { ++signals; });

  std::shared_ptr<ProcessFile> made;
  std::string out = captureStdout([&] { made = directory->getProcessFile("b.jpg"); });
  EXPECT_EQ(made->path, dir.path() / "b.hdlp");
  EXPECT_TRUE(fs::exists(dir / "b.hdlp"));
  EXPECT_EQ(signals, 1);
  EXPECT_NE(out.find("Applying auto settings in makeProcessFileForSourceFile\n"), std::string::npos) << out;
  EXPECT_NE(out.find("getProcessFile: cache miss for b.hdlp\n"), std::string::npos) << "read back from the file";
  EXPECT_EQ(listedNames(*directory), (std::vector<std::string>{"a.jpg", "b.hdlp"}));
  EXPECT_EQ(made->getInputImageFilename(0), "b.jpg");
  const nlohmann::json process = made->getProcessorProperties()["process"];
  EXPECT_EQ(process["class"], "process.Digital");
  EXPECT_TRUE(process["properties"]["autoAdjustments"].is_object());

  // The second request for the image is answered with the very same object, not with an equal one
  // read again from the file.
  out = captureStdout([&] { EXPECT_EQ(directory->getProcessFile("b.jpg"), made); });
  EXPECT_NE(out.find("getProcessFile: cache hit for b.hdlp\n"), std::string::npos) << out;

  // The name after a taken one; then the rescan lists both and hides the image.
  captureStdout([&] { ASSERT_TRUE(ProcessFile(dir / "c.hdlp").save()); });
  // c.hdlp was saved without inputs, so it does not use c.jpg, yet it occupies the name that image
  // would get first. The new file therefore becomes c-2.hdlp.
  writeJPEG(dir, "c.jpg");
  captureStdout([&] { directory->load(); });
  captureStdout([&] { made = directory->getProcessFile("c.jpg"); });
  EXPECT_EQ(made->path.filename(), "c-2.hdlp");
  captureStdout([&] { directory->load(); });
  EXPECT_EQ(listedNames(*directory), (std::vector<std::string>{"a.jpg", "b.hdlp", "c-2.hdlp", "c.hdlp"}));
}

TEST_F(ProcessFileDirectoryGLTest, BeforeTheFirstRescanAnImageThatHasAProcessFileGetsAnother) {
  TempDir dir("pfdir-gl-early");
  writeJPEG(dir, "a.jpg");
  std::shared_ptr<ProcessFileDirectory> directory = openAndLoad(dir);
  captureStdout([&] { directory->getProcessFile("a.jpg"); });
  ASSERT_TRUE(fs::exists(dir / "a.hdlp"));
  directory.reset();  // a new instance starts without a source map

  std::shared_ptr<ProcessFile> second;
  captureStdout([&] {
    directory = ProcessFileDirectory::open(dir.path().string(), 64);
    // No rescan comes before this request, so the directory does not know that a.hdlp belongs to
    // a.jpg. It makes another file, and since that name is taken on disk, the number 2 is added.
    second = directory->getProcessFile("a.jpg");
  });
  EXPECT_EQ(second->path.filename(), "a-2.hdlp");
}

TEST_F(ProcessFileDirectoryGLTest, AnImageAskedForTwiceAtOnceGetsOneProcessFile) {
  TempDir dir("pfdir-gl-twice");
  writeJPEG(dir, "a.jpg");
  std::shared_ptr<ProcessFileDirectory> directory = openAndLoad(dir);
  std::vector<std::future<std::shared_ptr<ProcessFile>>> requests;
  std::set<ProcessFile*> objects;
  captureStdout([&] {
    for (int i = 0; i < 3; ++i) {
      // The async policy forces a thread for each request, as a deferred call would run one after
      // another inside get() and never overlap.
      requests.push_back(std::async(std::launch::async, [&] { return directory->getProcessFile("a.jpg"); }));
    }
    // The first get() waits for the request and the second takes the plain pointer, so the set
    // counts distinct objects.
    for (auto& request : requests) objects.insert(request.get().get());
  });
  EXPECT_EQ(objects.size(), 1u);
  // If two requests had each made a file, the later one would have been given this name.
  EXPECT_FALSE(fs::exists(dir / "a-2.hdlp"));
  EXPECT_EQ(listedNames(*directory), std::vector<std::string>{"a.hdlp"});
}

}  // namespace
