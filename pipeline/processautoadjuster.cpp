/*
 * Searches for exposure and colour balance values by rendering trials and comparing their scores.
 * ProcessAutoAdjuster prepares a private clone of the process and hands it to an optimizer for
 * each request. BaseOptimizer::optimize then writes each trial into that clone, updates the
 * renderer and lets GridRenderer draw one cell; after the last trial it reads the framebuffer back
 * and scores the cells. Trial values, drawn cells and scores are tied together only by the cell
 * index, so they must all use the same row and column layout.
 */
#include "pipeline/processautoadjuster.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/histogram.h"
#include "core/transform2d.h"
#include "gpu/gl_renderer.h"
#include "pipeline/autooptimizers.h"
#include "pipeline/messages.h"
#include "pipeline/visuallogger.h"

namespace halidor {

namespace msg = pipelinemsg;

namespace {

// A check that stays in every build: the condition is a programming error, and going on
// would read cells that were never rendered.
void _check(bool ok, const char* condition) {
  if (ok) return;
  // abort does not flush open streams, so without this the progress text already printed could be
  // lost.
  std::fflush(stdout);
  std::fprintf(stderr, msg::kCheckFailed, condition);
  std::abort();
}

// The matrix products in cellTransform need operands of one type. Converting into an empty matrix
// also allocates new storage, so later changes to the caller's matrix have no effect here.
cv::Mat _as64F(const cv::Mat& m) {
  cv::Mat converted;
  m.convertTo(converted, CV_64F);
  return converted;
}

}  // namespace

// ---- ProcessAutoAdjuster -------------------------------------------------------------------------

std::string ProcessAutoAdjuster::debugPath;

ProcessAutoAdjuster::ProcessAutoAdjuster(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer,
                                         Image image, cv::Mat settingsTransform, cv::Size outputSize) {
  if (!process) throw std::invalid_argument(msg::kNoProcess);
  if (image.mat.empty()) throw std::invalid_argument(msg::kNoImage);
  if (settingsTransform.rows != 3 || settingsTransform.cols != 3 || settingsTransform.channels() != 1) {
    throw std::invalid_argument(msg::kBadSettingsTransform);
  }
  // An empty output would scale every cell by s / 0.
  if (outputSize.width < 1 || outputSize.height < 1) throw std::invalid_argument(msg::kNoOutputSize);

  // The unqualified name is the caller's object and this->process is the clone, so adjustments
  // must go through this-> to leave the conversion alone. The format is read from the parameter
  // image before that is moved from below.
  this->process = process->clone();
  for (const auto& [name, value] : this->process->getSimpleAutoAdjustments(image.format)) {
    this->process->adjustments[name] = value;
  }
  this->renderer = std::move(renderer);
  this->image = std::move(image);
  this->settingsTransform = _as64F(settingsTransform);
  this->outputSize = outputSize;
  std::cout << msg::kSettingsTransform << this->settingsTransform << "\n";
}

double ProcessAutoAdjuster::calculateAutoExposure(Mode mode) {
  ExposureOptimizer optimizer(process, renderer, image, settingsTransform, outputSize, mode);
  const auto best = optimizer.optimize();
  const auto it = best.find("exposure");
  return it == best.end() ? 0.0 : it->second;
}

std::unordered_map<std::string, double> ProcessAutoAdjuster::calculateAutoColorBalanceSettings(Mode mode) {
  ColorBalanceOptimizer optimizer(process, renderer, image, settingsTransform, outputSize, mode);
  return optimizer.optimize();
}

// ---- GridRenderer --------------------------------------------------------------------------------

GridRenderer::GridRenderer(Image image, const cv::Mat& settingsTransform, cv::Size outputSize)
    : image(std::move(image)), outputSize(outputSize), settingsTransform(_as64F(settingsTransform)) {}

void GridRenderer::setGeometry(ProcessAutoAdjuster::Mode mode, size_t fieldCount) {
  if (fieldCount != 1 && fieldCount != 2) throw std::invalid_argument(msg::kCheckFieldCount);
  cellSize = BaseOptimizer::cellSizeForMode(mode);
  // One field gives a single column: 32 trials in 16 x 512 pixels for approximate, 8 in 192 x 1536
  // for fineTune. Two fields give a square: 1024 trials in 512 x 512, or 64 in 1536 x 1536.
  rows = mode == ProcessAutoAdjuster::fineTune ? 8 : 32;
  cols = fieldCount == 1 ? 1 : rows;
}

cv::Size GridRenderer::framebufferSize() const { return {cellSize * cols, cellSize * rows}; }

// Cells are numbered row by row. With 32 columns of 16 pixels, index 70 is row 2, column 6, and
// starts at (96, 32).
cv::Rect GridRenderer::cellRect(int index) const {
  return {cellSize * (index % cols), cellSize * (index / cols), cellSize, cellSize};
}

std::vector<cv::Point2d> GridRenderer::cellQuad(int index) const {
  const double q = index / cols, r = index % cols, s = cellSize;
  // The right edge lies on the cell's border; the other three reach half a pixel outside.
  return {{s * r - 0.5, s * q - 0.5}, {s * r + s, s * q - 0.5}, {s * r + s, s * q + s + 0.5}, {s * r - 0.5, s * q + s + 0.5}};
}

// The two axes scale separately, so the output fills the square cell whatever its proportions. For
// a 400 x 200 output and 16-pixel cells the factors are 0.04 and 0.08, and output pixel (200, 100)
// lands at (8, 8) within the cell.
cv::Mat GridRenderer::cellTransform(int index) const {
  const double q = index / cols, r = index % cols, s = cellSize;
  // Texture position -> input pixel -> output pixel -> the whole output in one cell -> the cell's place.
  return makeTranslationMatrix({s * r, s * q}) * makeScaleMatrix(s / outputSize.width, s / outputSize.height) *
         settingsTransform * makeScaleMatrix(image.mat.cols, image.mat.rows);
}

void GridRenderer::renderToGrid(const std::shared_ptr<GLRenderer>& renderer, int index) {
  // The inverse leads from a framebuffer pixel back to the texture position it shows. Output is
  // linear, which is what score expects; the adjustments must already have reached the renderer
  // through updateRenderer.
  renderer->render(cellQuad(index), invertTransformMatrix(cellTransform(index)), sRGBLinear, true);
}

// ---- BaseOptimizer -------------------------------------------------------------------------------

BaseOptimizer::BaseOptimizer(std::shared_ptr<Process> process, std::shared_ptr<GLRenderer> renderer,
                             const Image& image, cv::Mat settingsTransform, cv::Size outputSize,
                             ProcessAutoAdjuster::Mode mode)
    : process(std::move(process)),
      renderer(std::move(renderer)),
      image(image),
      settingsTransform(std::move(settingsTransform)),
      outputSize(outputSize),
      mask(getCenterWeightedMask(cv::Size(cellSizeForMode(mode), cellSizeForMode(mode)), 1.0, 0.001)),
      mode(mode) {
  // Tests the member, because the parameter of the same name has been moved from by now.
  if (!this->process) throw std::invalid_argument(msg::kNoProcess);
}

int BaseOptimizer::cellSizeForMode(ProcessAutoAdjuster::Mode mode) {
  switch (mode) {
    case ProcessAutoAdjuster::approximate:
      return 16;
    case ProcessAutoAdjuster::fineTune:
      return 192;
  }
  throw std::invalid_argument("Unknown automatic adjustment mode " + std::to_string(int(mode)));
}

cv::Vec2d BaseOptimizer::searchRange(const ProcessAdjustmentField& field, ProcessAutoAdjuster::Mode mode,
                                     double current) {
  // With a unit of 0.05 and a current value of 1.0, the range is 0.9 to 1.1.
  if (mode == ProcessAutoAdjuster::fineTune) return {current - 2.0 * field.unit, current + 2.0 * field.unit};
  return {field.minimum, field.maximum};
}

std::vector<double> BaseOptimizer::trialValues(const std::vector<cv::Vec2d>& ranges, int rows, int cols, int index) {
  // Spaced by i / (n - 1) so that both ends are tried; a single cell tries the lower end.
  auto along = [](const cv::Vec2d& range, int i, int n) {
    return n > 1 ? range[0] + (range[1] - range[0]) * double(i) / double(n - 1) : range[0];
  };
  if (ranges.size() == 1) return {along(ranges[0], index, rows * cols)};
  // The first field changes from row to row and the second along a row. In a 32 x 32 grid, index
  // 70 takes the first range at 2/31 and the second at 6/31 of its width.
  if (ranges.size() == 2) return {along(ranges[0], index / cols, rows), along(ranges[1], index % cols, cols)};
  throw std::invalid_argument(msg::kCheckFieldCount);
}

size_t BaseOptimizer::bestCell(const std::vector<double>& scores) {
  size_t best = 0;
  // An infinite score cannot win either. For an empty list the returned 0 refers to no cell, so
  // callers need at least one score.
  double bestScore = DBL_MAX;
  // Strictly lower only: among equal scores the first cell wins, and NaN never does.
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] < bestScore) {
      best = i;
      bestScore = scores[i];
    }
  }
  return best;
}

cv::Mat BaseOptimizer::gridToUnsigned(const Image& grid) {
  _check(grid.mat.depth() == CV_16F, msg::kCheckGridDepth);
  cv::Mat pixels;
  // The conversion saturates: values above 1.0 become 65535 and negative ones 0, so scores cannot
  // tell degrees of clipping apart. A value of 0.5 becomes 32768.
  grid.mat.convertTo(pixels, CV_16U, 65535.0);
  return pixels;
}

std::vector<cv::Vec2d> BaseOptimizer::searchRanges() const {
  // The fine range is centred on the value the working copy renders with now: the one stored,
  // else the field's default (a "temp" without a value is 5500 K, not 0 K).
  std::vector<cv::Vec2d> ranges;
  for (const ProcessAdjustmentField& field : fields) {
    ranges.push_back(searchRange(field, mode, process->getAdjustmentValue(field.name)));
  }
  return ranges;
}

std::vector<double> BaseOptimizer::scoreCells(const cv::Mat& gridPixels, const GridRenderer& grid) {
  const int n = grid.rows * grid.cols;
  std::vector<double> scores;
  scores.reserve(n);
  for (int i = 0; i < n; ++i) scores.push_back(score(gridPixels(grid.cellRect(i))));
  return scores;
}

std::unordered_map<std::string, double> BaseOptimizer::optimize() {
  _check(fields.size() == 1 || fields.size() == 2, msg::kCheckFieldCount);
  if (!renderer) throw std::logic_error(msg::kNoRenderer);
  if (logger) logger->heading(mode == ProcessAutoAdjuster::fineTune ? msg::kLogFineTune : msg::kLogApproximate);

  GridRenderer grid(image, settingsTransform, outputSize);
  grid.setGeometry(mode, fields.size());
  renderer->useOffscreenFramebuffer(grid.framebufferSize());
  renderer->setQualityMode(GLRenderQualityModeDraft);
  // Cleared once, before the loop; clearing between trials would wipe the cells already drawn.
  renderer->clear();

  // Taken before the first trial, because the trials overwrite the very values that the fine
  // ranges are centred on.
  const std::vector<cv::Vec2d> ranges = searchRanges();
  const int n = grid.rows * grid.cols;
  std::vector<std::vector<double>> trials(n);
  for (int i = 0; i < n; ++i) {
    const std::vector<double> values = trialValues(ranges, grid.rows, grid.cols, i);
    for (size_t k = 0; k < fields.size(); ++k) process->adjustments[fields[k].name] = values[k];
    process->updateRenderer(image.format, renderer);
    grid.renderToGrid(renderer, i);
    // Asks the process instead of copying values, so the result reports what the process held for
    // this trial. The order follows fields, which lets trials[best][k] belong to fields[k].
    for (const ProcessAdjustmentField& field : fields) trials[i].push_back(process->getAdjustmentValue(field.name));
  }

  const Image gridImage = renderer->readOffscreenFramebuffer();
  const cv::Mat pixels = gridToUnsigned(gridImage);
  if (logger) {
    cv::Mat shown;
    cv::cvtColor(pixels, shown, cv::COLOR_RGBA2BGR);
    linearToSRGBMat(shown);
    logger->log(shown, msg::kLogGrid);
  }

  const std::vector<double> scores = scoreCells(pixels, grid);
  const size_t best = bestCell(scores);
  // When no score won, cell 0 may hold NaN or infinity; DBL_MAX is printed instead.
  const double bestScore = scores[best] < DBL_MAX ? scores[best] : DBL_MAX;

  // The best values leave only through this map. The working copy still holds the last trial's
  // values, so a following fine pass centres on those unless the best ones are written back first.
  std::unordered_map<std::string, double> result;
  for (size_t k = 0; k < fields.size(); ++k) {
    std::cout << msg::kField << k << msg::kFieldName << fields[k].name << msg::kSetTo << trials[best][k] << "\n";
    result[fields[k].name] = trials[best][k];
  }
  std::cout << msg::kBestCell << best / grid.cols << msg::kBestCellSeparator << best % grid.cols << std::endl;
  std::cout << msg::kBestScore << bestScore << std::endl;
  return result;
}

std::vector<SegmentStatistics> BaseOptimizer::getSegmentSizesAndAverages(cv::Mat& image, cv::Mat& labels) {
  const int channels = image.channels();
  // channelMeans has three slots, so a four-channel cell must lose its alpha channel before it is
  // passed in.
  if (image.depth() != CV_16U || channels > 3 || labels.type() != CV_32S || labels.size() != image.size()) {
    throw std::invalid_argument(msg::kBadSegmentImage);
  }
  const cv::Mat weights = getCenterWeightedMask(image.size(), 1.0, 0.01);

  std::vector<SegmentStatistics> stats(200);
  for (int y = 0; y < image.rows; ++y) {
    const uint16_t* pixels = image.ptr<uint16_t>(y);
    const int* label = labels.ptr<int>(y);
    const float* weight = weights.ptr<float>(y);
    for (int x = 0; x < image.cols; ++x) {
      const int l = label[x];
      if (l < 0) throw std::invalid_argument(msg::kNegativeLabel);
      // Growing may move the records, so the reference below is taken only afterwards. Label 250
      // extends the list to 251 records.
      if (size_t(l) >= stats.size()) stats.resize(size_t(l) + 1);
      SegmentStatistics& s = stats[l];
      ++s.pixelCount;
      // Until the final loop divides them, channelMeans and meanWeight hold sums.
      for (int c = 0; c < channels; ++c) s.channelMeans[c] += pixels[x * channels + c];
      s.meanWeight += weight[x];
    }
  }
  for (SegmentStatistics& s : stats) {
    // Unused labels keep their zeros instead of turning into NaN through 0 / 0; callers recognise
    // them by a pixelCount of 0.
    if (s.pixelCount == 0) continue;
    for (double& mean : s.channelMeans) mean /= double(s.pixelCount);
    s.meanWeight /= double(s.pixelCount);
  }
  return stats;
}

}  // namespace halidor
