/*
 * Runs HeadlessRenderQueue on real contexts and checks the life of its worker thread: shared
 * creation, task order, errors, and shutdown. Tasks go in through run, execute on the worker with
 * its renderer, and report back through a future; the tests wait on that future, or delete the
 * queue, before they read what a task wrote by reference. The default queue and the context
 * factory are state of the whole process, so each test must leave them as it found them. The
 * thread checks compare counts taken before a queue exists and after it is gone.
 */
#include "gpu/renderqueue.h"

#include <dirent.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/capture.h"

using namespace halidor;
using halidor::test::captureStdout;
using testing::StartsWith;

namespace {

// Threads of this process, from /proc.
int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      // Thread entries have numeric names, so this drops only the "." and ".." entries.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

// Creates or fetches the default queue while keeping what its start prints out of the test output.
std::shared_ptr<HeadlessRenderQueue> quietDefaultQueue() {
  std::shared_ptr<HeadlessRenderQueue> queue;
  captureStdout([&] { queue = HeadlessRenderQueue::defaultQueue(); });
  return queue;
}

class HeadlessRenderQueueTest : public testing::Test {
 protected:
  // Also runs after tests that have already deleted the queue, so deleting must work when there is
  // none.
  void TearDown() override { HeadlessRenderQueue::deleteDefaultQueue(); }
};

}  // namespace

TEST_F(HeadlessRenderQueueTest, ConcurrentFirstCallersShareOneQueue) {
  std::shared_ptr<HeadlessRenderQueue> first, second;
  captureStdout([&] {
    std::thread other([&] { second = HeadlessRenderQueue::defaultQueue(); });
    first = HeadlessRenderQueue::defaultQueue();
    // Joined before the comparison, so that the other thread's write to second is complete and
    // visible.
    other.join();
  });
  EXPECT_EQ(first, second);
  // llvmpipe is Mesa's software rasteriser; these tests expect to run on it, not on a graphics
  // card.
  EXPECT_THAT(first->getGLRendererDescription(), StartsWith("llvmpipe"));
}

TEST_F(HeadlessRenderQueueTest, DeleteJoinsTheThreadAndTheNextQueueStartsAfresh) {
  const int before = threadCount();
  // A weak pointer observes the renderer without keeping it alive; a shared one would make the
  // expired check below fail.
  std::weak_ptr<GLRenderer> oldRenderer;
  auto queue = quietDefaultQueue();
  captureStdout([&] {
    queue
        ->run(
            [&](std::shared_ptr<GLRenderer> renderer) {
              oldRenderer = renderer;
              cv::Mat image(2, 2, CV_8UC4, cv::Scalar::all(0));
              auto texture = GLTextureManager::instance().getTexture2d(image, "image");
              EXPECT_EQ(GLTextureManager::instance().textureCount(), 1u);
            },
            0)
        .get();
  });
  // The test gives up its own reference first, so that it cannot keep the queue alive past the
  // delete.
  queue.reset();
  HeadlessRenderQueue::deleteDefaultQueue();
  // The render thread (and the GL driver's own workers, which go with the display) are gone.
  EXPECT_EQ(threadCount(), before);
  EXPECT_TRUE(oldRenderer.expired());

  // 99 and false are values the checks below reject, so a task that never ran cannot pass.
  std::size_t cached = 99;
  bool newRenderer = false;
  quietDefaultQueue()
      ->run(
          [&](std::shared_ptr<GLRenderer> renderer) {
            newRenderer = renderer != nullptr;
            cached = GLTextureManager::instance().textureCount();
          },
          0)
      .get();
  EXPECT_TRUE(newRenderer);
  EXPECT_EQ(cached, 0u);  // the cache belonged to the old render thread
}

TEST_F(HeadlessRenderQueueTest, WaitingTasksRunByPriorityBeforeTheRendererIsReset) {
  auto queue = quietDefaultQueue();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> order;
  std::weak_ptr<GLRenderer> renderer;
  // Holds the worker until release is set, so the three tasks below are all waiting when it picks
  // the next one. Without it, "edit 1" could run before "thumbnail" is queued. The shared_future
  // is copied into the task, which a plain future would not allow.
  queue->run([&, released](std::shared_ptr<GLRenderer> r) {
    renderer = r;
    released.wait();
  }, 0);
  auto record = [&](const char* name) {
    return [&order, name](std::shared_ptr<GLRenderer> r) { order.push_back(r ? name : "no renderer"); };
  };
  queue->run(record("edit 1"), 0);
  queue->run(record("edit 2"), 0);
  queue->run(record("thumbnail"), 1);
  queue.reset();
  // Must come before the delete, which waits for the worker; with the first task still blocked, it
  // would never return.
  release.set_value();
  HeadlessRenderQueue::deleteDefaultQueue();
  // The higher number runs first, and tasks of equal priority keep the order in which they were
  // queued.
  EXPECT_EQ(order, (std::vector<std::string>{"thumbnail", "edit 1", "edit 2"}));
  EXPECT_TRUE(renderer.expired());
}

TEST_F(HeadlessRenderQueueTest, ExceptionsReachTheFutureAndTheThreadGoesOn) {
  auto queue = quietDefaultQueue();
  GLRenderer* seen = nullptr;
  auto failing = queue->run(
      [&](std::shared_ptr<GLRenderer> renderer) {
        seen = renderer.get();
        throw std::runtime_error("render failed");
      },
      0);
  try {
    failing.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "render failed");
  }
  GLRenderer* next = nullptr;
  queue->run([&](std::shared_ptr<GLRenderer> renderer) { next = renderer.get(); }, 0).get();
  // The same renderer serves the next task, so an exception does not make the worker replace it.
  // The pointers are only compared, not dereferenced.
  EXPECT_EQ(next, seen);
  EXPECT_NE(next, nullptr);

  // Calling an empty std::function throws bad_function_call, which must reach the caller like any
  // other task's exception.
  EXPECT_THROW(queue->run(std::function<void(std::shared_ptr<GLRenderer>)>(), 0).get(), std::bad_function_call);
}

TEST_F(HeadlessRenderQueueTest, WithoutADisplayEveryCallThrowsAndNoThreadIsLeft) {
  const int before = threadCount();
  HeadlessRenderQueue::setContextFactory(
      []() -> std::shared_ptr<EGLHeadlessContext> { throw std::runtime_error("Unable to get EGL display"); });
  // The second attempt shows that a failed start leaves no half-made default queue behind for
  // later callers.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      HeadlessRenderQueue::defaultQueue();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unable to get EGL display");
    }
    EXPECT_EQ(threadCount(), before);
  }
  // Brings back the normal factory, which later tests in this process rely on; the next line
  // proves that it works again.
  HeadlessRenderQueue::setContextFactory(nullptr);
  EXPECT_THAT(quietDefaultQueue()->getGLRendererDescription(), StartsWith("llvmpipe"));
}

TEST_F(HeadlessRenderQueueTest, QueuesCreatedAndDroppedOnSeveralThreadsAtOnceEachRender) {
  // An old queue dropped on one thread while another thread starts a new one: each has its
  // own context on the shared display, and neither may end the other's.
  constexpr int kThreads = 4;
  constexpr int kCycles = 8;
  // Atomic because the test's threads and the queues' render threads all count into it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  captureStdout([&] {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
          try {
            // A queue of its own, not the default one, destroyed at the end of every cycle. The
            // four threads make 32 queues, so starts and shutdowns can overlap.
            HeadlessRenderQueue queue;
            if (queue.getGLRendererDescription().empty()) ++failures;
            queue
                .run(
                    [&](std::shared_ptr<GLRenderer> renderer) {
                      renderer->useOffscreenFramebuffer({4, 4});
                      renderer->backgroundGrey = 0.5f;
                      renderer->clear();
                      cv::Mat pixels;
                      renderer->readOffscreenFramebuffer().mat.convertTo(pixels, CV_32F);
                      // 0.5 and 1 are exact in floating point, so the pixel can be compared
                      // without a tolerance.
                      if (pixels.at<cv::Vec4f>(1, 1) != cv::Vec4f(0.5f, 0.5f, 0.5f, 1.0f)) ++failures;
                    },
                    0)
                .get();
          } catch (const std::exception&) {
            // An exception that left the thread function would end the whole process, so it is
            // counted as a failure instead.
            ++failures;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(HeadlessRenderQueueTest, OnlyTheWorkerOfALiveQueueIsTheRenderThread) {
  EXPECT_FALSE(HeadlessRenderQueue::isRenderThread());
  bool inside = false;
  quietDefaultQueue()->run([&](std::shared_ptr<GLRenderer>) { inside = HeadlessRenderQueue::isRenderThread(); }, 0).get();
  EXPECT_TRUE(inside);
  HeadlessRenderQueue::deleteDefaultQueue();
  // A thread started after the old worker ended (and may reuse its id) is no render thread.
  bool later = true;
  std::thread([&] { later = HeadlessRenderQueue::isRenderThread(); }).join();
  EXPECT_FALSE(later);
  EXPECT_FALSE(HeadlessRenderQueue::isRenderThread());
}
