// Estimates the spectrum behind three sensor values: which light, filtered by some amounts of
// the three dyes of a medium, gives these red, green and blue responses. The estimator samples
// the dye space, finds the nearest sample in a k-d tree and rescales that sample's spectrum in
// three wavelength bands to hit the request exactly; a 64^3 table of 44-sample spectra over
// log2 sensor responses makes the answer cheap per pixel.
//
// One estimator holds about 80 MB (571,787 samples with their dye amounts, the tree, and the
// 46 MB table) and takes seconds to build, so the process-wide `spectralEstimatorCache`
// (profiles/spectralestimatorcache.h, included here for the estimator's users) keeps the most
// recently used ones.
//
// Threads: `calculate` and `populateLUT` run on OpenCV's pool and must not be called on one
// estimator from two threads (the cache serialises them). A populated estimator is read-only:
// `rgbToSpectrum`, the table and the accessors may be used from any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/curve.h"
#include "core/lut3d.h"
#include "profiles/illuminant.h"
#include "profiles/sensor.h"
#include "profiles/spectralestimatorcache.h"
#include "profiles/tricolordyemedium.h"

namespace halidor {

/// The sample points of an estimator, in the form a k-d tree reads a data set.
class PointCloud {
 public:
  /// Log2 sensor responses (red, green, blue).
  using Point = std::array<double, 3>;
  /// One point per dye sample.
  std::vector<Point> pts;

  /// Number of points.
  size_t kdtree_get_point_count() const { return pts.size(); }
  /// Coordinate `dim` (0 … 2) of point `idx`.
  double kdtree_get_pt(size_t idx, size_t dim) const { return pts[idx][dim]; }
  /// No precomputed bounding box: the tree computes its own.
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const {
    return false;
  }
};

// The k-d tree library stays inside profiles/spectralkdtree.cpp: users of the estimator do not
// compile against it. Not thread-safe while building; searches may run on any number of threads.
/// Exact nearest-neighbour index over a PointCloud: squared Euclidean distance, leaf size 20, one thread.
class SpectralKDTree {
 public:
  /// An empty index over `cloud`, which must outlive it; buildIndex() indexes its points.
  explicit SpectralKDTree(const PointCloud& cloud);
  ~SpectralKDTree();
  SpectralKDTree(const SpectralKDTree&) = delete;
  SpectralKDTree& operator=(const SpectralKDTree&) = delete;

  /// Indexes the cloud's points as they are now.
  void buildIndex();
  /// Frees the node pool and forgets the index.
  void freeIndex();
  /// Bytes of the node pool and the index array.
  size_t usedMemory() const;
  /// True with the index of the point nearest to `query` (the first of equally near ones); false if none is indexed.
  bool findNearest(const double query[3], unsigned& index) const;

 private:
  struct _Index;
  std::unique_ptr<_Index> index_;
};

/// Spectrum estimator for one illuminant, sensor and three-dye medium.
class TriColorSpectralEstimator {
 public:
  /// Sensor responses of the reference spectra: [row][channel], rows darkest (base + 5 of each dye), base + 1 of each dye, bare light.
  double referenceResponses[3][3] = {};
  /// log2 of referenceResponses, -32 where a response is not a positive finite number.
  double referenceLogResponses[3][3] = {};
  /// Copy of the light; its relative spectral power.
  profiles::Illuminant illuminant;
  /// Copy of the sensor; its first three curves (red, green, blue) are used.
  profiles::Sensor sensor;
  /// Copy of the dye medium.
  profiles::TriColorDyeMedium dyeMedium;
  /// Stray light added to every sample: 0.0075 x the illuminant.
  Curve flare;
  /// 64^3 cells of 44 floats: the transmittance estimated at log2 (r, g, b); filled by populateLUT.
  LUT3D lut;
  /// Log2 sensor responses of every sample, index h = cyan N^2 + magenta N + yellow.
  PointCloud points;
  /// Nearest-neighbour index over `points`; refers to `points`.
  SpectralKDTree kdTree;
  /// (cyan, magenta, yellow) dye amounts of every sample, same index as `points`.
  std::vector<std::array<double, 3>> dyeAmounts;
  /// True while populateLUT runs; keeps a nested or repeated call from recomputing.
  bool busy = false;
  /// Share of each of the three bands (red, green, blue) per wavelength; the three add up to 1.
  std::array<Curve, 3> channelBands;

  // Throws std::invalid_argument when the sensor has fewer than three curves (an empty or
  // short sensor can come from a stored file), before anything indexes them.
  /// Copies the profiles and allocates the table; nothing is computed yet.
  TriColorSpectralEstimator(profiles::Illuminant illuminant, profiles::Sensor sensor,
                            profiles::TriColorDyeMedium dyeMedium);
  /// Not copyable or movable: the tree refers to `points` (always owned through a shared_ptr).
  TriColorSpectralEstimator(const TriColorSpectralEstimator&) = delete;
  TriColorSpectralEstimator& operator=(const TriColorSpectralEstimator&) = delete;

  /// The dye amounts sampled on each axis: 0, 0.02, 0.0402, … up to 5 (83 values).
  static std::vector<double> dyeAmountGrid();

  // Prints "Generating spectral samples...", "Creating KD tree with %zu points..." and " done.".
  /// Computes the references, bands and flare, samples the dye space and builds the tree.
  void calculate();

  // A response that is not a positive finite number counts as log2 = -32. Weights from a
  // singular band matrix give non-finite samples, which become 0 like negative ones.
  /// The estimated transmittance (0 … ∞, never negative or non-finite) for three linear sensor responses; after calculate().
  Curve rgbToSpectrum(const double* rgb) const;

  /// Unless busy or already populated: calculate() and fill the table over the reference range.
  void populateLUT();

  /// Table minimum per channel: log2 response of the darkest reference (row 0).
  std::array<double, 3> minimumLogResponses() const;
  /// Table maximum per channel: log2 response of the bare illuminant (row 2).
  std::array<double, 3> maximumLogResponses() const;

 private:
  // illuminant x 10^-(ac C + am M + ay Y) + flare.
  Curve _sampleSpectrum(const std::array<double, 3>& amounts) const;
  void _responses(const Curve& spectrum, double out[3]) const;
};

}  // namespace halidor
