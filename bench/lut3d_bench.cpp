// Filling and reading 3-D lookup tables of the sizes the colour models use: 64 samples per
// axis with 3 channels (colour papers) and 44 channels (spectral estimator).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/lut3d.h"

namespace {

// A 3x3 matrix and a gamma per cell: a small colour transform.
void colourCell(const double* in, cv::Vec3f& cell) {
  static constexpr double m[3][3] = {{0.41, 0.36, 0.18}, {0.21, 0.72, 0.07}, {0.02, 0.12, 0.95}};
  for (int r = 0; r < 3; ++r) {
    cell[r] = float(std::pow(std::max(0.0, m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2]), 0.45));
  }
}

// A smooth 44-sample spectrum per cell, mixed from three bumps weighted by the input.
void spectrumCell(const double* in, cv::Vec<float, 44>& cell) {
  for (int k = 0; k < 44; ++k) {
    const double t = k / 43.0;
    cell[k] = float(in[0] * std::exp(-40 * (t - 0.2) * (t - 0.2)) + in[1] * std::exp(-40 * (t - 0.5) * (t - 0.5)) +
                    in[2] * std::exp(-40 * (t - 0.8) * (t - 0.8)));
  }
}

// Refills an allocated table, so the figure is the parallel fill alone.
void BM_PopulateColour(benchmark::State& state) {
  LUT3D lut(64, 3);
  lut.init();
  for (auto _ : state) {
    lut.populate<3>(colourCell, 0, 1, 0, 1, 0, 1);
    benchmark::DoNotOptimize(lut.cells.data);
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}
BENCHMARK(BM_PopulateColour)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PopulateSpectrum(benchmark::State& state) {
  LUT3D lut(64, 44);
  lut.init();
  for (auto _ : state) {
    lut.populate<44>(spectrumCell, 0, 1, 0, 1, 0, 1);
    benchmark::DoNotOptimize(lut.cells.data);
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}
BENCHMARK(BM_PopulateSpectrum)->Unit(benchmark::kMillisecond)->UseRealTime();

// One lookup per call at points spread over the box (channels: 3 or 44).
void BM_GetValue(benchmark::State& state) {
  const int channels = int(state.range(0));
  LUT3D lut(64, channels);
  if (channels == 3) {
    lut.populate<3>(colourCell, 0, 1, 0, 1, 0, 1);
  } else {
    lut.populate<44>(spectrumCell, 0, 1, 0, 1, 0, 1);
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-0.05, 1.05);
  std::vector<double> points(3 * 4096);
  for (double& p : points) p = u(rng);
  std::vector<double> out(channels);
  size_t i = 0;
  for (auto _ : state) {
    lut.getValue(&points[3 * i], out.data());
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetValue)->Arg(3)->Arg(44);

}  // namespace
