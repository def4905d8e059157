// A dense three-dimensional lookup table: a cube of cells over a box of three input
// coordinates, each cell holding `outputChannels` floats. Copies share the cells, as
// cv::Mat does.
//
// Preconditions that guard memory (a power-of-two `sampleCount`, cell width, indices, reading
// only after a fill) stop the process in every build type, like a failed assertion.
//
// Threads: `populate` runs the cell function on all of OpenCV's workers at once and writes
// each cell from exactly one of them; the caller holds whatever lock guards the table. After
// a fill any number of threads may call `getValue` and `getSample`, but a table must not be
// refilled while copies of it are being read.
//
// Kept on purpose though nothing in the engine calls them yet: `setSample` and `getSample`. They
// are part of the library's interface, which callers to come rely on.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

/// A 3-D table filled by evaluating a function at every cell and read by trilinear interpolation.
class LUT3D {
 public:
  /// Samples per axis, a power of two; set it before the first fill.
  int sampleCount = 64;
  /// sampleCount^3 cells of CV_32FC(outputChannels), index 0 (slowest) for x; one block, uploaded as a 3-D texture.
  cv::Mat cells;
  /// Number of completed fills.
  int populated = 0;
  /// Input value of the first sample on each axis (x, y, z).
  double minimums[3] = {0, 0, 0};
  /// Input value of the last sample on each axis.
  double maximums[3] = {1, 1, 1};
  /// Floats per cell (3 for colours, 44 for spectra).
  int outputChannels = 3;
  /// sampleCount - 1, set by `init`.
  int maxIndex = 0;
  /// maximums - minimums per axis.
  double ranges[3] = {1, 1, 1};
  /// Input distance between neighbouring samples per axis, set by `populate`.
  double steps[3] = {0, 0, 0};

  /// 64 samples per axis, 3 channels, no cells yet.
  LUT3D() = default;
  /// `sampleCount` samples per axis, `outputChannels` floats per cell, no cells yet.
  LUT3D(int sampleCount, int outputChannels);

  /// Allocates the cells (contents undefined); a second call prints and throws (see below).
  // With cells already there: prints "Error: LUT alread initialized!" (no line end) and throws
  // the C string "LUT already initialized!\n", leaving the cells as they are.
  void init();

  /// Fills every cell in parallel with fn(cell's input point, cell) over [minX, maxX] x [minY, maxY] x [minZ, maxZ].
  // fn runs on several threads at once. N must equal `outputChannels`. Allocates the cells
  // when there are none and adds 1 to `populated`.
  template <int N>
  void populate(std::function<void(const double*, cv::Vec<float, N>&)> fn, double minX, double maxX, double minY,
                double maxY, double minZ, double maxZ);

  /// Writes one cell from `outputChannels` numbers; the indices lie in [0, maxIndex].
  void setSample(int x, int y, int z, std::vector<double> val);

  /// The cell's first float, each index clamped to [0, maxIndex]. Only after a fill.
  const float* getSample(int x, int y, int z) const;

  /// Trilinear interpolation of all channels at the point `input` (3 doubles) into `output`. Only after a fill.
  // Outside the box (infinities included) the nearest face; a NaN coordinate reads as the
  // first sample of its axis.
  void getValue(const double* input, double* output) const;

 private:
  void _prepareFill(int channels, double minX, double maxX, double minY, double maxY, double minZ, double maxZ);
};

template <int N>
void LUT3D::populate(std::function<void(const double*, cv::Vec<float, N>&)> fn, double minX, double maxX, double minY,
                     double maxY, double minZ, double maxZ) {
  _prepareFill(N, minX, maxX, minY, maxY, minZ, maxZ);
  const int n = maxIndex + 1;
  // OpenCV's pool (the one cv::Mat::forEach uses) takes the (x, y) lines of cells along z;
  // every cell is written by exactly one worker.
  cv::parallel_for_(cv::Range(0, n * n), [&](const cv::Range& lines) {
    for (int line = lines.start; line < lines.end; ++line) {
      const int index[3] = {line / n, line % n, 0};
      cv::Vec<float, N>* row = cells.ptr<cv::Vec<float, N>>(index);
      double input[3] = {std::fma(double(index[0]), steps[0], minimums[0]),
                         std::fma(double(index[1]), steps[1], minimums[1]), 0.0};
      for (int k = 0; k < n; ++k) {
        input[2] = std::fma(double(k), steps[2], minimums[2]);
        fn(input, row[k]);
      }
    }
  });
  ++populated;
}
