// Deriving one colour paper's model and filling its 64^3 table from layer exposures to print
// XYZ (a 44-sample spectrum and three spline evaluations per cell, on all processors).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "profiles/colornegativepaper.h"

namespace {

// Each iteration gives the first built-in paper a new, empty table and fills it; the paper
// prints its two lines per fill.
void BM_FillPaperTable(benchmark::State& state) {
  const halidor::ColorPaper source = halidor::ColorPapers::getPapers()[0];
  for (auto _ : state) {
    state.PauseTiming();
    halidor::ColorPaper paper = source;
    paper.lut = LUT3D(64, 3);
    state.ResumeTiming();
    paper.populateLUT();
    benchmark::DoNotOptimize(paper.lut.cells.data);
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}
BENCHMARK(BM_FillPaperTable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
