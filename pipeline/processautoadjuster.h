// Automatic exposure and colour balance by rendered grid search. The adjuster renders the
// input many times, each trial value (or pair of values) into one cell of a grid in a single
// offscreen framebuffer, reads the grid back once and keeps the lowest-scoring cell.
//
// Threads: everything here runs on the render thread, which owns the renderer and the GL
// context; the adjuster, the optimisers and the grid renderer are used by that thread only.
// The adjuster works on its own clone of the conversion's process, so the conversion's
// current values never change here.
//
// Coordinates: 3x3 CV_64F matrices on column vectors (x, y, 1), composed right to left;
// framebuffer pixels have x to the right and y down, row 0 at the top after the read-back.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image.h"
#include "process/process.h"

class VisualLogger;

namespace halidor {

class GLRenderer;

/// Finds automatic values of a conversion by rendering trials into a grid.
class ProcessAutoAdjuster {
 public:
  /// Kind of pass: the whole range in small cells, or two units either side in large cells.
  enum Mode : int {
    approximate = 0,  ///< 16-px cells over each field's [minimum, maximum]
    fineTune = 1,     ///< 192-px cells over the current value plus and minus two units
  };

  /// The working copy: a clone of the conversion's process, on which every trial is set and rendered.
  std::shared_ptr<Process> process;
  /// The render thread's renderer; its input texture already holds the input image.
  std::shared_ptr<GLRenderer> renderer;
  /// The input image (pixels shared); its format is rendered for, its size places it in a cell.
  Image image;
  /// 3x3 CV_64F map from input pixels to output (cropped, rotated) pixels.
  cv::Mat settingsTransform;
  /// Size of the output in those coordinates.
  cv::Size outputSize;

  /// Directory of the visual debug log; empty (no log) unless a developer sets it.
  static std::string debugPath;

  // Clones `process`, writes the clone's simple automatic values over its current values and
  // prints "Image settings transform: " with the matrix. Throws std::invalid_argument for a
  // null process, an empty image, a transform that is not 3x3 or an empty output size.
  /// A searcher for one automatic-settings run of the conversion described by the arguments.
  ProcessAutoAdjuster(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer, Image image,
                      cv::Mat settingsTransform, cv::Size outputSize);

  /// The best value of the field named "exposure" (0 when the process has none).
  double calculateAutoExposure(Mode mode);
  /// The best values of the first magentaGreen and the first yellowBlue field, by name.
  std::unordered_map<std::string, double> calculateAutoColorBalanceSettings(Mode mode);
};

/// Statistics of the pixels that carry one segment label.
struct SegmentStatistics {
  /// Number of pixels carrying the label.
  uint64_t pixelCount = 0;
  /// Mean of each image channel over those pixels, in the image's sample units (0 past its channels).
  double channelMeans[3] = {0.0, 0.0, 0.0};
  /// Mean of the centre-weighted mask over those pixels.
  double meanWeight = 0.0;
};

/// Renders trials into the cells of a grid in the renderer's offscreen framebuffer.
class GridRenderer {
 public:
  /// Number of cell rows.
  int rows = 1;
  /// Number of cells per row.
  int cols = 1;
  /// Width and height of a cell in pixels.
  int cellSize = 256;
  /// The input image; only its width, height and format are used.
  Image image;
  /// Size of the output in the coordinates of settingsTransform.
  cv::Size outputSize;
  /// 3x3 CV_64F map from input pixels to output pixels.
  cv::Mat settingsTransform;

  /// Stores copies; rows, cols and cellSize keep their defaults.
  GridRenderer(Image image, const cv::Mat& settingsTransform, cv::Size outputSize);

  /// Sets cellSize, rows and cols for `fieldCount` (1 or 2) fields searched in `mode`.
  void setGeometry(ProcessAutoAdjuster::Mode mode, size_t fieldCount);
  /// Size of the framebuffer that holds the grid: cellSize * cols wide, cellSize * rows high.
  cv::Size framebufferSize() const;
  /// Pixels of cell `index` (row index / cols, column index mod cols) in the read-back grid.
  cv::Rect cellRect(int index) const;
  /// The quad drawn for cell `index`, framebuffer pixels; left, top and bottom edges half a pixel outside.
  std::vector<cv::Point2d> cellQuad(int index) const;
  /// Map from input texture positions ([0, 1]^2) to framebuffer pixels that fits the whole output into cell `index`.
  cv::Mat cellTransform(int index) const;
  /// Draws the renderer's current program and input into cell `index`.
  void renderToGrid(const std::shared_ptr<GLRenderer>& renderer, int index);
};

/// The grid search shared by the exposure and colour-balance optimisers; `score` rates a cell.
class BaseOptimizer {
 public:
  /// The adjuster's working copy.
  std::shared_ptr<Process> process;
  /// The render thread's renderer.
  std::shared_ptr<GLRenderer> renderer;
  /// Copy of the adjuster's image.
  Image image;
  /// Copy of the adjuster's settings transform.
  cv::Mat settingsTransform;
  /// Copy of the adjuster's output size.
  cv::Size outputSize;
  /// CV_32F centre-weighted mask of the mode's cell size (16 or 192).
  cv::Mat mask;
  /// The one or two fields searched, set by the concrete optimiser.
  std::vector<ProcessAdjustmentField> fields;
  /// The visual debug log; null unless ProcessAutoAdjuster::debugPath is set.
  std::shared_ptr<::VisualLogger> logger;
  /// Pass kind.
  ProcessAutoAdjuster::Mode mode;

  /// Score of one cell (CV_16UC4 linear RGBA, 65535 = 1); lower is better.
  virtual double score(cv::Mat cell) = 0;

  // Stops the program when `fields` holds neither one nor two fields. Exceptions of the
  // renderer, OpenCV and the process pass through; the working copy then holds the values of
  // the trial that failed.
  /// Renders every trial, scores every cell and returns the best cell's values by field name.
  std::unordered_map<std::string, double> optimize();

  /// Pixel count, channel means and mean centre-weight per label of a CV_16U image of 1 to 3 channels.
  // `labels` is CV_32S of the image's size; the list starts at 200 records and grows to the
  // largest label + 1. Throws std::invalid_argument for other types, sizes or negative labels.
  std::vector<SegmentStatistics> getSegmentSizesAndAverages(cv::Mat& image, cv::Mat& labels);

  /// Cell edge in pixels for `mode`: 16 (approximate) or 192 (fineTune).
  static int cellSizeForMode(ProcessAutoAdjuster::Mode mode);
  /// The searched range of `field`: [minimum, maximum], or current -+ 2 units in fineTune.
  static cv::Vec2d searchRange(const ProcessAdjustmentField& field, ProcessAutoAdjuster::Mode mode, double current);
  /// searchRange of each field, fine ranges centred on the working copy's current value (its default when it has none).
  std::vector<cv::Vec2d> searchRanges() const;
  /// Values of trial `index` of a rows x cols grid; one range runs along all cells, two along rows and columns.
  static std::vector<double> trialValues(const std::vector<cv::Vec2d>& ranges, int rows, int cols, int index);
  /// Index of the lowest score, the first of equal ones; a score wins only below DBL_MAX, else 0.
  static size_t bestCell(const std::vector<double>& scores);
  /// The read-back grid (CV_16F) as CV_16U with 65535 for 1.0; stops the program for any other depth.
  static cv::Mat gridToUnsigned(const Image& grid);
  /// Scores of every cell of the CV_16U grid laid out by `grid`, in index order.
  std::vector<double> scoreCells(const cv::Mat& gridPixels, const GridRenderer& grid);

 protected:
  /// The base part: copies of the adjuster's state and the mode's mask; no fields yet.
  BaseOptimizer(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer, const Image& image,
                cv::Mat settingsTransform, cv::Size outputSize, ProcessAutoAdjuster::Mode mode);
  ~BaseOptimizer() = default;
  BaseOptimizer(const BaseOptimizer&) = default;
  BaseOptimizer& operator=(const BaseOptimizer&) = default;
};

}  // namespace halidor
