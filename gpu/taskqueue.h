// Priority task queues: a fixed pool of worker threads that runs std::function<void()> tasks,
// highest priority first and, among equal priorities, in the order they were pushed.
//
// The building blocks, bases first:
//   task_queue<T>                       abstract interface (push, clear, wait_until_is_empty, size, empty)
//   task_queue_base<Queue, Semaphore>   the waiting tasks, their mutex, condition variables, idle permits
//   n_threaded_task_queue<...>          the worker threads, push, wait_for_tasks_completion, shutdown
//   priority_task_queue_extension<Base> push_with_result, which hands back a std::future
// `priority_task_queue` is the one instantiation the engine uses (int priorities).
//
// Threads: any number of threads may push and wait on futures. A task must not push onto its
// own queue while another thread is inside wait_for_tasks_completion() (the waiter holds the
// queue's lock until every worker is idle), must not wait on a future of its own one-worker
// queue, and must not drop the last reference to its own queue (it would join itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "gpu/messages.h"

namespace concurrent {

/// Abstract queue of tasks of type T (a priority and a callable).
template <typename T>
class task_queue {
 public:
  using value_type = T;

  /// Queues a task; never blocks except for the queue's lock.
  virtual void push(T&& task) = 0;
  /// Destroys every waiting task; running tasks are not affected.
  virtual void clear() = 0;
  /// Returns once every waiting task has been taken by a worker (they may still be running).
  virtual void wait_until_is_empty() = 0;
  /// Number of waiting tasks; running tasks are not counted.
  virtual std::size_t size() const = 0;
  /// Whether no task is waiting.
  virtual bool empty() const = 0;
  virtual ~task_queue() = default;
};

/// Unlocked priority queue over a multimap ordered greatest priority first; equal priorities
/// keep their insertion order because multimap insertion places an element after its equals.
template <typename Priority, typename Task,
          typename Container = std::multimap<Priority, Task, std::greater<Priority>>>
class unsafe_priority_queue {
 public:
  using priority_type = Priority;
  using task_type = Task;
  using value_type = typename Container::value_type;  // std::pair<const Priority, Task>

  /// Inserts the (priority, task) pair behind every task of equal priority.
  void push(value_type&& item) { container.insert(std::move(item)); }
  /// Removes and returns the task of greatest priority, the earliest pushed among equals.
  /// Precondition: not empty().
  Task pop() {
    auto first = container.begin();
    Task task = std::move(first->second);
    container.erase(first);
    return task;
  }
  /// Number of queued tasks.
  std::size_t size() const { return container.size(); }
  /// Whether no task is queued.
  bool empty() const { return container.empty(); }
  /// Exchanges the contents with another queue.
  void swap(unsafe_priority_queue& other) noexcept { container.swap(other.container); }

 private:
  Container container;
};

/// Counting semaphore; the task queues use it for the permits of idle workers.
class semaphore {
 public:
  /// Starts with `count` permits.
  explicit semaphore(int count = 0) : count(count) {}
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  /// Waits until `permits` permits are available and takes them.
  void acquire(int permits = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    available.wait(lock, [&] { return count >= permits; });
    count -= permits;
  }
  /// Gives `permits` permits back: one permit wakes one waiter, several wake all of them.
  /// (In the task queues at most one thread ever waits: wait_for_tasks_completion, which
  /// is serialised by the queue's lock.)
  void release(int permits = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      count += permits;
    }
    if (permits == 1) {
      available.notify_one();
    } else {
      available.notify_all();
    }
  }

 private:
  int count;
  std::mutex mutex;
  std::condition_variable available;
};

/// An idle worker blocks on the condition with no time-out: no polling, no sleeping.
struct infinite_waiting_strategy {
  template <typename Lock>
  static void wait(std::condition_variable& condition, Lock& lock) {
    condition.wait(lock);
  }
};

/// The waiting tasks and the synchronisation shared by the workers of one queue.
template <typename Queue, typename Semaphore>
class task_queue_base : public task_queue<typename Queue::value_type> {
 public:
  using queue_type = Queue;
  using value_type = typename Queue::value_type;
  using priority_type = typename Queue::priority_type;
  using task_type = typename Queue::task_type;

  void clear() override {
    Queue dropped;
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      dropped.swap(tasks);
    }
    // Waiters for an empty queue would otherwise wait for a task that never comes.
    tasks_drained.notify_all();
    // `dropped` is destroyed here, outside the lock: the tasks' captures may do anything.
  }

  void wait_until_is_empty() override {
    std::unique_lock<std::mutex> lock(tasks_mutex);
    tasks_drained.wait(lock, [&] { return tasks.empty(); });
  }

  std::size_t size() const override {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    return tasks.size();
  }

  bool empty() const override {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    return tasks.empty();
  }

 protected:
  explicit task_queue_base(Queue queue) : tasks(std::move(queue)) {}

  Queue tasks;                               ///< waiting tasks; guarded by tasks_mutex
  mutable std::mutex tasks_mutex;            ///< guards tasks and every worker's stop_requested
  std::condition_variable tasks_available;   ///< a task was pushed, or the workers must stop
  std::condition_variable tasks_drained;     ///< the last waiting task was taken
  Semaphore idle_workers{0};                 ///< one permit per worker not running a task
};

/// One worker thread of a queue, with references to the queue's shared state.
template <typename Queue, typename WaitingStrategy, typename Thread, typename Semaphore>
class worker {
 public:
  /// Created stopped and without a thread; gives the queue one idle permit.
  worker(Queue& tasks, std::mutex& tasks_mutex, std::condition_variable& tasks_available,
         std::condition_variable& tasks_drained, Semaphore& idle_workers)
      : tasks(tasks),
        tasks_mutex(tasks_mutex),
        tasks_available(tasks_available),
        tasks_drained(tasks_drained),
        idle_workers(idle_workers) {
    idle_workers.release(1);
  }
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  /// Joins the thread (after its current task), then takes back the idle permit.
  /// The queue sets stop_requested and wakes the workers before destroying them.
  ~worker() {
    if (thread.joinable()) thread.join();
    idle_workers.acquire(1);
  }

  /// Launches the thread on consume_and_execute(); throws what the thread type throws.
  void start() { thread = Thread(&worker::consume_and_execute, this); }

  /// Guarded by the queue's tasks_mutex.
  bool stop_requested = true;

 private:
  void consume_and_execute() {
    for (;;) {
      typename Queue::task_type task;
      bool drained = false;
      {
        std::unique_lock<std::mutex> lock(tasks_mutex);
        while (tasks.empty()) {
          if (stop_requested) return;
          WaitingStrategy::wait(tasks_available, lock);
        }
        if (stop_requested) return;
        task = tasks.pop();
        idle_workers.acquire(1);  // never blocks: this worker's own permit is free
        drained = tasks.empty();
      }
      if (drained) tasks_drained.notify_all();
      run_guarded(task);
      // The task's captures are released before the permit goes back, so that
      // wait_for_tasks_completion() also covers them (a render task's GL objects die on the
      // render thread before the context is torn down).
      task = typename Queue::task_type();
      idle_workers.release(1);
    }
  }

  // No exception may leave the thread (it would end the process). Tasks pushed through
  // push_with_result report through their future and never throw here; a throwing task
  // pushed with plain push (or an empty one) is reported on stdout and the worker goes on.
  static void run_guarded(typename Queue::task_type& task) noexcept {
    try {
      task();
    } catch (const std::exception& e) {
      std::printf(halidor::gpumsg::kTaskThrew, e.what());
      std::fflush(stdout);
    } catch (...) {
      std::puts(halidor::gpumsg::kTaskThrewUnknown);
      std::fflush(stdout);
    }
  }

  Queue& tasks;
  std::mutex& tasks_mutex;
  std::condition_variable& tasks_available;
  std::condition_variable& tasks_drained;
  Semaphore& idle_workers;
  Thread thread;
};

/// The workers of a queue. Each worker is held by address (its thread points at it), and the
/// pool destroys them explicitly from the last to the first.
template <typename Worker>
class workers_pool {
 public:
  workers_pool() = default;
  workers_pool(const workers_pool&) = delete;
  workers_pool& operator=(const workers_pool&) = delete;
  ~workers_pool() { destroy_all(); }

  void reserve(std::size_t n) { workers.reserve(n); }
  template <typename... Args>
  Worker& emplace(Args&&... args) {
    workers.push_back(std::make_unique<Worker>(std::forward<Args>(args)...));
    return *workers.back();
  }
  std::size_t size() const { return workers.size(); }
  Worker& operator[](std::size_t i) { return *workers[i]; }
  auto begin() { return workers.begin(); }
  auto end() { return workers.end(); }

  /// Destroys (joins) the workers from the last to the first.
  void destroy_all() {
    while (!workers.empty()) workers.pop_back();
  }

 private:
  std::vector<std::unique_ptr<Worker>> workers;
};

/// A queue served by a fixed number of worker threads, created running.
template <typename Queue, typename Thread, typename Semaphore>
class n_threaded_task_queue : public task_queue_base<Queue, Semaphore> {
  using base = task_queue_base<Queue, Semaphore>;
  using worker_type = worker<Queue, infinite_waiting_strategy, Thread, Semaphore>;

 public:
  using typename base::value_type;

  /// Starts `worker_count` (at least 1) threads that wait for tasks. If a thread fails to
  /// start, the ones already started are stopped and joined, and the exception is rethrown.
  explicit n_threaded_task_queue(std::size_t worker_count, Queue queue = Queue())
      : base(std::move(queue)) {
    if (worker_count == 0) throw std::invalid_argument(halidor::gpumsg::kNoWorkers);
    workers.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers.emplace(this->tasks, this->tasks_mutex, this->tasks_available, this->tasks_drained,
                      this->idle_workers);
    }
    try {
      for (auto& w : workers) {
        {
          std::lock_guard<std::mutex> lock(this->tasks_mutex);
          w->stop_requested = false;
        }
        w->start();
      }
    } catch (...) {
      stop_workers();
      throw;
    }
  }

  n_threaded_task_queue(const n_threaded_task_queue&) = delete;
  n_threaded_task_queue& operator=(const n_threaded_task_queue&) = delete;

  /// Lets the workers take every waiting task, then stops and joins them (each finishes its
  /// current task first). Tasks pushed by other threads during destruction are dropped
  /// unrun; their futures report std::future_errc::broken_promise.
  ~n_threaded_task_queue() override {
    {
      std::unique_lock<std::mutex> lock(this->tasks_mutex);
      this->tasks_drained.wait(lock, [&] { return this->tasks.empty(); });
    }
    stop_workers();
  }

  /// Queues a task (priority, callable) and wakes one idle worker.
  void push(value_type&& task) override {
    {
      std::lock_guard<std::mutex> lock(this->tasks_mutex);
      this->tasks.push(std::move(task));
    }
    this->tasks_available.notify_one();
  }

  /// Returns when no task waits and no worker runs one: every task pushed before the call has
  /// finished. A push from another thread blocks while this wait is in progress. Must not be
  /// called from one of this queue's own tasks (it would wait for itself).
  void wait_for_tasks_completion() {
    std::unique_lock<std::mutex> lock(this->tasks_mutex);
    this->tasks_drained.wait(lock, [&] { return this->tasks.empty(); });
    // A busy worker holds one permit, so taking all of them waits for every running task.
    // The lock stays held, so no worker can take a new task in between.
    const int all = static_cast<int>(workers.size());
    this->idle_workers.acquire(all);
    this->idle_workers.release(all);
  }

  /// Number of worker threads, fixed at construction.
  std::size_t worker_count() const { return workers.size(); }

 private:
  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(this->tasks_mutex);
      for (auto& w : workers) w->stop_requested = true;
    }
    this->tasks_available.notify_all();
    workers.destroy_all();
  }

  workers_pool<worker_type> workers;
};

/// Adds push_with_result, which returns a std::future of the callable's result.
template <typename Base>
class priority_task_queue_extension : public Base {
 public:
  using Base::Base;

  /// Queues `task.second` at priority `task.first`. The future delivers the callable's result
  /// or rethrows, from get(), the exception it threw (an empty std::function gives
  /// std::bad_function_call). Dropping the future neither waits nor unqueues the task.
  template <typename Priority, typename Callable, typename R = std::invoke_result_t<Callable&>>
  std::future<R> push_with_result(std::pair<Priority, Callable> task) {
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task.second));
    std::future<R> result = packaged->get_future();
    this->push(typename Base::value_type(static_cast<typename Base::priority_type>(task.first),
                                         [packaged] { (*packaged)(); }));
    return result;
  }
};

/// The engine's queue: int priorities, std::function<void()> tasks, std::thread workers.
using priority_task_queue = priority_task_queue_extension<n_threaded_task_queue<
    unsafe_priority_queue<int, std::function<void()>,
                          std::multimap<int, std::function<void()>, std::greater<int>>>,
    std::thread, semaphore>>;

}  // namespace concurrent
