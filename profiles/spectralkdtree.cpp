// The k-d tree behind SpectralKDTree (profiles/spectralestimator.h), on nanoflann, which only
// this file includes.
#include <limits>

#include <nanoflann.hpp>

#include "profiles/spectralestimator.h"

namespace halidor {
namespace {

// Points per leaf of the tree.
constexpr size_t kLeafSize = 20;
// Search parameters: nanoflann ignores its "checks" count; eps 0 asks for the exact nearest
// point, and results come sorted by distance.
constexpr int kIgnoredChecks = 32;
constexpr float kExactSearch = 0.0f;

using _Tree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud>, PointCloud, 3, unsigned>;

// The one nearest point, as nanoflann's KNNResultSet of capacity 1 finds it (the first found
// among equally near points), except that once a point is found, subtrees that can only hold
// points at the same distance are not entered. Coinciding samples are common for bad profiles
// (a light or sensor curve of zeros from a stored file puts every sample at -32, -32, -32), and
// the plain result set would then visit all 571,787 of them on every query.
class _NearestPoint {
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

}  // namespace

struct SpectralKDTree::_Index {
  // Built at once over the cloud as it is (empty for a new estimator, which is a no-op).
  explicit _Index(const PointCloud& cloud) : tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)) {}
  _Tree tree;
};

SpectralKDTree::SpectralKDTree(const PointCloud& cloud) : index_(std::make_unique<_Index>(cloud)) {}

SpectralKDTree::~SpectralKDTree() = default;

void SpectralKDTree::buildIndex() { index_->tree.buildIndex(); }

void SpectralKDTree::freeIndex() { index_->tree.freeIndex(index_->tree); }

size_t SpectralKDTree::usedMemory() const { return index_->tree.usedMemory(index_->tree); }

bool SpectralKDTree::findNearest(const double query[3], unsigned& index) const {
  // No root: nothing indexed, or freed (or a build that threw) since, when the library would
  // throw on a search.
  if (index_->tree.root_node == nullptr) return false;
  _NearestPoint nearest;
  index_->tree.findNeighbors(nearest, query, nanoflann::SearchParams(kIgnoredChecks, kExactSearch, true));
  if (!nearest.found) return false;
  index = nearest.index;
  return true;
}

}  // namespace halidor
