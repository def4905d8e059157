// SpectralKDTree lives in profiles/spectralkdtree.cpp and is declared with the estimator.
#include <random>

#include <gtest/gtest.h>

#include "profiles/spectralestimator.h"

using halidor::PointCloud;
using halidor::SpectralKDTree;

namespace {

double squaredDistance(const PointCloud::Point& p, const double q[3]) {
  return (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
}

}  // namespace

TEST(SpectralKDTree, FindsTheSameNearestDistanceAsABruteForceSearch) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coordinate(-32.0, 4.0);
  PointCloud cloud;
  for (int i = 0; i < 5000; ++i) cloud.pts.push_back({coordinate(rng), coordinate(rng), coordinate(rng)});
  SpectralKDTree tree(cloud);
  tree.buildIndex();
  EXPECT_GT(tree.usedMemory(), cloud.pts.size() * sizeof(unsigned));  // at least the index array

  for (int q = 0; q < 300; ++q) {
    // Queries inside and far outside the cloud.
    const double spread = q % 3 == 0 ? 100.0 : 1.0;
    const double query[3] = {coordinate(rng) * spread, coordinate(rng) * spread, coordinate(rng)};
    double best = INFINITY;
    for (const auto& p : cloud.pts) best = std::min(best, squaredDistance(p, query));
    unsigned found = 0;
    ASSERT_TRUE(tree.findNearest(query, found));
    ASSERT_LT(found, cloud.pts.size());
    EXPECT_EQ(squaredDistance(cloud.pts[found], query), best) << q;
  }
}

TEST(SpectralKDTree, EmptyOrFreedIndexFindsNothing) {
  PointCloud cloud;
  SpectralKDTree tree(cloud);
  const double query[3] = {0, 0, 0};
  unsigned found = 7;
  EXPECT_FALSE(tree.findNearest(query, found));  // built over no points
  cloud.pts = {{1, 1, 1}, {0, 0, 0.5}};
  tree.buildIndex();
  ASSERT_TRUE(tree.findNearest(query, found));
  EXPECT_EQ(found, 1u);
  tree.freeIndex();
  EXPECT_FALSE(tree.findNearest(query, found));  // the library itself would throw here
  tree.buildIndex();
  EXPECT_TRUE(tree.findNearest(query, found));
}

TEST(SpectralKDTree, CoincidingPointsAnswerAtOnce) {
  // Every sample at one place, as for a light or sensor of zeros: the search must stop at the
  // first exact match instead of visiting all of them (this test would take minutes otherwise).
  PointCloud cloud;
  cloud.pts.assign(571787, {-32.0, -32.0, -32.0});
  SpectralKDTree tree(cloud);
  tree.buildIndex();
  const double query[3] = {-32.0, -32.0, -32.0};
  const double near[3] = {-31.0, -32.0, -32.5};
  for (int i = 0; i < 20000; ++i) {
    unsigned found = 0;
    ASSERT_TRUE(tree.findNearest(i % 2 ? query : near, found));
    ASSERT_LT(found, cloud.pts.size());
  }
}
