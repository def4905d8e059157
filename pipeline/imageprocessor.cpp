/*
 * Turns stored JSON and new pixels into one consistent conversion state, and supplies the
 * transforms that place the crop on the input. Settings enter through applyProperties and pixels
 * through setImage; reset runs them in that order, so whichever finds an image with no orientation
 * set adopts the image's own. The crop is stored against the unoriented input, while setCrop and
 * getCrop speak in oriented pixels and convert through getSettingsTransform. Methods here take and
 * release their own locks, so one that calls another first leaves its locked block, and `changed`
 * is raised only after that.
 */
#include "pipeline/imageprocessor.h"

#include <cmath>
#include <cstdio>

#include "core/transform2d.h"
#include "pipeline/messages.h"
#include "pipeline/viewport.h"
#include "process/processfactory.h"

namespace halidor {

namespace {

using SharedLock = std::shared_lock<std::shared_timed_mutex>;
using UniqueLock = std::unique_lock<std::shared_timed_mutex>;

}  // namespace

std::string ImageProcessor::debugPath;
cv::Mat ImageProcessor::noopFalloffCalibrationMat;
std::mutex ImageProcessor::noopFalloffCalibrationMatMutex;

// With `process` still null, updateProcess builds one from the default processType, so later
// methods can use `process` without a null test.
ImageProcessor::ImageProcessor() {
  updateProcess();
  // An hour back, so the first automatic-settings run never looks recent.
  lastAutoSettingsTime = std::chrono::steady_clock::now() - std::chrono::seconds(3600);
  // The map is shared by all processors, so two constructors on different threads could both find
  // it empty; the lock lets one fill it and the other reuse it.
  std::lock_guard<std::mutex> lock(noopFalloffCalibrationMatMutex);
  if (noopFalloffCalibrationMat.empty()) noopFalloffCalibrationMat = cv::Mat(1, 1, CV_32F, cv::Scalar(1.0));
}

ImageProcessor::~ImageProcessor() {
  changed.disconnect_all();
  autoSettingsApplied.disconnect_all();
  imageChanged.disconnect_all();
}

std::string ImageProcessor::className() const { return "image.Virtual"; }

nlohmann::json ImageProcessor::getProperties() const {
  // The Part asks for processLock only; the crop and falloff locks (in lock order) also keep
  // a second reader from seeing a half-applied edit.
  SharedLock processGuard(processLock);
  SharedLock cropGuard(cropLock);
  SharedLock falloffGuard(falloffLock);
  nlohmann::json properties = nlohmann::json::object();
  properties["cropRotate"] = cropRotate.toJSON();
  properties["inputFalloff"] = inputFalloff.toJSON();
  properties["process"] = process->toJSON();
  return properties;
}

bool ImageProcessor::applyProperties(const nlohmann::json& properties) {
  if (properties.is_object()) {
    if (properties.contains("cropRotate")) {
      // The image is only read here; imageLock comes before cropLock.
      SharedLock imageGuard(imageLock);
      UniqueLock cropGuard(cropLock);
      cropRotate.setStateFromJSON(properties["cropRotate"]);
      // Only an orientation of 0 is replaced, so a stored one wins over the image's. Without an
      // image the 0 stays, and setImage fills it in later.
      if (!inputImage.mat.empty() && static_cast<int>(cropRotate.orientation) == 0) {
        cropRotate.orientation = inputFormat.orientation;
      }
    }
    if (properties.contains("inputFalloff")) {
      std::puts(pipelinemsg::kSettingInputFalloff);
      UniqueLock falloffGuard(falloffLock);
      inputFalloff.setStateFromJSON(properties["inputFalloff"]);
    }
    if (properties.contains("process")) {
      const nlohmann::json envelope = properties["process"];
      if (envelope.is_object() && envelope.contains("class")) {
        const nlohmann::json& type = envelope["class"];
        if (type.is_string()) {
          // The class is switched before the state is applied, so the settings reach a process of
          // the named type. It must also precede the exclusive lock below, because setProcessType
          // takes processLock itself. An envelope without a class goes to the current process.
          setProcessType(type.get<std::string>());
        } else {
          std::printf("%s%s\n", pipelinemsg::kInvalidProcessType, envelope.dump().c_str());
        }
      }
      UniqueLock processGuard(processLock);
      process->setStateFromJSON(envelope);
    }
  }
  changed();
  return true;
}

void ImageProcessor::setProcessType(std::string type) {
  {
    UniqueLock guard(processLock);
    processType = std::move(type);
  }
  updateProcess();
}

std::string ImageProcessor::getProcessType() const {
  SharedLock guard(processLock);
  return processType;
}

void ImageProcessor::updateProcess() {
  {
    // A cheap shared check first: when the class already matches, the process and its settings are
    // kept and no signal is raised.
    SharedLock guard(processLock);
    if (process && process->className() == processType) return;
  }
  {
    UniqueLock guard(processLock);
    if (process && process->className() == processType) return;  // replaced meanwhile
    std::shared_ptr<Process> made = createProcess(processType);
    // A name no process has gives the digital process, and a file naming it loses its
    // settings once the properties are stored back: say so.
    if (!processType.empty() && made->className() != processType) {
      std::printf(pipelinemsg::kUnknownProcessType, processType.c_str(), made->className().c_str());
    }
    process = std::move(made);
    // The name of the class really made replaces the requested one. Otherwise an unknown name
    // would never match, and each later call would build a fresh process and discard the settings.
    processType = process->className();
    processConnection_ = process->changed->connect(changed);
  }
  changed();
}

void ImageProcessor::setEventsEnabled(bool enabled) {
  for (Signal<>* signal : {&changed, &autoSettingsApplied, &imageChanged}) {
    if (enabled) {
      signal->unblock();
    } else {
      signal->block();
    }
  }
}

// `fn` should read the members directly: a getter such as getCrop would lock a mutex this thread
// already holds, which can deadlock once a writer is waiting.
void ImageProcessor::withReadLock(const std::function<void()>& fn) {
  SharedLock processGuard(processLock);
  SharedLock imageGuard(imageLock);
  SharedLock cropGuard(cropLock);
  SharedLock falloffGuard(falloffLock);
  fn();
}

long ImageProcessor::timeSinceLastAutoSettingsCalculation() {
  const auto elapsed = std::chrono::steady_clock::now() - lastAutoSettingsTime;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool ImageProcessor::hasInputImage() const {
  SharedLock guard(imageLock);
  return !inputImage.mat.empty();
}

Image ImageProcessor::getInputImage() {
  SharedLock guard(imageLock);
  return inputImage;
}

void ImageProcessor::reset(nlohmann::json properties, Image image) {
  // The caller's blocked states come back afterwards (a caller that had silenced the
  // processor keeps it silent).
  Signal<>* const signals[] = {&changed, &autoSettingsApplied, &imageChanged};
  bool wasBlocked[3];
  for (int i = 0; i < 3; ++i) {
    wasBlocked[i] = signals[i]->blocked();
    signals[i]->block();
  }
  {
    // Emptying the old image before the properties are applied keeps applyProperties from giving
    // the new crop the old image's orientation.
    UniqueLock guard(imageLock);
    inputImage = Image();
    inputSize = cv::Size2d(0, 0);
  }
  {
    UniqueLock guard(cropLock);
    cropRotate = CropRotate();
  }
  applyProperties(properties);
  for (int i = 0; i < 3; ++i) {
    if (!wasBlocked[i]) signals[i]->unblock();
  }
  // Runs after unblocking, so listeners hear `imageChanged`; with an empty image they get only
  // `changed`.
  if (!image.mat.empty()) setImage(image);
  changed();
}

void ImageProcessor::setImage(const Image& image) {
  const cv::Size2d size(image.mat.cols, image.mat.rows);
  bool sizeChanged = false;
  {
    UniqueLock guard(imageLock);
    sizeChanged = inputSize != size;
    inputImage = image;
    inputSize = size;
    inputFormat = image.format;
  }
  {
    UniqueLock guard(cropLock);
    if (static_cast<int>(cropRotate.orientation) == 0) cropRotate.orientation = image.format.orientation;
  }
  // Only a new frame size recomputes the target crop, so another frame of the same size keeps the
  // crop as edited. No lock is held here because both calls below take imageLock and cropLock.
  if (sizeChanged && !image.mat.empty() && targetObjectFieldOfView != 0.0 && targetObjectDistance != 0.0) {
    setCrop(getSuggestedCropForTargetObject(targetObjectSize, targetObjectFieldOfView, targetObjectDistance));
  }
  imageChanged();
}

void ImageProcessor::setCrop(cv::Rect2d rect) {
  const cv::Mat orientation = getSettingsTransform(false, false);
  cv::Size2d size;
  {
    SharedLock guard(imageLock);
    size = inputSize;
  }
  {
    UniqueLock guard(cropLock);
    // The inverse orientation brings the rectangle back to input axes. For a 4000x3000 input
    // turned a quarter, a 3000x2000 rectangle becomes 2000x3000 and is stored as the size
    // fractions 0.5 and 1.
    cropRotate.setCrop(transformBounds(rect, invertTransformMatrix(orientation)), size);
  }
  changed();
}

cv::Rect2d ImageProcessor::getSuggestedCropForTargetObject(cv::Size2d objectSize, double fieldOfViewDegrees,
                                                           double distance) {
  cv::Size2d size;
  {
    SharedLock guard(imageLock);
    size = inputSize;
  }
  cv::Size2d orientedObject, orientedImage;
  {
    SharedLock guard(cropLock);
    orientedObject = transformSize(objectSize, cropRotate.getOrientationTransform(objectSize));
    orientedImage = transformSize(size, cropRotate.getOrientationTransform(size));
  }
  // An object without area has nothing to frame, so the whole oriented image is suggested. Past
  // this point distance and field of view must not be zero; setImage and
  // applySuggestedCropForTargetObject test both before calling.
  if (objectSize.width * objectSize.height == 0.0) return {0, 0, orientedImage.width, orientedImage.height};
  // Pixels per unit of length at the object's distance, from the unrotated input width.
  const double pixelsPerUnit = size.width / (2.0 * distance * std::tan(fieldOfViewDegrees * M_PI / 180.0 / 2.0));
  const cv::Size2d objectPixels = orientedObject * pixelsPerUnit;
  // Capping at 1 lets an oversized object shrink to fit but never enlarges a small one. For a
  // 4000x3000 unrotated input, 90 degrees and distance 100, there are 4000 / 200 = 20 pixels per
  // unit, so a 50x40 object gives a 1000x800 crop at (1500, 1100).
  const double zoom = std::min(getAspectFitZoom(objectPixels, orientedImage), 1.0);
  const cv::Size2d crop = objectPixels * zoom;
  return {orientedImage.width / 2 - crop.width / 2, orientedImage.height / 2 - crop.height / 2, crop.width,
          crop.height};
}

cv::Mat ImageProcessor::getSettingsTransform(bool perspective, bool crop) {
  cv::Mat m = makeIdentityMatrix();
  {
    SharedLock imageGuard(imageLock);
    SharedLock cropGuard(cropLock);
    // Each step multiplies on the left, so a point is tilted and rotated first, then oriented,
    // then shifted by the crop. The perspective step has to come first because it works about the
    // centre of the unoriented input.
    if (perspective) m = cropRotate.getPerspectiveTransform(inputSize) * m;
    m = cropRotate.getOrientationTransform(inputSize) * m;
  }
  if (crop) {
    // getCrop calls back into this method, but with `crop` false, so the recursion stops there. It
    // also takes both locks again, hence the block closed above.
    const cv::Rect2d c = getCrop();
    m = makeTranslationMatrix(cv::Point2d(-c.x, -c.y)) * m;
  }
  return m;
}

cv::Mat ImageProcessor::getOrientationTransform() {
  SharedLock imageGuard(imageLock);
  SharedLock cropGuard(cropLock);
  return cropRotate.getOrientationTransform(inputSize);
}

cv::Rect2d ImageProcessor::getCrop() {
  cv::Rect2d r;
  {
    SharedLock imageGuard(imageLock);
    SharedLock cropGuard(cropLock);
    r = cropRotate.getCrop(inputSize);
  }
  // Orientation alone is applied, so tilt and Z rotation move the image content beneath an upright
  // crop rather than the crop itself.
  return transformBounds(r, getSettingsTransform(false, false));
}

void ImageProcessor::setRenderProgress(RenderProgress progress) { renderProgress_ = std::move(progress); }

}  // namespace halidor
