// Edits and renders of a process file on the render thread (llvmpipe): edits with the
// renderer, automatic settings, thumbnail sizes, priorities, and the guard against waiting
// on the render thread from the render thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gpu/renderqueue.h"
#include "pipeline/croprotate.h"
#include "pipeline/imageprocessor.h"
#include "storage/processfile.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using halidor::GLRenderer;
using halidor::HeadlessRenderQueue;
using halidor::Image;
using halidor::ImageProcessor;
using halidor::storage::ProcessFile;
using halidor::test::captureStdout;
using nlohmann::json;
using namespace std::chrono_literals;

// A process file at `dir`/name.hdlp whose input embeds a copy of `width` x `height` (a grey
// ramp), saved and loaded again so that the copy is decoded from its OpenEXR data.
std::shared_ptr<ProcessFile> fileWithCopy(const halidor::test::TempDir& dir, const std::string& name, int width,
                                          int height) {
  std::shared_ptr<ProcessFile> loaded;
  // A failed ASSERT in here leaves the lambda and not the helper, which then returns `loaded` as
  // it stands.
  captureStdout([&] {
    Image source;
    source.mat = cv::Mat(height, width, CV_8UC3);
    // at[1] is the column, so brightness rises from left to right. At width 60, column 0 gives 40
    // and column 59 gives 40 + 147 = 187; the sum stays below 190 and fits a byte.
    source.mat.forEach<cv::Vec3b>([&](cv::Vec3b& p, const int* at) { p = cv::Vec3b::all(uchar(40 + at[1] * 150 / width)); });
    source.format.pixelOrder = halidor::bgr;
    ProcessFile made(dir / (name + ".hdlp"));
    made.setProcessorProperties({{"process", {{"class", "process.Digital"}}}});
    ASSERT_EQ(made.addInputImage(name + ".png", source, "", nullptr, -1), 0);
    ASSERT_TRUE(made.save());
    loaded = std::make_shared<ProcessFile>(dir / (name + ".hdlp"));
    ASSERT_TRUE(loaded->load());
  });
  return loaded;
}

class ProcessFileRenderTest : public testing::Test {
 protected:
  // The queue goes after each test, so the next one starts without a render thread left over from
  // this one.
  void TearDown() override { HeadlessRenderQueue::deleteDefaultQueue(); }
  halidor::test::TempDir dir{"pf-render"};
};

TEST_F(ProcessFileRenderTest, EditWithRendererRunsOnTheRenderThreadAndStoresTheResult) {
  auto file = fileWithCopy(dir, "a", 60, 40);
  std::thread::id ranOn, signalledOn;
  int signals = 0;
  // The counter and thread id are written on the render thread without a lock. That works because
  // editWithRenderer returns after the edit has finished, and the test reads them after that.
  file->onChange.connect([&](ProcessFile*) {
    ++signals;
    signalledOn = std::this_thread::get_id();
  });
  captureStdout([&] {
    file->editWithRenderer([&](std::shared_ptr<ImageProcessor> processor, std::shared_ptr<GLRenderer> renderer) {
      ASSERT_TRUE(renderer);
      ranOn = std::this_thread::get_id();
      processor->applyProperties({{"process", {{"properties", {{"exposure", 2.0}}}}}});
    });
  });
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(signalledOn, ranOn);
  // The processor was changed inside the callback; finding the value in the file shows that its
  // properties were stored back afterwards.
  EXPECT_DOUBLE_EQ(file->getProcessorProperties()["process"]["properties"]["exposure"].get<double>(), 2.0);
}

TEST_F(ProcessFileRenderTest, AThrowingEditWithRendererRethrowsAndKeepsTheProperties) {
  auto file = fileWithCopy(dir, "a", 60, 40);
  const json before = file->getProcessorProperties();
  const int64_t editTime = file->editTime;
  int signals = 0;
  file->onChange.connect([&](ProcessFile*) { ++signals; });
  // The exception is thrown on the render thread and has to reach this caller with its type
  // intact, through both the edit and the capture.
  EXPECT_THROW(captureStdout([&] {
                 file->editWithRenderer([](std::shared_ptr<ImageProcessor> processor, std::shared_ptr<GLRenderer>) {
                   processor->applyProperties({{"process", {{"properties", {{"exposure", 3.0}}}}}});
                   throw std::runtime_error("render failed");
                 });
               }),
               std::runtime_error);
  EXPECT_EQ(signals, 0);
  EXPECT_EQ(file->editTime, editTime);
  // The exposure of 3.0 reached the processor alone. The copy-back is skipped when the callback
  // throws, so the file still holds what it had.
  EXPECT_EQ(file->getProcessorProperties(), before);
}

TEST_F(ProcessFileRenderTest, AutomaticSettingsAreComputedOnTheCopyAndMadeCurrent) {
  auto file = fileWithCopy(dir, "a", 90, 60);
  // A current exposure that the automatic one (0 for an sRGB source) must replace.
  json stored = file->getProcessorProperties();
  stored["process"]["properties"]["exposure"] = 1.5;
  captureStdout([&] { file->setProcessorProperties(stored); });
  int signals = 0;
  std::thread::id signalledOn;
  file->onChange.connect([&](ProcessFile*) {
    ++signals;
    signalledOn = std::this_thread::get_id();
  });
  // The null JSON names no property to change, so what gets stored comes from the automatic
  // settings that `true` asks for.
  captureStdout([&] { file->applyProcessorProperties(json(), true); });
  EXPECT_EQ(signals, 1);
  EXPECT_NE(signalledOn, std::this_thread::get_id()) << "stored back on the render thread";
  const json process = file->getProcessorProperties()["process"];
  EXPECT_EQ(process["class"], "process.Digital");
  const json& automatic = process["properties"]["autoAdjustments"];
  ASSERT_TRUE(automatic.is_object());
  ASSERT_FALSE(automatic.empty());
  EXPECT_DOUBLE_EQ(automatic["exposure"].get<double>(), 0.0);
  // Automatic values are kept in their own object and also copied to the properties of the same
  // name. For exposure, the stored 1.5 has to give way to 0.
  for (const auto& [name, value] : automatic.items()) {
    EXPECT_DOUBLE_EQ(process["properties"][name].get<double>(), value.get<double>()) << name << " made current";
  }
}

TEST_F(ProcessFileRenderTest, ThumbnailsAreSizedSoTheCroppedOutputHasTheRequestedLongSide) {
  auto file = fileWithCopy(dir, "a", 1080, 720);
  const auto render = [&](int longSide, std::string* out = nullptr) {
    Image image;
    const std::string printed = captureStdout([&] { image = file->renderOutputThumbnail(longSide); });
    if (out) *out = printed;
    return image.mat.size();
  };
  std::string out;
  // The long side goes from 1080 to 256, and the short side follows: 720 * 256 / 1080 = 170.67,
  // rounded to 171.
  EXPECT_EQ(render(256, &out), cv::Size(256, 171));
  EXPECT_NE(out.find("Input image [1080 x 720]\n"), std::string::npos) << out;
  // A request beyond the copy's own 1080 does not enlarge it, and 0 sets no limit, so both return
  // the full copy.
  EXPECT_EQ(render(2048), cv::Size(1080, 720));
  EXPECT_EQ(render(0), cv::Size(1080, 720));

  // A crop of half of each side: 512 asks for a copy of 1024 (1024 x 683), cropped to 512 x 342.
  json properties = file->getProcessorProperties();
  halidor::CropRotate crop;
  // The size is a fraction of each side. To end at 512 the uncropped render must be 512 / 0.5 =
  // 1024 long; its height is 720 * 1024 / 1080 = 682.67, so 683, and half of that rounds to 342.
  crop.cropSize = {0.5, 0.5};
  properties["cropRotate"] = crop.toJSON();
  captureStdout([&] { file->setProcessorProperties(properties); });
  // Taken after the crop is stored, because the baseline must include that change; the renders
  // below may not move it.
  const int64_t editTime = file->editTime;
  int signals = 0;
  file->onChange.connect([&](ProcessFile*) { ++signals; });
  EXPECT_EQ(render(512), cv::Size(512, 342));
  EXPECT_EQ(render(0), cv::Size(540, 360));
  EXPECT_EQ(signals, 0) << "a render stores nothing back";
  EXPECT_EQ(file->editTime, editTime);
}

TEST_F(ProcessFileRenderTest, AThumbnailOfAFileWithoutInputIsEmpty) {
  std::shared_ptr<ProcessFile> file;
  // The file is neither loaded nor given an input image, so the render finds nothing at index 0
  // and returns an empty image with a warning instead of throwing.
  captureStdout([&] { file = std::make_shared<ProcessFile>(dir / "empty.hdlp"); });
  Image image;
  const std::string out = captureStdout([&] { image = file->renderOutputThumbnail(256); });
  EXPECT_TRUE(image.mat.empty());
  EXPECT_NE(out.find("Warning, no input at index 0\n"), std::string::npos) << out;
}

TEST_F(ProcessFileRenderTest, AThumbnailOvertakesAWaitingEdit) {
  auto file = fileWithCopy(dir, "a", 120, 80);
  std::shared_ptr<HeadlessRenderQueue> queue;
  captureStdout([&] { queue = HeadlessRenderQueue::defaultQueue(); });

  // Hold the render thread until both tasks wait behind it.
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, release = false;
  std::vector<std::string> order;
  // With the render thread parked in this task, the edit and the thumbnail pile up behind it, and
  // the queue has to choose between them once it is released. The edit is queued first, so plain
  // arrival order would give the opposite of the expected result.
  std::future<void> latch = queue->run(
      [&](std::shared_ptr<GLRenderer>) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
        // Waiting gives the mutex back, which lets the test thread see `held` and later set
        // `release`.
        cv.wait(lock, [&] { return release; });
      },
      0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Without this wait the edit could be queued before the render thread is occupied, and the
    // choice under test might never arise.
    cv.wait(lock, [&] { return held; });
  }
  // When the thumbnail ran first, its caller wakes while this task runs: wait for it, so that
  // the order recorded is the order on the render thread. When this task runs first, the
  // thumbnail cannot finish meanwhile and the wait times out.
  std::future<void> edit = queue->run(
      [&](std::shared_ptr<GLRenderer>) {
        std::unique_lock<std::mutex> lock(mutex);
        // The five seconds bound the wrong order: the thumbnail is then stuck behind this task,
        // nothing is recorded meanwhile, and "edit" goes in first so that the final comparison
        // fails instead of hanging.
        cv.wait_for(lock, 5s, [&] { return !order.empty(); });
        order.push_back("edit");
      },
      0);
  // The render blocks its caller until the render thread gets to it, which cannot happen before
  // the release below. Run on the test thread, it would never let the test reach that release.
  std::future<void> thumbnail = std::async(std::launch::async, [&] {
    Image image;
    captureStdout([&] { image = file->renderOutputThumbnail(64); });
    // The lock is taken after the render returns. Holding it during the render would block the
    // edit task, which needs the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(image.mat.empty() ? "empty thumbnail" : "thumbnail");
    cv.notify_all();
  });
  // The thumbnail's CPU part (decode, setImage) takes milliseconds; its task then waits.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  // get() waits for each task and rethrows what it threw. After all three, no other thread touches
  // `order`, so it is read without the lock.
  latch.get();
  thumbnail.get();
  edit.get();
  EXPECT_EQ(order, (std::vector<std::string>{"thumbnail", "edit"}));
}

TEST_F(ProcessFileRenderTest, WaitingOnTheRenderThreadFromItStopsTheProcessInsteadOfHanging) {
  // In this style the child starts the test binary anew and runs up to the death statement, so it
  // does not depend on threads that a plain fork would leave behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto file = fileWithCopy(dir, "a", 60, 40);
        file->editWithRenderer([&](std::shared_ptr<ImageProcessor>, std::shared_ptr<GLRenderer>) {
          // This would queue a render and wait for it on the one thread able to run it, a wait
          // without end. The guard ends the process with the message matched below.
          file->renderOutputThumbnail(32);
        });
      },
      "was called on the render thread");
}

}  // namespace
