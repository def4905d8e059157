/*
 * Checks the worker counts of the task queues, the lifetime of the two process-wide ones, and how
 * run orders tasks and returns their outcome. The shared queues are made on request and dropped by
 * deleteQueues, while callers hold them through shared_ptr, so the lifetime tests set held copies
 * against that call. Where timing matters, a first task blocks the single serial worker on a
 * promise until the test lets it go.
 */
#include "gpu/ioqueue.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using halidor::IOQueue;

namespace {

// Removes the process-wide queues after each test, so that tests do not share them.
class IOQueueTest : public testing::Test {
 protected:
  void TearDown() override { IOQueue::deleteQueues(); }
};

}  // namespace

TEST(IOQueueWorkers, ParallelCountIsHalfTheHardwareThreadsButAtLeastTwo) {
  // Halves round down, so 7 gives 3, and anything below 2 is raised to 2. The 0 matters because
  // hardware_concurrency may return it when the count is unknown.
  const std::vector<std::pair<unsigned, unsigned>> cases = {
      {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {10, 5}, {16, 8}, {15, 7},
  };
  for (auto [hardware, workers] : cases) {
    EXPECT_EQ(IOQueue::parallelWorkerCount(hardware), workers) << "hardware threads " << hardware;
  }
}

TEST_F(IOQueueTest, ProcessWideQueuesHaveTheirWorkerCounts) {
  EXPECT_EQ(IOQueue::serialQueue()->worker_count(), 1u);
  EXPECT_EQ(IOQueue::parallelQueue()->worker_count(),
            IOQueue::parallelWorkerCount(std::thread::hardware_concurrency()));
  EXPECT_THROW(IOQueue(0), std::invalid_argument);
}

TEST_F(IOQueueTest, SameQueueUntilDeleteQueuesThenANewOne) {
  IOQueue::deleteQueues();  // none exists: returns at once
  IOQueue::deleteQueues();

  std::shared_ptr<IOQueue> serial = IOQueue::serialQueue();
  std::shared_ptr<IOQueue> parallel = IOQueue::parallelQueue();
  EXPECT_EQ(IOQueue::serialQueue(), serial);
  EXPECT_EQ(IOQueue::parallelQueue(), parallel);
  EXPECT_NE(serial, parallel);

  IOQueue::deleteQueues();
  // The old queues are still held here, so new ones cannot reuse their addresses.
  EXPECT_NE(IOQueue::serialQueue(), serial);
  EXPECT_NE(IOQueue::parallelQueue(), parallel);
}

TEST_F(IOQueueTest, CallersCopyKeepsTheOldQueueAlive) {
  std::shared_ptr<IOQueue> serial = IOQueue::serialQueue();
  std::weak_ptr<IOQueue> watch = serial;
  IOQueue::deleteQueues();
  ASSERT_FALSE(watch.expired());
  std::atomic<bool> ran{false};
  // get blocks until the task has run, so the flag is settled before it is read.
  serial->run([&] { ran = true; }, 0).get();  // still running its tasks
  EXPECT_TRUE(ran);
  serial.reset();  // destroyed here, on this thread
  EXPECT_TRUE(watch.expired());
}

TEST_F(IOQueueTest, DeleteQueuesWaitsForRunningAndQueuedTasks) {
  std::promise<void> started, open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> runningDone{false}, queuedDone{false};
  std::weak_ptr<IOQueue> watch;
  {
    // This copy must go before deleteQueues: if it lived on, the queue would never expire and the
    // opener thread would spin forever.
    std::shared_ptr<IOQueue> serial = IOQueue::serialQueue();
    watch = serial;
    serial->run([&] {
      started.set_value();
      opened.wait();
      runningDone = true;
    }, 0);
    serial->run([&] { queuedDone = true; }, 0);
  }
  // Ensures that deleteQueues meets one task already running and one still queued behind it.
  started.get_future().wait();
  // Lets the running task end only once deleteQueues has dropped the last reference.
  std::thread opener([&] {
    while (!watch.expired()) std::this_thread::yield();
    open.set_value();
  });
  IOQueue::deleteQueues();
  // Read before the join, so only the waiting inside deleteQueues can have made both flags true.
  EXPECT_TRUE(runningDone);
  EXPECT_TRUE(queuedDone);
  opener.join();
}

TEST_F(IOQueueTest, RunHonoursPriorityAndReportsThroughTheFuture) {
  std::shared_ptr<IOQueue> serial = IOQueue::serialQueue();
  std::promise<void> started, open;
  std::shared_future<void> opened = open.get_future().share();
  // Occupies the only worker, so the three tasks below are all queued before one is picked.
  serial->run([&] {
    started.set_value();
    opened.wait();
  }, 0);
  started.get_future().wait();

  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int id) { return [&, id] { std::lock_guard<std::mutex> lock(mutex); order.push_back(id); }; };
  std::future<void> low = serial->run(record(0), 0);
  // The exception travels to this future and leaves the worker able to run the remaining tasks.
  std::future<void> failing = serial->run([] { throw std::runtime_error("export failed"); }, 1);
  std::future<void> high = serial->run(record(2), 1);
  open.set_value();
  serial->wait();
  // Task 2 was submitted last but has the higher priority, so it runs before task 0.
  EXPECT_THAT(order, testing::ElementsAre(2, 0));
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_NO_THROW(low.get());
  EXPECT_NO_THROW(high.get());
}
