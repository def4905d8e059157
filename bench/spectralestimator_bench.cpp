// Building one spectral estimator as the print process does on a cache miss: sampling the dye
// cube (571,787 spectra), the k-d tree, and the 64^3 table of 44-sample spectra; and the cost of
// one estimate (a table cell).
#include <benchmark/benchmark.h>

#include "profiles/spectral.h"
#include "profiles/spectralestimator.h"

namespace {

using halidor::TriColorSpectralEstimator;

halidor::profiles::Illuminant d50() { return {"bench-d50", "D50", "D50", "", halidor::d50Curve()}; }
halidor::profiles::Sensor xyzSensor() {
  const auto cmf = halidor::cieColorMatchCurves();
  return {"bench-xyz", "XYZ", "XYZ", "", {cmf[0], cmf[1], cmf[2]}};
}

// Bytes held by the estimator's samples, dye amounts, tree index and table.
double estimatorMegabytes(TriColorSpectralEstimator& e) {
  const double points = e.points.pts.capacity() * sizeof(halidor::PointCloud::Point);
  const double amounts = e.dyeAmounts.capacity() * sizeof(e.dyeAmounts[0]);
  const double index = e.kdTree.usedMemory();  // node pool and index array
  const double table = double(e.lut.cells.total()) * e.lut.cells.elemSize();
  return (points + amounts + index + table) / (1024.0 * 1024.0);
}

void BM_BuildEstimator(benchmark::State& state) {
  double megabytes = 0;
  for (auto _ : state) {
    auto e = std::make_shared<TriColorSpectralEstimator>(d50(), xyzSensor(), halidor::profiles::TriColorDyeMedium());
    e->populateLUT();
    megabytes = estimatorMegabytes(*e);
    benchmark::DoNotOptimize(e->lut.cells.data);
  }
  state.counters["MB"] = megabytes;
}
BENCHMARK(BM_BuildEstimator)->Unit(benchmark::kMillisecond)->Iterations(3);

// One lookup through the tree and the band solve, as one table cell costs.
void BM_RgbToSpectrum(benchmark::State& state) {
  static const auto e = [] {
    auto p = std::make_shared<TriColorSpectralEstimator>(d50(), xyzSensor(), halidor::profiles::TriColorDyeMedium());
    p->calculate();
    return p;
  }();
  const double rgb[3] = {0.05, 0.08, 0.03};
  for (auto _ : state) benchmark::DoNotOptimize(e->rgbToSpectrum(rgb));
}
BENCHMARK(BM_RgbToSpectrum);

// The same lookup when every sample coincides, as for a light or sensor of zeros read from a
// file (all responses at log2 = -32): the search must not visit every coinciding sample.
void BM_RgbToSpectrumCoincidingSamples(benchmark::State& state) {
  static const auto e = [] {
    auto p = std::make_shared<TriColorSpectralEstimator>(d50(), xyzSensor(), halidor::profiles::TriColorDyeMedium());
    p->points.pts.assign(571787, {-32.0, -32.0, -32.0});
    p->dyeAmounts.assign(571787, {0.0, 0.0, 0.0});
    p->kdTree.buildIndex();
    return p;
  }();
  const double rgb[3] = {0.0, 0.0, 0.0};
  for (auto _ : state) benchmark::DoNotOptimize(e->rgbToSpectrum(rgb));
}
BENCHMARK(BM_RgbToSpectrumCoincidingSamples);

}  // namespace
