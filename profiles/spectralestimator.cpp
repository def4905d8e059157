#include "profiles/spectralestimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "profiles/spectral.h"

namespace halidor {
namespace {

// Log2 of a sensor response; -32 (far below any real response) stands for a response that
// is not above 0. A non-finite response (from overflowing or NaN profile data) gets the same
// value, so every tree coordinate and query is finite and the tree stays well formed.
inline double _logResponse(double v) { return (v > 0 && std::isfinite(v)) ? std::log2(v) : -32.0; }

// Samples per axis and floats per cell of the spectrum table.
constexpr int kLUTSamples = 64;
constexpr int kSpectrumChannels = static_cast<int>(Curve::sampleCount);
static_assert(kSpectrumChannels == 44, "the table stores one float per spectral sample");

constexpr size_t kLeafSize = 20;
constexpr double kFlareShare = 0.0075;
constexpr double kMaximumDyeAmount = 5.0;

// What the estimator and its cache print on stdout. The line between the first two, "Creating
// KD tree with %zu points...", stays a literal at its printf so that the compiler checks it.
const char* const kGeneratingText = "Generating spectral samples...\n";
const char* const kDoneText = " done.\n";
const char* const kNewProfileText = "Calculating new profile...\n";

// The one nearest point, as nanoflann's KNNResultSet of capacity 1 finds it (the first found
// among equally near points), except that once a point is found, subtrees that can only hold
// points at the same distance are not entered. Coinciding samples are common for bad profiles
// (a light or sensor curve of zeros from a stored file puts every sample at -32, -32, -32), and
// the plain result set would then visit all 571,787 of them on every query.
class NearestPoint {
 public:
  using DistanceType = double;
  unsigned index = 0;
  double distance = std::numeric_limits<double>::max();
  bool found = false;

  size_t size() const { return found ? 1 : 0; }
  bool full() const { return found; }
  // Within a leaf the tree offers every point nearer than worstDist() was on entering it, so
  // the nearer of two offers is kept here. An exact match ends the search.
  bool addPoint(double dist, unsigned i) {
    if (dist < distance) index = i, distance = dist, found = true;
    return distance > 0;
  }
  // Subtrees whose nearest possible point is not nearer than the best so far are skipped.
  double worstDist() const { return found ? std::nextafter(distance, -1.0) : distance; }
};

profiles::Sensor _requireThreeCurves(profiles::Sensor sensor) {
  if (sensor.spectralSensitivities.size() < 3) {
    throw std::invalid_argument("TriColorSpectralEstimator needs a sensor with three spectral sensitivities, got " +
                                std::to_string(sensor.spectralSensitivities.size()));
  }
  return sensor;
}

}  // namespace

TriColorSpectralEstimator::TriColorSpectralEstimator(profiles::Illuminant illuminant, profiles::Sensor sensor,
                                                     profiles::TriColorDyeMedium dyeMedium)
    : illuminant(std::move(illuminant)),
      sensor(_requireThreeCurves(std::move(sensor))),
      dyeMedium(std::move(dyeMedium)),
      lut(kLUTSamples, kSpectrumChannels),
      // Built at once over the still empty cloud, which is a no-op.
      kdTree(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)) {
  lut.init();
}

std::vector<double> TriColorSpectralEstimator::dyeAmountGrid() {
  std::vector<double> amounts;
  for (double a = 0.0; a <= kMaximumDyeAmount; a = std::fma(std::pow(1.8, a), 0.02, a)) amounts.push_back(a);
  return amounts;
}

void TriColorSpectralEstimator::_responses(const Curve& spectrum, double out[3]) const {
  for (int c = 0; c < 3; ++c) out[c] = (sensor.spectralSensitivities[c] * spectrum).sum();
}

Curve TriColorSpectralEstimator::_sampleSpectrum(const std::array<double, 3>& amounts) const {
  const auto& dyes = dyeMedium.channelMidDensities;
  const Curve density = dyes[0] * amounts[0] + dyes[1] * amounts[1] + dyes[2] * amounts[2];
  return illuminant.spectralDistribution * reflectanceCurve(density) + flare;
}

void TriColorSpectralEstimator::calculate() {
  kdTree.freeIndex(kdTree);
  points.pts.clear();
  dyeAmounts.clear();

  const Curve& light = illuminant.spectralDistribution;
  const Curve& B = dyeMedium.baseDensity;
  const Curve& C = dyeMedium.channelMidDensities[0];
  const Curve& M = dyeMedium.channelMidDensities[1];
  const Curve& Y = dyeMedium.channelMidDensities[2];

  const Curve references[3] = {light * reflectanceCurve(B + C * 5.0 + M * 5.0 + Y * 5.0),
                               light * reflectanceCurve(B + C + M + Y), light};
  for (int r = 0; r < 3; ++r) {
    _responses(references[r], referenceResponses[r]);
    for (int c = 0; c < 3; ++c) referenceLogResponses[r][c] = _logResponse(referenceResponses[r][c]);
  }

  // Band k holds the light that only dye k absorbs: the other two dyes' joint transmittance.
  const Curve T1 = reflectanceCurve(M + Y), T2 = reflectanceCurve(C + Y), T3 = reflectanceCurve(C + M);
  const Curve total = T1 + T2 + T3;
  channelBands = {T1 / total, T2 / total, T3 / total};

  flare = light * kFlareShare;

  fputs(kGeneratingText, stdout);
  const std::vector<double> grid = dyeAmountGrid();
  const size_t n = grid.size();
  points.pts.resize(n * n * n);
  dyeAmounts.resize(n * n * n);
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      for (size_t m = 0; m < n; ++m) {
        for (size_t y = 0; y < n; ++y) {
          const size_t h = (size_t(i) * n + m) * n + y;
          dyeAmounts[h] = {grid[i], grid[m], grid[y]};
          double rgb[3];
          _responses(_sampleSpectrum(dyeAmounts[h]), rgb);
          points.pts[h] = {_logResponse(rgb[0]), _logResponse(rgb[1]), _logResponse(rgb[2])};
        }
      }
    }
  });

  printf("Creating KD tree with %zu points...\n", points.pts.size());
  fflush(stdout);
  kdTree.buildIndex();
  fputs(kDoneText, stdout);
}

Curve TriColorSpectralEstimator::rgbToSpectrum(const double* rgb) const {
  const double query[3] = {_logResponse(rgb[0]), _logResponse(rgb[1]), _logResponse(rgb[2])};
  NearestPoint nearest;
  kdTree.findNeighbors(nearest, query, nanoflann::SearchParams(32, 0, true));  // exact search
  // An empty tree (calculate() not run) finds nothing: no spectrum can be estimated.
  if (!nearest.found) return Curve(0.0);

  const Curve S = _sampleSpectrum(dyeAmounts[nearest.index]);
  const Curve bands[3] = {channelBands[0] * S, channelBands[1] * S, channelBands[2] * S};
  double R[3][3];  // R[c][k]: response of channel c to band k
  for (int k = 0; k < 3; ++k) {
    double response[3];
    _responses(bands[k], response);
    for (int c = 0; c < 3; ++c) R[c][k] = response[c];
  }

  // w = R^-1 rgb by cofactors; a singular R gives non-finite weights, cleared below.
  const double c00 = R[1][1] * R[2][2] - R[1][2] * R[2][1];
  const double c01 = R[1][2] * R[2][0] - R[1][0] * R[2][2];
  const double c02 = R[1][0] * R[2][1] - R[1][1] * R[2][0];
  const double det = R[0][0] * c00 + R[0][1] * c01 + R[0][2] * c02;
  const double inverse[3][3] = {
      {c00 / det, (R[0][2] * R[2][1] - R[0][1] * R[2][2]) / det, (R[0][1] * R[1][2] - R[0][2] * R[1][1]) / det},
      {c01 / det, (R[0][0] * R[2][2] - R[0][2] * R[2][0]) / det, (R[0][2] * R[1][0] - R[0][0] * R[1][2]) / det},
      {c02 / det, (R[0][1] * R[2][0] - R[0][0] * R[2][1]) / det, (R[0][0] * R[1][1] - R[0][1] * R[1][0]) / det}};
  double w[3];
  for (int k = 0; k < 3; ++k) w[k] = inverse[k][0] * rgb[0] + inverse[k][1] * rgb[1] + inverse[k][2] * rgb[2];

  Curve result = (bands[0] * w[0] + bands[1] * w[1] + bands[2] * w[2] - flare) / illuminant.spectralDistribution;
  for (double& v : result) {
    if (!(v > 0) || !std::isfinite(v)) v = 0.0;
  }
  return result;
}

void TriColorSpectralEstimator::populateLUT() {
  if (busy || lut.populated > 0) return;
  busy = true;
  try {
    calculate();
    lut.populate<kSpectrumChannels>(
        [this](const double* x, cv::Vec<float, kSpectrumChannels>& cell) {
          const double rgb[3] = {std::exp2(x[0]), std::exp2(x[1]), std::exp2(x[2])};
          const Curve spectrum = rgbToSpectrum(rgb);
          for (int k = 0; k < kSpectrumChannels; ++k) cell[k] = static_cast<float>(spectrum[k]);
        },
        referenceLogResponses[0][0], referenceLogResponses[2][0], referenceLogResponses[0][1],
        referenceLogResponses[2][1], referenceLogResponses[0][2], referenceLogResponses[2][2]);
  } catch (...) {
    busy = false;
    throw;
  }
  busy = false;
}

std::array<double, 3> TriColorSpectralEstimator::minimumLogResponses() const {
  return {referenceLogResponses[0][0], referenceLogResponses[0][1], referenceLogResponses[0][2]};
}

std::array<double, 3> TriColorSpectralEstimator::maximumLogResponses() const {
  return {referenceLogResponses[2][0], referenceLogResponses[2][1], referenceLogResponses[2][2]};
}

// ---- Cache -----------------------------------------------------------------------------------

TriColorSpectralEstimatorCache::TriColorSpectralEstimatorCache(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)) {}

std::shared_ptr<TriColorSpectralEstimator> TriColorSpectralEstimatorCache::get(profiles::Illuminant illuminant,
                                                                             profiles::Sensor sensor,
                                                                             profiles::TriColorDyeMedium dyeMedium) {
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = loadFromStorage(illuminant, sensor, dyeMedium)) return found;
  fputs(kNewProfileText, stdout);
  fflush(stdout);
  auto estimator = std::make_shared<TriColorSpectralEstimator>(std::move(illuminant), std::move(sensor),
                                                               std::move(dyeMedium));
  estimator->populateLUT();
  saveToStorage(estimator);
  return estimator;
}

std::shared_ptr<TriColorSpectralEstimator> TriColorSpectralEstimatorCache::loadFromStorage(
    const profiles::Illuminant& illuminant, const profiles::Sensor& sensor,
    const profiles::TriColorDyeMedium& dyeMedium) {
  const nlohmann::json illuminantJSON = illuminant.toJSON();
  const nlohmann::json sensorJSON = sensor.toJSON();
  const nlohmann::json dyeMediumJSON = dyeMedium.toJSON();
  for (auto it = estimators.begin(); it != estimators.end(); ++it) {
    const TriColorSpectralEstimator& e = **it;
    if (e.illuminant.toJSON() == illuminantJSON && e.sensor.toJSON() == sensorJSON &&
        e.dyeMedium.toJSON() == dyeMediumJSON) {
      std::rotate(it, it + 1, estimators.end());  // now the most recently used
      return estimators.back();
    }
  }
  return nullptr;
}

void TriColorSpectralEstimatorCache::saveToStorage(std::shared_ptr<TriColorSpectralEstimator>& estimator) {
  estimators.push_back(estimator);
  if (estimators.size() > capacity_) {
    estimators.erase(estimators.begin(), estimators.end() - static_cast<std::ptrdiff_t>(capacity_));
  }
}

size_t TriColorSpectralEstimatorCache::size() {
  std::lock_guard<std::mutex> lock(mutex);
  return estimators.size();
}

TriColorSpectralEstimatorCache spectralEstimatorCache;

// ---- Luminance and chroma --------------------------------------------------------------------

void rgbToLuminanceChroma(const double* rgb, double* out) {
  const double L = (rgb[0] + rgb[1] + rgb[2]) / 3.0;
  out[0] = L;
  out[1] = (rgb[0] + 1.0 - L) * 0.5;
  out[2] = (rgb[2] + 1.0 - L) * 0.5;
}

void luminanceChromaToRGB(const double* in, double* out) {
  const double L = in[0];
  const double r = L + (2.0 * in[1] - 1.0);
  const double b = L + (2.0 * in[2] - 1.0);
  out[0] = r;
  out[1] = 3.0 * L - r - b;
  out[2] = b;
}

}  // namespace halidor
