#include "gpu/taskqueue.h"

#include <atomic>
#include <climits>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/capture.h"

using concurrent::priority_task_queue;
using testing::ElementsAreArray;

namespace {

// A task that holds its worker until open() is called; started() waits until it runs.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      startedPromise.set_value();
      openFuture.wait();
    };
  }
  void started() { startedFuture.wait(); }
  void open() { openPromise.set_value(); }

 private:
  std::promise<void> startedPromise, openPromise;
  std::shared_future<void> startedFuture = startedPromise.get_future().share();
  std::shared_future<void> openFuture = openPromise.get_future().share();
};

// Records the order in which tasks start, from any thread.
struct StartOrder {
  std::mutex mutex;
  std::vector<int> order;
  std::function<void()> task(int index) {
    return [this, index] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(index);
    };
  }
};

using TestQueue = concurrent::unsafe_priority_queue<int, std::function<void()>>;

// A semaphore that, once armed, announces when someone starts waiting for more than one
// permit at once, which only wait_for_tasks_completion does.
class ProbeSemaphore {
 public:
  explicit ProbeSemaphore(int count) : inner(count) {}
  void acquire(int permits) {
    if (permits > 1 && armed.exchange(false)) multiWaitStarted.set_value();
    inner.acquire(permits);
  }
  void release(int permits) { inner.release(permits); }

  static std::future<void> arm() {
    multiWaitStarted = std::promise<void>();
    armed = true;
    return multiWaitStarted.get_future();
  }

 private:
  static inline std::promise<void> multiWaitStarted;
  static inline std::atomic<bool> armed{false};

  concurrent::semaphore inner;
};

// A thread type that fails to start on the `failAt`-th construction, counts the threads that
// are running and records the order in which they are joined.
class FlakyThread {
 public:
  FlakyThread() = default;
  template <typename F, typename Arg>
  FlakyThread(F f, Arg arg) : id(created++) {
    if (id == failAt) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread constructor failed");
    }
    ++running;
    thread = std::thread([f, arg] {
      std::invoke(f, arg);
      --running;
    });
  }
  FlakyThread(FlakyThread&&) = default;
  FlakyThread& operator=(FlakyThread&&) = default;
  bool joinable() const { return thread.joinable(); }
  void join() {
    thread.join();
    std::lock_guard<std::mutex> lock(joinedMutex);
    joined.push_back(id);
  }

  static void reset(int failAtIndex) {
    created = 0;
    running = 0;
    failAt = failAtIndex;
    joined.clear();
  }
  static inline int created = 0;
  static inline int failAt = -1;
  static inline std::atomic<int> running{0};
  static inline std::mutex joinedMutex;
  static inline std::vector<int> joined;

 private:
  int id = -1;
  std::thread thread;
};

}  // namespace

TEST(PriorityTaskQueue, StartsHighestPriorityFirstAndEqualPrioritiesInPushOrder) {
  struct Case {
    std::vector<int> priorities;
    std::vector<int> expectedStartOrder;  // indices into priorities
  };
  const std::vector<Case> cases = {
      {{0, 1, 0, 5}, {3, 1, 0, 2}},
      {{INT_MAX, -1, INT_MAX, INT_MIN, 0}, {0, 2, 4, 1, 3}},
      {{-5, -1, -5, -3}, {1, 3, 0, 2}},
      {{INT_MIN, INT_MIN, INT_MIN}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    Gate gate;  // declared first: it outlives the worker that waits on it
    priority_task_queue queue(1);
    queue.push({INT_MAX, gate.task()});
    gate.started();  // the only worker is busy, so everything below waits in the queue
    StartOrder record;
    for (std::size_t i = 0; i < c.priorities.size(); ++i) queue.push({c.priorities[i], record.task(int(i))});
    gate.open();
    queue.wait_for_tasks_completion();
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_THAT(record.order, ElementsAreArray(c.expectedStartOrder)) << "first priority " << c.priorities[0];
  }
}

TEST(PriorityTaskQueue, FutureCarriesResultsAndExceptionsAndWorkerSurvives) {
  priority_task_queue queue(1);
  std::thread::id throwingThread, nextThread;
  auto failed = queue.push_with_result(std::make_pair(0, [&]() -> int {
    throwingThread = std::this_thread::get_id();
    throw std::runtime_error("task failed");
  }));
  auto next = queue.push_with_result(std::make_pair(0, [&] {
    nextThread = std::this_thread::get_id();
    return std::string("next");
  }));
  try {
    failed.get();
    ADD_FAILURE() << "get() did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_EQ(next.get(), "next");
  EXPECT_EQ(throwingThread, nextThread);

  auto empty = queue.push_with_result(std::make_pair(0, std::function<void()>()));
  EXPECT_THROW(empty.get(), std::bad_function_call);
}

TEST(PriorityTaskQueue, ThrowingPlainPushIsReportedAndWorkerGoesOn) {
  priority_task_queue queue(1);
  std::string out = halidor::test::captureStdout([&] {
    queue.push({0, [] { throw std::runtime_error("plain failure"); }});
    queue.push({0, [] { throw 7; }});
    // Runs after both on the single worker, so their lines have been printed.
    EXPECT_EQ(queue.push_with_result(std::make_pair(0, [] { return 1; })).get(), 1);
  });
  EXPECT_EQ(out,
            "WARNING: a queued task threw an exception: plain failure\n"
            "WARNING: a queued task threw an exception of unknown type\n");
}

TEST(PriorityTaskQueue, WorkersRunTasksConcurrently) {
  std::latch allRunning(3);  // only reached if three tasks run at the same time
  priority_task_queue queue(3);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) done.push_back(queue.push_with_result(std::make_pair(0, [&] { allRunning.arrive_and_wait(); })));
  for (auto& f : done) f.get();
  EXPECT_EQ(queue.worker_count(), 3u);
}

TEST(PriorityTaskQueue, DestructionRunsEveryQueuedTask) {
  // Empty queues: the idle workers see the stop request and leave.
  for (int i = 0; i < 3; ++i) priority_task_queue(8);

  std::atomic<int> ran{0};
  Gate gate;
  auto queue = std::make_shared<priority_task_queue>(1);
  std::weak_ptr<priority_task_queue> watch = queue;
  queue->push({0, gate.task()});
  gate.started();
  for (int i = 0; i < 3; ++i) queue->push({0, [&] { ++ran; }});
  // Opens the gate only once the destructor has begun (the last reference is gone).
  std::thread opener([&] {
    while (!watch.expired()) std::this_thread::yield();
    gate.open();
  });
  queue.reset();
  opener.join();
  EXPECT_EQ(ran, 3);
}

TEST(PriorityTaskQueue, WaitForTasksCompletionWaitsForTheRunningTask) {
  using ProbeQueue = concurrent::n_threaded_task_queue<TestQueue, std::thread, ProbeSemaphore>;
  Gate gate;
  std::atomic<bool> finished{false};
  ProbeQueue queue(2);
  queue.wait_for_tasks_completion();  // idle: returns at once

  queue.push({0, [&] {
                gate.task()();
                finished = true;
              }});
  gate.started();
  ASSERT_TRUE(queue.empty());  // nothing waits, one task runs

  std::atomic<bool> finishedSeenByWaiter{false};
  std::future<void> multiWaitStarted = ProbeSemaphore::arm();
  std::thread waiter([&] {
    queue.wait_for_tasks_completion();
    finishedSeenByWaiter = finished.load();
  });
  multiWaitStarted.wait();  // the waiter now waits for the busy worker's permit
  EXPECT_FALSE(finished);
  gate.open();
  waiter.join();
  EXPECT_TRUE(finishedSeenByWaiter);
}

TEST(PriorityTaskQueue, SizeCountsWaitingTasksOnly) {
  Gate gate;
  priority_task_queue queue(1);
  queue.push({0, gate.task()});
  gate.started();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.empty());
  queue.push({0, [] {}});
  queue.push({1, [] {}});
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_FALSE(queue.empty());
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  queue.wait_until_is_empty();  // returns after clear() even though no worker took a task
  gate.open();
  queue.wait_for_tasks_completion();
}

TEST(PriorityTaskQueue, ClearedTaskFutureReportsBrokenPromise) {
  Gate gate;
  priority_task_queue queue(1);
  queue.push({0, gate.task()});
  gate.started();
  auto dropped = queue.push_with_result(std::make_pair(0, [] {}));
  queue.clear();
  gate.open();
  try {
    dropped.get();
    ADD_FAILURE() << "a cleared task reported success";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(PriorityTaskQueue, ThreadStartFailureJoinsTheStartedWorkers) {
  using FlakyQueue = concurrent::n_threaded_task_queue<TestQueue, FlakyThread, concurrent::semaphore>;
  FlakyThread::reset(2);
  EXPECT_THROW(FlakyQueue(4), std::system_error);
  EXPECT_EQ(FlakyThread::running, 0);
  EXPECT_THAT(FlakyThread::joined, ElementsAreArray({1, 0}));

  EXPECT_THROW(priority_task_queue(0), std::invalid_argument);
}

TEST(PriorityTaskQueue, WorkersAreJoinedLastToFirst) {
  using FlakyQueue = concurrent::n_threaded_task_queue<TestQueue, FlakyThread, concurrent::semaphore>;
  FlakyThread::reset(-1);
  { FlakyQueue queue(4); }
  EXPECT_EQ(FlakyThread::running, 0);
  EXPECT_THAT(FlakyThread::joined, ElementsAreArray({3, 2, 1, 0}));
}
