#include "profiles/spectralestimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "core/color.h"
#include "profiles/spectral.h"

namespace halidor {
namespace {

// Log2 response standing for a response that is not a positive finite number: far below any
// real one (2^-32 in the normalised units of the profiles), so such a response matches the
// darkest samples.
constexpr double kNoResponseLog2 = -32.0;

// Log2 of a sensor response. A non-finite response (from overflowing or NaN profile data) gets
// kNoResponseLog2 too, so every tree coordinate and query is finite and the tree well formed.
inline double _logResponse(double v) { return (v > 0 && std::isfinite(v)) ? std::log2(v) : kNoResponseLog2; }

// Samples per axis and floats per cell of the spectrum table.
constexpr int kLUTSamples = 64;
constexpr int kSpectrumChannels = static_cast<int>(Curve::sampleCount);
static_assert(kSpectrumChannels == 44, "the table stores one float per spectral sample");

// Stray light added to every sample, as a share of the illuminant (0.75 %).
constexpr double kFlareShare = 0.0075;
// Dye amounts (multiples of each dye's unit density) of the sampled cube: from 0 up to 5, in
// steps that start at 0.02 and grow by a factor of 1.8 per unit of amount, so that the thin
// dye layers, where responses change fastest, are sampled most closely.
constexpr double kMaximumDyeAmount = 5.0;
constexpr double kFirstDyeStep = 0.02;
constexpr double kDyeStepGrowth = 1.8;
// Dye amounts of the darkest and the middle reference spectrum (each dye, over the base).
constexpr double kDarkestReferenceAmount = 5.0;
constexpr double kMiddleReferenceAmount = 1.0;

// What the estimator prints on stdout. The line between the two, "Creating KD tree with %zu
// points...", stays a literal at its printf so that the compiler checks it.
const char* const kGeneratingText = "Generating spectral samples...\n";
const char* const kDoneText = " done.\n";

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
      kdTree(points) {
  lut.init();
}

std::vector<double> TriColorSpectralEstimator::dyeAmountGrid() {
  std::vector<double> amounts;
  for (double a = 0.0; a <= kMaximumDyeAmount; a = std::fma(std::pow(kDyeStepGrowth, a), kFirstDyeStep, a)) {
    amounts.push_back(a);
  }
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
  kdTree.freeIndex();
  points.pts.clear();
  dyeAmounts.clear();

  const Curve& light = illuminant.spectralDistribution;
  const Curve& B = dyeMedium.baseDensity;
  const Curve& C = dyeMedium.channelMidDensities[0];
  const Curve& M = dyeMedium.channelMidDensities[1];
  const Curve& Y = dyeMedium.channelMidDensities[2];

  constexpr double dark = kDarkestReferenceAmount, middle = kMiddleReferenceAmount;
  const Curve references[3] = {light * reflectanceCurve(B + C * dark + M * dark + Y * dark),
                               light * reflectanceCurve(B + C * middle + M * middle + Y * middle), light};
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
  unsigned nearest = 0;
  // An empty tree (calculate() not run) finds nothing: no spectrum can be estimated.
  if (!kdTree.findNearest(query, nearest)) return Curve(0.0);

  const Curve S = _sampleSpectrum(dyeAmounts[nearest]);
  const Curve bands[3] = {channelBands[0] * S, channelBands[1] * S, channelBands[2] * S};
  double R[3][3];  // R[c][k]: response of channel c to band k
  for (int k = 0; k < 3; ++k) {
    double response[3];
    _responses(bands[k], response);
    for (int c = 0; c < 3; ++c) R[c][k] = response[c];
  }

  // w = R^-1 rgb; a singular R gives non-finite weights, cleared below.
  double inverse[3][3], w[3];
  invertMatrix9(R, inverse);
  multiplyMatrix9x3(inverse, rgb, w);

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

}  // namespace halidor
