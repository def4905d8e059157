// Overhead of the priority task queues per task: the tasks themselves do nothing.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "gpu/ioqueue.h"
#include "gpu/taskqueue.h"

// One push_with_result and get() at a time: the latency of handing a task to an idle worker
// and getting its result back (two thread wake-ups per task).
static void BM_RoundTrip(benchmark::State& state) {
  concurrent::priority_task_queue queue(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.push_with_result(std::make_pair(0, [] { return 1; })).get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

// A batch of plain pushes followed by wait_for_tasks_completion(): the throughput cost per
// task when the queue is kept busy, for 1 worker and for several.
static void BM_BatchPush(benchmark::State& state) {
  concurrent::priority_task_queue queue(static_cast<std::size_t>(state.range(0)));
  const int batch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) queue.push({i % 3, [] {}});
    queue.wait_for_tasks_completion();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BatchPush)->Arg(1)->Arg(2)->Arg(7)->UseRealTime();

// The I/O queue's run() with the future kept and waited on at the end, as a batch.
static void BM_IOQueueRunBatch(benchmark::State& state) {
  halidor::IOQueue queue(static_cast<int>(state.range(0)));
  const int batch = 1000;
  std::vector<std::future<void>> futures;
  futures.reserve(batch);
  for (auto _ : state) {
    futures.clear();
    for (int i = 0; i < batch; ++i) futures.push_back(queue.run([] {}, 0));
    for (auto& f : futures) f.get();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IOQueueRunBatch)->Arg(1)->Arg(7)->UseRealTime();
