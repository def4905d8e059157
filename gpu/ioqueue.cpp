/*
 * Runs queued I/O tasks through two lazily built, shared queues. Each accessor holds its queue's
 * mutex across both the null check and the creation, so concurrent first callers share one
 * instance.
 */
#include "gpu/ioqueue.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "gpu/messages.h"

namespace halidor {

std::shared_ptr<IOQueue> IOQueue::_serialQueue;
std::shared_ptr<IOQueue> IOQueue::_parallelQueue;
std::mutex IOQueue::serialQueueMutex;
std::mutex IOQueue::parallelQueueMutex;

namespace {

// Called from the base initializer, so a bad count throws before the base is constructed;
// unchecked, -1 would become a huge size_t.
std::size_t _checkedWorkerCount(int workerCount) {
  if (workerCount < 1) throw std::invalid_argument(gpumsg::kNoIOWorkers);
  return static_cast<std::size_t>(workerCount);
}

}  // namespace

IOQueue::IOQueue(int workerCount) : concurrent::priority_task_queue(_checkedWorkerCount(workerCount)) {}

IOQueue::~IOQueue() { wait_for_tasks_completion(); }

std::future<void> IOQueue::run(std::function<void()> task, int priority) {
  return push_with_result(std::make_pair(priority, std::move(task)));
}

void IOQueue::wait() { wait_for_tasks_completion(); }

std::shared_ptr<IOQueue> IOQueue::serialQueue() {
  std::lock_guard<std::mutex> lock(serialQueueMutex);
  if (!_serialQueue) _serialQueue = std::make_shared<IOQueue>(1);
  return _serialQueue;
}

std::shared_ptr<IOQueue> IOQueue::parallelQueue() {
  std::lock_guard<std::mutex> lock(parallelQueueMutex);
  if (!_parallelQueue) {
    _parallelQueue = std::make_shared<IOQueue>(static_cast<int>(parallelWorkerCount(std::thread::hardware_concurrency())));
  }
  return _parallelQueue;
}

void IOQueue::deleteQueues() {
  std::lock_guard<std::mutex> serialLock(serialQueueMutex);
  std::lock_guard<std::mutex> parallelLock(parallelQueueMutex);
  // A caller still holding a pointer keeps the old queue alive, so a later serialQueue() can
  // create a second one beside it.
  _serialQueue.reset();
  _parallelQueue.reset();
}

unsigned IOQueue::parallelWorkerCount(unsigned hardwareThreads) {
  // The floor covers hardware_concurrency() returning 0: 0 gives 2, 5 gives 2 (from 2.5), 12 gives
  // 6.
  return std::max(2u, static_cast<unsigned>(hardwareThreads * 0.5));
}

}  // namespace halidor
