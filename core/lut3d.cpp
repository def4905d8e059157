/*
 * Fills and reads a cube of float cells by trilinear interpolation. A fill goes through
 * `_prepareFill`, which allocates on first use and fixes the box and step sizes; reads then turn
 * an input into a fractional sample position with those same steps. Reads are refused until
 * `populated` is above zero, and writing single cells with `setSample` does not raise that count.
 */
#include "core/lut3d.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// The table's preconditions guard memory: they stay on in every build and stop the process
// like a failed assertion.
void _require(bool condition, const char* expression, const char* function) {
  if (condition) return;
  fprintf(stderr, "lut3d: %s: Assertion `%s' failed.\n", function, expression);
  fflush(stderr);
  std::abort();
}

// A macro, so that the message carries the condition's own text and the name of the calling
// method.
#define LUT3D_REQUIRE(expression) _require((expression), #expression, __func__)

// Position on one axis in samples, clamped to [0, maxIndex]; a NaN (from a NaN input or an
// infinite input over an infinite step) counts as the first sample.
inline double _axisPosition(double input, double minimum, double step, int maxIndex) {
  double f = (input - minimum) / step;
  // Must come before the clamp: `std::clamp` hands a NaN back, and converting that to an int index
  // is undefined.
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, double(maxIndex));
}

}  // namespace

LUT3D::LUT3D(int sampleCount, int outputChannels) : sampleCount(sampleCount), outputChannels(outputChannels) {}

void LUT3D::init() {
  if (!cells.empty()) {
    printf("Error: LUT alread initialized!");
    throw "LUT already initialized!\n";
  }
  // Zero gives minus infinity and a negative count NaN; `fmod` then yields NaN, which equals
  // nothing, so both are refused too. One sample per axis passes.
  LUT3D_REQUIRE(fmod(log2f(sampleCount), 1.0) == 0);
  LUT3D_REQUIRE(outputChannels > 0 && outputChannels <= CV_CN_MAX);
  const int sizes[3] = {sampleCount, sampleCount, sampleCount};
  cells.create(3, sizes, CV_32FC(outputChannels));
  maxIndex = sampleCount - 1;
}

void LUT3D::_prepareFill(int channels, double minX, double maxX, double minY, double maxY, double minZ, double maxZ) {
  // Comes first because `init` sets `maxIndex`, by which the steps are divided. Existing cells are
  // reused, so a refill also shows in copies of the table.
  if (cells.empty()) init();
  // forEach reinterprets the cells as cv::Vec<float, N>: N must match the cells.
  LUT3D_REQUIRE(channels == outputChannels && cells.type() == CV_32FC(channels) && cells.dims == 3);
  minimums[0] = minX, minimums[1] = minY, minimums[2] = minZ;
  maximums[0] = maxX, maximums[1] = maxY, maximums[2] = maxZ;
  for (int axis = 0; axis < 3; ++axis) {
    ranges[axis] = maximums[axis] - minimums[axis];
    // 64 samples have 63 gaps: over [0, 1] the step is 1/63, which puts the last sample on the
    // maximum.
    steps[axis] = ranges[axis] / maxIndex;
  }
}

void LUT3D::setSample(int x, int y, int z, std::vector<double> val) {
  _require(val.size() == size_t(outputChannels), "val.size() == outputChannels", __func__);
  LUT3D_REQUIRE(!cells.empty() && cells.channels() == outputChannels);
  LUT3D_REQUIRE(x >= 0 && x <= maxIndex && y >= 0 && y <= maxIndex && z >= 0 && z <= maxIndex);
  const int index[3] = {x, y, z};
  float* cell = cells.ptr<float>(index);
  for (int c = 0; c < outputChannels; ++c) cell[c] = float(val[c]);
}

const float* LUT3D::getSample(int x, int y, int z) const {
  LUT3D_REQUIRE(populated > 0);
  const int index[3] = {std::clamp(x, 0, maxIndex), std::clamp(y, 0, maxIndex), std::clamp(z, 0, maxIndex)};
  return cells.ptr<float>(index);
}

void LUT3D::getValue(const double* input, double* output) const {
  LUT3D_REQUIRE(populated > 0);
  const double fx = _axisPosition(input[0], minimums[0], steps[0], maxIndex);
  const double fy = _axisPosition(input[1], minimums[1], steps[1], maxIndex);
  const double fz = _axisPosition(input[2], minimums[2], steps[2], maxIndex);
  // f lies in [0, maxIndex], so floor and ceil do too.
  const int x0 = int(std::floor(fx)), x1 = int(std::ceil(fx));
  const int y0 = int(std::floor(fy)), y1 = int(std::ceil(fy));
  const int z0 = int(std::floor(fz)), z1 = int(std::ceil(fz));
  // With 64 samples over [0, 1], input 0.5 gives position 31.5: cells 31 and 32, weight 0.5. At
  // position 63 both indices are 63 and the weight is 0, so nothing past the end is read.
  const double wx = fx - x0, wy = fy - y0, wz = fz - z0;

  const uchar* base = cells.data;
  // Strides in bytes, hence the offsets from a `uchar` pointer.
  const size_t sx = cells.step[0], sy = cells.step[1], sz = cells.step[2];
  auto cell = [&](int a, int b, int c) { return reinterpret_cast<const float*>(base + a * sx + b * sy + c * sz); };
  const float* c000 = cell(x0, y0, z0);
  const float* c100 = cell(x1, y0, z0);
  const float* c010 = cell(x0, y1, z0);
  const float* c110 = cell(x1, y1, z0);
  const float* c001 = cell(x0, y0, z1);
  const float* c101 = cell(x1, y0, z1);
  const float* c011 = cell(x0, y1, z1);
  const float* c111 = cell(x1, y1, z1);
  for (int c = 0; c < outputChannels; ++c) {
    const double near = (1 - wy) * ((1 - wx) * c000[c] + wx * c100[c]) + wy * ((1 - wx) * c010[c] + wx * c110[c]);
    const double far = (1 - wy) * ((1 - wx) * c001[c] + wx * c101[c]) + wy * ((1 - wx) * c011[c] + wx * c111[c]);
    output[c] = (1 - wz) * near + wz * far;
  }
}
