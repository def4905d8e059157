// What the processes cost on the CPU: the black-and-white negative's grade table (built by
// every construction, clones for the automatic search included), the variable-contrast
// print's table (built once per run, timed here by refilling it) and the digital process's
// construction. The constructors print a line each; those lines are dropped while timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "process/process.bw.h"
#include "process/process.bw_neg.h"
#include "process/process.h"

namespace {

// Sends standard output to /dev/null while it lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::cout.flush();
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_BWNegativeConstruction(benchmark::State& state) {
  QuietStdout quiet;
  for (auto _ : state) {
    halidor::BWNegativeProcess2023 process;
    benchmark::DoNotOptimize(process.logExposureToDensityCurves.data);
  }
}
BENCHMARK(BM_BWNegativeConstruction)->Unit(benchmark::kMillisecond);

void BM_BWNegativeClone(benchmark::State& state) {
  QuietStdout quiet;
  halidor::BWNegativeProcess2023 source;
  for (auto _ : state) benchmark::DoNotOptimize(source.clone());
}
BENCHMARK(BM_BWNegativeClone)->Unit(benchmark::kMillisecond);

void BM_VariableContrastPrintTable(benchmark::State& state) {
  using Print = halidor::VariableContrastBWPrintProcess;
  QuietStdout quiet;
  Print first;  // the first fill allocates the cells
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(Print::lutMutex);
    Print::populateLUT();
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}
BENCHMARK(BM_VariableContrastPrintTable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DigitalConstruction(benchmark::State& state) {
  QuietStdout quiet;
  halidor::DigitalProcess first;  // fills the process-wide tables
  for (auto _ : state) {
    halidor::DigitalProcess process;
    benchmark::DoNotOptimize(process.fields.data());
  }
}
BENCHMARK(BM_DigitalConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace
