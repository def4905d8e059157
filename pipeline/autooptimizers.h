// The two scores of the automatic grid search. A cell is a view of the read-back grid:
// linear sRGB, channels red, green, blue and alpha, 16-bit unsigned with 65535 for 1.0.
// In the coarse mode both scores look at whole-cell statistics; in the fine mode both split
// the first cell of the search into regions of like colour (graph-based segmentation) and
// weight each region by its size, so that large, unclipped regions decide.
//
// Threads: render thread only, inside one grid search; OpenCV may spread the segmentation and
// the colour conversions over its own pool.
#pragma once

#include <memory>

#include <opencv2/core.hpp>

#include "pipeline/processautoadjuster.h"

namespace halidor {

/// Density a well-exposed cell aims for: -log10 of its mean linear brightness.
inline constexpr double kTargetDensity = 0.68;

/// Searches "exposure" so that the cell's density comes to kTargetDensity.
class ExposureOptimizer final : public BaseOptimizer {
 public:
  /// Label image of the first cell scored in fineTune mode, reused for the rest of the search.
  cv::Mat segments;

  /// Searches the process's field "exposure" (the invalid field when it has none).
  ExposureOptimizer(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer, const Image& image,
                    cv::Mat settingsTransform, cv::Size outputSize, ProcessAutoAdjuster::Mode mode);

  // DBL_MAX for an empty cell. approximate: density of the centre-weighted mean grey;
  // fineTune: of the segments' means, weighted by sqrt(size) x mean centre weight, clipped
  // segments (above 0.95) by 0.01.
  /// (density - 0.68)^2.
  double score(cv::Mat cell) override;
};

/// Searches the first magentaGreen field along rows and the first yellowBlue field along columns for a neutral cell.
class ColorBalanceOptimizer final : public BaseOptimizer {
 public:
  /// Label image of the first cell scored in fineTune mode, reused for the rest of the search.
  cv::Mat segments;

  /// Searches [first magentaGreen field, first yellowBlue field], each the invalid field when missing.
  ColorBalanceOptimizer(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer, const Image& image,
                        cv::Mat settingsTransform, cv::Size outputSize, ProcessAutoAdjuster::Mode mode);

  // approximate: max/min of the channel means, 1 for grey; fineTune: (|Cr - 0.5| + 1)^2 +
  // (|Cb - 0.5| + 1)^2 of the segments' weighted chroma, 2 for grey, FLT_MAX when no
  // segment has weight.
  /// How far the cell is from neutral grey.
  double score(cv::Mat cell) override;
};

}  // namespace halidor
