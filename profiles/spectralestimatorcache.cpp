/*
 * Keeps estimators in one vector ordered by use, which a linear search scans and a hit or a store
 * reorders. A request flows through get: search first, then on a miss build, fill the table and
 * store.
 */
#include "profiles/spectralestimatorcache.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "profiles/spectralestimator.h"

namespace halidor {
namespace {

const char* const kNewProfileText = "Calculating new profile...\n";

}  // namespace

// A capacity of 0 becomes 1, so saveToStorage never erases the entry it has just added.
TriColorSpectralEstimatorCache::TriColorSpectralEstimatorCache(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)) {}

std::shared_ptr<TriColorSpectralEstimator> TriColorSpectralEstimatorCache::get(profiles::Illuminant illuminant,
                                                                               profiles::Sensor sensor,
                                                                               profiles::TriColorDyeMedium dyeMedium) {
  std::lock_guard<std::mutex> lock(mutex);
  // Must precede the moves below, which give the three profiles away.
  if (auto found = loadFromStorage(illuminant, sensor, dyeMedium)) return found;
  fputs(kNewProfileText, stdout);
  fflush(stdout);
  auto estimator =
      std::make_shared<TriColorSpectralEstimator>(std::move(illuminant), std::move(sensor), std::move(dyeMedium));
  estimator->populateLUT();
  saveToStorage(estimator);
  return estimator;
}

std::shared_ptr<TriColorSpectralEstimator> TriColorSpectralEstimatorCache::loadFromStorage(
    const profiles::Illuminant& illuminant, const profiles::Sensor& sensor,
    const profiles::TriColorDyeMedium& dyeMedium) {
  // The request is serialised once here, stored profiles again at each comparison.
  const nlohmann::json illuminantJSON = illuminant.toJSON();
  const nlohmann::json sensorJSON = sensor.toJSON();
  const nlohmann::json dyeMediumJSON = dyeMedium.toJSON();
  for (auto it = estimators.begin(); it != estimators.end(); ++it) {
    const TriColorSpectralEstimator& e = **it;
    if (e.illuminant.toJSON() == illuminantJSON && e.sensor.toJSON() == sensorJSON &&
        e.dyeMedium.toJSON() == dyeMediumJSON) {
      // A hit on A in [A, B, C] gives [B, C, A]; `it` then points at B, hence back().
      std::rotate(it, it + 1, estimators.end());  // now the most recently used
      return estimators.back();
    }
  }
  return nullptr;
}

void TriColorSpectralEstimatorCache::saveToStorage(std::shared_ptr<TriColorSpectralEstimator>& estimator) {
  estimators.push_back(estimator);
  if (estimators.size() > capacity_) {
    // With capacity 4 and five entries, end - 4 is begin + 1, so only the front one goes.
    estimators.erase(estimators.begin(), estimators.end() - static_cast<std::ptrdiff_t>(capacity_));
  }
}

// Calling this from a loadFromStorage or saveToStorage override would lock the non-recursive mutex
// twice.
size_t TriColorSpectralEstimatorCache::size() {
  std::lock_guard<std::mutex> lock(mutex);
  return estimators.size();
}

TriColorSpectralEstimatorCache spectralEstimatorCache;

}  // namespace halidor
