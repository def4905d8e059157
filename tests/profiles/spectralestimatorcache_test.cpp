#include "profiles/spectralestimatorcache.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/curve.h"
#include "profiles/spectralestimator.h"

using halidor::TriColorSpectralEstimator;
using halidor::TriColorSpectralEstimatorCache;
using halidor::profiles::Illuminant;
using halidor::profiles::Sensor;
using halidor::profiles::TriColorDyeMedium;

namespace {

// The cache compares whole envelopes: flat curves serve, and the name tells sensors apart.
Sensor namedSensor(const char* name) {
  return Sensor("test-sensor", name, "S", "", {halidor::Curve(1.0), halidor::Curve(1.0), halidor::Curve(1.0)});
}

}  // namespace

// Building an estimator takes seconds: the lookups and hits of `get` are tested with the one
// estimator that spectralestimator_test builds through the process-wide cache.

TEST(TriColorSpectralEstimatorCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  // Estimators that are only constructed (tables allocated, nothing computed) stand in for built ones.
  TriColorSpectralEstimatorCache cache(2);
  auto make = [](const char* name) {
    return std::make_shared<TriColorSpectralEstimator>(Illuminant(), namedSensor(name), TriColorDyeMedium());
  };
  auto lookup = [&](const char* name) { return cache.loadFromStorage(Illuminant(), namedSensor(name), TriColorDyeMedium()); };
  auto a = make("a"), b = make("b"), c = make("c"), d = make("d");
  cache.saveToStorage(a);
  cache.saveToStorage(b);
  EXPECT_EQ(lookup("a"), a);  // a is now the most recently used
  cache.saveToStorage(c);     // drops b
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(lookup("b"), nullptr);
  EXPECT_EQ(lookup("c"), c);
  EXPECT_EQ(lookup("a"), a);  // the same pointer for as long as it stays
  cache.saveToStorage(d);     // drops c
  EXPECT_EQ(lookup("c"), nullptr);
  EXPECT_EQ(lookup("d"), d);
  EXPECT_EQ(b->sensor.name, "b");  // a dropped estimator lives on with its holders
}
