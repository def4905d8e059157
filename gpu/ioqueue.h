// The engine's I/O queues: a serial queue (one worker) for exports and a parallel queue for
// texture requests and batch property changes, each created by its first user and created
// again after deleteQueues().
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "gpu/taskqueue.h"

namespace halidor {

/// A priority task queue with a process-wide serial and parallel instance.
class IOQueue : public concurrent::priority_task_queue {
 public:
  /// Starts `workerCount` (at least 1) worker threads; throws std::invalid_argument below 1.
  explicit IOQueue(int workerCount);
  /// Waits for every queued and running task, then stops and joins the workers.
  ~IOQueue() override;

  /// Queues `task` at `priority` (higher first, equal in call order). The future reports
  /// completion or rethrows the task's exception; dropping it loses that exception, so a task
  /// whose future is dropped must report its outcome itself.
  std::future<void> run(std::function<void()> task, int priority);
  /// Returns when every task queued before the call has finished.
  void wait();

  /// The process-wide queue with one worker, created on first use.
  static std::shared_ptr<IOQueue> serialQueue();
  /// The process-wide queue with parallelWorkerCount(hardware threads) workers.
  static std::shared_ptr<IOQueue> parallelQueue();
  /// Drops the process-wide references to both queues (serial first). A queue released for
  /// the last time finishes its tasks and joins its workers before this returns; a task must
  /// never call these statics, since the destruction runs with both mutexes held.
  static void deleteQueues();

  /// Workers of the parallel queue for `hardwareThreads` threads: max(2, trunc(0.5 * hw)).
  static unsigned parallelWorkerCount(unsigned hardwareThreads);

 private:
  static std::shared_ptr<IOQueue> _serialQueue;    // guarded by serialQueueMutex
  static std::shared_ptr<IOQueue> _parallelQueue;  // guarded by parallelQueueMutex
  // Lock order: serialQueueMutex before parallelQueueMutex.
  static std::mutex serialQueueMutex;
  static std::mutex parallelQueueMutex;
};

}  // namespace halidor
