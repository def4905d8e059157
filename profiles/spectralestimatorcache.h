// The process-wide cache of tri-colour spectral estimators, keyed by their three profiles.
// Building an estimator takes seconds and about 80 MB, so the cache keeps the most recently
// used ones for reuse; the print process asks it for one each time it rebuilds its model.
//
// Threads: `get` and `size` take the cache's mutex; `get` holds it for a whole build, so two
// callers never build the same (or any) estimator at once. An estimator handed out is
// populated and read-only.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "profiles/illuminant.h"
#include "profiles/sensor.h"
#include "profiles/tricolordyemedium.h"

namespace halidor {

class TriColorSpectralEstimator;

/// Estimators by their three profiles, kept for reuse; the least recently used is dropped beyond the capacity.
class TriColorSpectralEstimatorCache {
 public:
  /// Estimators kept by default (about 80 MB each).
  static constexpr size_t defaultCapacity = 4;

  /// Empty; keeps at most `capacity` estimators (at least 1).
  explicit TriColorSpectralEstimatorCache(size_t capacity = defaultCapacity);
  virtual ~TriColorSpectralEstimatorCache() = default;

  // Holds the cache's lock for the whole call, a build of several seconds included; a second
  // caller waits and then finds the new estimator. Prints "Calculating new profile..." before a
  // build. Exceptions of the build (a sensor of fewer than three curves, allocation) pass
  // through and store nothing.
  /// The stored estimator whose profiles have equal JSON envelopes, else a newly built and populated one.
  std::shared_ptr<TriColorSpectralEstimator> get(profiles::Illuminant illuminant, profiles::Sensor sensor,
                                                 profiles::TriColorDyeMedium dyeMedium);

  // Called by get under the lock; a hit becomes the most recently used entry.
  /// The stored estimator whose three profiles equal these (toJSON() compared), or an empty pointer.
  virtual std::shared_ptr<TriColorSpectralEstimator> loadFromStorage(const profiles::Illuminant& illuminant,
                                                                     const profiles::Sensor& sensor,
                                                                     const profiles::TriColorDyeMedium& dyeMedium);
  // Called by get under the lock. A dropped estimator lives on while callers hold it.
  /// Stores the estimator as the most recently used, dropping the least recently used beyond the capacity.
  virtual void saveToStorage(std::shared_ptr<TriColorSpectralEstimator>& estimator);

  /// Most estimators kept.
  size_t capacity() const { return capacity_; }
  /// Estimators stored now.
  size_t size();

 protected:
  /// Guards `estimators`; get holds it for the whole call.
  std::mutex mutex;
  /// Least recently used first.
  std::vector<std::shared_ptr<TriColorSpectralEstimator>> estimators;

 private:
  size_t capacity_;
};

/// The process-wide cache, constructed empty at load and released at exit.
extern TriColorSpectralEstimatorCache spectralEstimatorCache;

}  // namespace halidor
