// The image processor's edits after its properties were applied: automatic exposure and
// colour balance, quarter turns and flip, crop, Z rotation and perspective, the falloff
// correction, the analysed area with the camera exposure suggestion, and the load helpers.
//
// Locks are those of imageprocessor.h, taken in its order (process, image, crop, falloff)
// and always released before a signal is emitted.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/color.h"
#include "core/histogram.h"
#include "core/transform2d.h"
#include "gpu/gl_renderer.h"
#include "io/imageloader.h"
#include "pipeline/imageprocessor.h"
#include "pipeline/messages.h"
#include "pipeline/processautoadjuster.h"
#include "pipeline/visuallogger.h"

namespace halidor {

namespace msg = pipelinemsg;

namespace {

using SharedLock = std::shared_lock<std::shared_timed_mutex>;
using UniqueLock = std::unique_lock<std::shared_timed_mutex>;

// EXIF orientation after each operation, indexed by the current one (0, "not set", acts as 1).
// clang-format off
constexpr int kAfterFlip[9]             = {2, 2, 1, 4, 3, 6, 5, 8, 7};
constexpr int kAfterClockwise[9]        = {6, 6, 7, 8, 5, 2, 3, 4, 1};
constexpr int kAfterCounterClockwise[9] = {8, 8, 5, 6, 7, 4, 1, 2, 3};
// clang-format on

// The crop's orientation replaced by its entry in `table` (under cropLock), then `changed`.
void _turnOrientation(ImageProcessor& processor, const int (&table)[9]) {
  {
    std::unique_lock<std::shared_timed_mutex> guard(processor.cropLock);
    const int index = static_cast<int>(processor.cropRotate.orientation);
    processor.cropRotate.orientation = Orientation(table[index >= 0 && index <= 8 ? index : 0]);
  }
  processor.changed();
}

// A side length that can be a rendered size: finite, at least 1 once rounded, within int.
bool _usableLength(double v) {
  const double r = std::nearbyint(v);
  return std::isfinite(r) && r >= 1.0 && r <= static_cast<double>(INT_MAX);
}

// The number a processor's histogram average or white point means in [0, 1] units.
double _normalisedLevel(double level, int depth, ColorSpace colorSpace) {
  if (depth == CV_8U) level /= 255.0;
  if (depth == CV_16U) level /= 65535.0;
  if (colorSpace == sRGB || colorSpace == DisplayP3) level = sRGBToLinear(level);
  return level;
}

}  // namespace

// ---- Automatic settings --------------------------------------------------------------------------

bool ImageProcessor::calculateAutoSettings(std::shared_ptr<GLRenderer> renderer) {
  Image input;
  {
    SharedLock guard(imageLock);
    input = inputImage;
  }
  if (input.mat.empty()) return false;
  const ImageFormat& format = input.format;

  renderer->setInputTexture(input.mat);
  updateRenderer(renderer);

  // The searches find the fields named by the process; every value they find goes to the
  // process's automatic values, written under processLock as any change of the process is.
  std::string exposureField;
  bool searchExposure = false, searchColor = false;
  {
    UniqueLock guard(processLock);
    for (const auto& [name, value] : process->getSimpleAutoAdjustments(format)) process->autoAdjustments[name] = value;
    for (const std::string& name : process->getSophisticatedAutoAdjustmentFields(format)) {
      switch (process->getAdjustmentField(name).paradigm) {
        case exposure:
          exposureField = name;
          searchExposure = true;
          break;
        case yellowBlue:
        case magentaGreen:
        case spareBalance: searchColor = true; break;
        default: break;
      }
    }
  }
  if (!searchExposure && !searchColor) {
    lastAutoSettingsTime = std::chrono::steady_clock::now();
    return true;
  }

  const cv::Mat settings = getSettingsTransform(true, true);
  const cv::Rect2d crop = getCrop();
  if (!_usableLength(crop.width) || !_usableLength(crop.height)) {
    std::printf(msg::kAutoSettingsNoCrop, crop.width, crop.height);
    return false;
  }
  const cv::Size outputSize(static_cast<int>(std::nearbyint(crop.width)),
                            static_cast<int>(std::nearbyint(crop.height)));

  std::shared_ptr<ProcessAutoAdjuster> adjuster;
  {
    // The adjuster clones the process; the clone is what every trial renders.
    SharedLock guard(processLock);
    adjuster = std::make_shared<ProcessAutoAdjuster>(process, renderer, input, settings, outputSize);
  }
  Process& trials = *adjuster->process;
  if (searchExposure) trials.adjustments[exposureField] = trials.getAdjustmentField(exposureField).defaultValue;
  if (searchColor) {
    for (const ProcessAdjustmentFieldParadigm paradigm : {magentaGreen, yellowBlue}) {
      const auto field = std::find_if(trials.fields.begin(), trials.fields.end(),
                                      [paradigm](const ProcessAdjustmentField& f) { return f.paradigm == paradigm; });
      if (field != trials.fields.end()) trials.adjustments[field->name] = field->defaultValue;
    }
  }

  // Coarse, coarse again from the first results, then fine; each search starts from the
  // values found before it.
  for (const ProcessAutoAdjuster::Mode mode :
       {ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::approximate, ProcessAutoAdjuster::fineTune}) {
    if (searchExposure) {
      const double value = adjuster->calculateAutoExposure(mode);
      {
        UniqueLock guard(processLock);
        process->autoAdjustments[exposureField] = value;
      }
      trials.adjustments[exposureField] = value;
    }
    if (searchColor) {
      const auto values = adjuster->calculateAutoColorBalanceSettings(mode);
      {
        UniqueLock guard(processLock);
        for (const auto& [name, value] : values) process->autoAdjustments[name] = value;
      }
      for (const auto& [name, value] : values) trials.adjustments[name] = value;
    }
  }
  lastAutoSettingsTime = std::chrono::steady_clock::now();
  return true;
}

void ImageProcessor::applyAutoSettings() {
  {
    UniqueLock guard(processLock);
    process->useAutoAdjustments();
  }
  changed();
  autoSettingsApplied();
}

// ---- Orientation, crop and rotation --------------------------------------------------------------

void ImageProcessor::flipHorizontally() { _turnOrientation(*this, kAfterFlip); }

void ImageProcessor::rotateClockwise() { _turnOrientation(*this, kAfterClockwise); }

void ImageProcessor::rotateCounterClockwise() { _turnOrientation(*this, kAfterCounterClockwise); }

void ImageProcessor::resetCrop() {
  {
    SharedLock imageGuard(imageLock);
    UniqueLock cropGuard(cropLock);
    cropRotate.rotationZ = 0.0;
    // Refused, with the crop setter's warning, for an input of size 0.
    cropRotate.setCrop(cv::Rect2d(0, 0, inputSize.width, inputSize.height), inputSize);
  }
  changed();
}

void ImageProcessor::useSuggestedCropForTargetObject(cv::Size2d objectSize, double fieldOfViewDegrees,
                                                     double distance) {
  targetObjectSize = objectSize;
  targetObjectFieldOfView = fieldOfViewDegrees;
  targetObjectDistance = distance;
  applySuggestedCropForTargetObject();
}

void ImageProcessor::applySuggestedCropForTargetObject() {
  if (!hasInputImage() || targetObjectFieldOfView == 0.0 || targetObjectDistance == 0.0) return;
  setCrop(getSuggestedCropForTargetObject(targetObjectSize, targetObjectFieldOfView, targetObjectDistance));
}

void ImageProcessor::preservingCropCenter(std::function<void()> fn) {
  if (!fn) throw std::bad_function_call();
  const cv::Rect2d before = getCrop();
  const cv::Point2d centre(before.x + before.width / 2, before.y + before.height / 2);
  const cv::Point2d content = transformPoint(centre, invertTransformMatrix(getSettingsTransform(true, false)));
  fn();
  cv::Point2d p = transformPoint(content, getSettingsTransform(true, false));
  p = cv::Point2d(std::nearbyint(p.x), std::nearbyint(p.y));
  const cv::Rect2d after = getCrop();
  setCrop(cv::Rect2d(after.x - (centre.x - p.x), after.y - (centre.y - p.y), after.width, after.height));
}

void ImageProcessor::rotateZ(double radians) {
  preservingCropCenter([this, radians] {
    UniqueLock guard(cropLock);
    cropRotate.rotateZ(radians);
  });
}

double ImageProcessor::getRotationZ() {
  SharedLock guard(cropLock);
  return cropRotate.rotationZ;
}

void ImageProcessor::adjustPerspectiveXY(const cv::Point2d& from, const cv::Point2d& to) {
  preservingCropCenter([this, from, to] {
    const cv::Mat toInput = invertTransformMatrix(getSettingsTransform(true, false));
    const cv::Point2d a = transformPoint(from, toInput), b = transformPoint(to, toInput);
    cv::Size2d size;
    {
      SharedLock guard(imageLock);
      size = inputSize;
    }
    const double diagonal = std::hypot(size.width, size.height);
    const double angleX = -(b.y - a.y) / diagonal, angleY = -(b.x - a.x) / diagonal;
    // Without an input there is no diagonal to measure the drag by; a tilt of NaN or infinity
    // would be stored and break every later render.
    if (!(diagonal > 0.0) || !std::isfinite(angleX) || !std::isfinite(angleY)) return;
    UniqueLock guard(cropLock);
    cropRotate.adjustPerspectiveRotationXY(angleX, 0.0);
    cropRotate.adjustPerspectiveRotationXY(0.0, angleY);
  });
}

void ImageProcessor::resetPerspectiveXY() {
  preservingCropCenter([this] {
    UniqueLock guard(cropLock);
    cropRotate.xyRotationMatrix = cv::Matx33d::eye();
    cropRotate.rotationZ = 0.0;
  });
}

void ImageProcessor::setPerspectiveFromSourceCorners(const std::array<cv::Point2d, 4>& corners) {
  {
    SharedLock imageGuard(imageLock);
    UniqueLock cropGuard(cropLock);
    cropRotate.setPerspectiveFromSourceCorners(corners, inputImage);
  }
  changed();
}

// ---- Falloff correction --------------------------------------------------------------------------

void ImageProcessor::setFalloffCorrectionEnabled(bool enabled) {
  {
    UniqueLock guard(falloffLock);
    inputFalloff.enabled = enabled;
  }
  changed();
}

void ImageProcessor::setFalloffCorrectionFromImage(const Image& image) {
  // Measured outside the lock: it reads only the flat field.
  profiles::Falloff measured = profiles::Falloff::fromImage(image);
  {
    UniqueLock guard(falloffLock);
    inputFalloff = std::move(measured);
  }
  changed();
}

void ImageProcessor::resetFalloffCorrection() {
  {
    UniqueLock guard(falloffLock);
    inputFalloff.brightnessMap = cv::Mat();
    inputFalloff.enabled = false;
  }
  changed();
}

cv::Mat ImageProcessor::getFalloffCorrectionMat() {
  // A copy: the map is shared with the profile (and the 1x1 map with every processor), and a
  // caller that wrote into it would change them all.
  SharedLock guard(falloffLock);
  if (inputFalloff.enabled && !inputFalloff.brightnessMap.empty()) return inputFalloff.brightnessMap.clone();
  return noopFalloffCalibrationMat.clone();
}

// ---- Analysis ------------------------------------------------------------------------------------

cv::Rect imageROIForShape(std::vector<cv::Point2d> shape, cv::Size imageSize) {
  std::vector<cv::Point> points;
  points.reserve(shape.size());
  for (const cv::Point2d& p : shape) {
    const double x = std::nearbyint(p.x), y = std::nearbyint(p.y);
    // Rounded into int, and far enough inside it that the box's sums below stay in range.
    constexpr double kLimit = INT_MAX / 4;
    if (!(std::abs(x) <= kLimit) || !(std::abs(y) <= kLimit)) return {};
    points.emplace_back(static_cast<int>(x), static_cast<int>(y));
  }
  if (points.empty()) return {};
  const cv::Rect r = cv::boundingRect(points);
  cv::Rect clipped(std::max(r.x, 0), std::max(r.y, 0),
                   r.width + std::min(r.x, 0) + std::min(imageSize.width - (r.x + r.width), 0),
                   r.height + std::min(r.y, 0) + std::min(imageSize.height - (r.y + r.height), 0));
  if (clipped.width <= 0 || clipped.height <= 0) return {};
  return clipped;
}

std::vector<cv::Point2d> ImageProcessor::getAnalysisShape(bool relativeToROI) {
  const cv::Rect2d c = getCrop();
  cv::Size2d size;
  {
    SharedLock guard(imageLock);
    size = inputSize;
  }
  if (c == cv::Rect2d(0, 0, size.width, size.height)) return {};
  const cv::Mat toInput = invertTransformMatrix(getSettingsTransform(true, false));
  std::vector<cv::Point2d> shape;
  for (const cv::Point2d& corner : {cv::Point2d(c.x, c.y), cv::Point2d(c.x + c.width, c.y),
                                    cv::Point2d(c.x + c.width, c.y + c.height), cv::Point2d(c.x, c.y + c.height)}) {
    shape.push_back(transformPoint(corner, toInput));
  }
  if (relativeToROI) {
    const cv::Size rounded(static_cast<int>(std::nearbyint(size.width)), static_cast<int>(std::nearbyint(size.height)));
    const cv::Point2d origin = imageROIForShape(shape, rounded).tl();
    for (cv::Point2d& p : shape) p -= origin;
  }
  return shape;
}

cv::Rect ImageProcessor::getAnalysisRect() {
  const std::vector<cv::Point2d> shape = getAnalysisShape(false);
  cv::Size2d size;
  {
    SharedLock guard(imageLock);
    size = inputSize;
  }
  if (shape.empty()) return {0, 0, static_cast<int>(size.width), static_cast<int>(size.height)};
  return imageROIForShape(shape, cv::Size(static_cast<int>(std::nearbyint(size.width)),
                                          static_cast<int>(std::nearbyint(size.height))));
}

double ImageProcessor::getSuggestedCameraExposureAdjustment(const Image& image) {
  std::unique_ptr<VisualLogger> logger;
  if (!debugPath.empty()) logger = std::make_unique<VisualLogger>(debugPath, msg::kLogCameraAdjustment);

  // The analysed area is the crop's, in the processor's input; a frame of another size only
  // gives the part that lies inside it.
  const cv::Rect area = getAnalysisRect() & cv::Rect(0, 0, image.mat.cols, image.mat.rows);
  if (area.width < 1 || area.height < 1) return 1.0;

  cv::Mat small = image.mat(area);
  constexpr int kSide = 128;
  if (area.width > kSide || area.height > kSide) {
    const double scale = double(kSide) / std::max(area.width, area.height);
    const cv::Size size(std::max(1, static_cast<int>(std::nearbyint(area.width * scale))),
                        std::max(1, static_cast<int>(std::nearbyint(area.height * scale))));
    cv::resize(small, small, size, 0, 0, cv::INTER_LINEAR);
  }
  const cv::Mat mask = getCenterWeightedMask(small.size(), 3.0, 0.0);
  if (logger) {
    logger->log(small, msg::kLogThumbnail);
    logger->log(mask, msg::kLogCenterWeightedMask);
  }

  double brightest = 0.0;
  for (int channel = 0; channel < std::min(3, small.channels()); ++channel) {
    const Histogram histogram(small, mask, channel);
    const double white = _normalisedLevel(histogram.whitePoint(0.02), small.depth(), image.format.colorSpace);
    const double average = _normalisedLevel(histogram.average(0), small.depth(), image.format.colorSpace);
    if (logger) {
      logger->log(msg::kLogWhitePoint + std::to_string(channel) + msg::kLogIs + std::to_string(white));
      logger->log(msg::kLogAverage + std::to_string(channel) + msg::kLogIs + std::to_string(average));
    }
    brightest = std::max(brightest, white);
  }
  // Nothing above black gives no measure to scale by (0.8 / 0 would be infinite).
  if (!(brightest > 0.0)) return 1.0;
  if (brightest <= 0.8) return 0.8 / brightest;
  if (brightest > 0.85) return 0.85 / brightest;
  return 1.0;
}

// ---- Loading -------------------------------------------------------------------------------------

bool ImageProcessor::loadImageFromPath(std::string path) {
  Image image;
  const bool loaded = ImageLoader::loadImageFromPath(std::move(path), image, false);
  if (loaded) setImage(image);
  return loaded;
}

bool ImageProcessor::loadImageFromBuffer(std::string name, const void* data, size_t size) {
  Image image;
  const bool loaded = ImageLoader::loadImageFromBuffer(std::move(name), data, size, image, false);
  if (loaded) setImage(image);
  return loaded;
}

}  // namespace halidor
