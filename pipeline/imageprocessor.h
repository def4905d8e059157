// The editable state of one conversion (process, crop and rotation, light-falloff correction,
// input image) with its JSON form, the processor properties, and its full-resolution render
// in tiles through the GL renderer.
//
// The processor properties are a bare JSON object {"cropRotate", "inputFalloff", "process"},
// each a class envelope; any subset may be applied.
//
// Threads: a processor is used by one thread at a time (an editing thread, or the render
// thread for renders), but may be read from a second one. Four reader-writer locks guard its
// parts; an operation that holds several takes them in the order processLock, imageLock,
// cropLock, falloffLock, and emits its signals after releasing them. The one exception is
// the process's own change signal, forwarded to `changed` from inside the process's
// operations while processLock is held exclusively: a slot of `changed` must not call back
// into this processor (getProperties would deadlock). Rendering runs on the render thread,
// which owns the GLRenderer.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "core/image.h"
#include "core/imageformat.h"
#include "core/serializable.h"
#include "core/signal.h"
#include "pipeline/croprotate.h"
#include "process/process.h"
#include "profiles/falloff.h"

namespace halidor {

class GLRenderer;

/// Margin in input pixels read around each tile's region, so that the input passes see real content at seams.
inline constexpr int kRenderTileMargin = 10;

/// One tile of a tiled render: where it lands in the output and what part of the input it reads.
struct RenderTile {
  /// The tile in output pixels; tiles do not overlap.
  cv::Rect tile;
  /// The input region the tile reads (margin included, clipped to the input); empty when the tile is skipped.
  cv::Rect region;
  /// Region pixels to tile pixels (3x3 CV_64F); empty when the tile is skipped.
  cv::Mat regionToTile;

  /// True when the tile's input region lies outside the input, so nothing is rendered for it.
  bool skipped() const { return region.width < 1 || region.height < 1; }
};

/// The tiles of one render, row by row from the top, left to right.
struct RenderTilePlan {
  /// Size of the whole output; (0, 0) when the crop gives no image.
  cv::Size output;
  /// The tiles; empty when `output` is empty.
  std::vector<RenderTile> tiles;
};

// `inputToOutput` maps input pixels to output pixels (the settings transform), `cropSize` is
// the crop's size in output pixels (rounded half to even), `limit` the largest tile the GPU
// takes. A crop size below 1 or not finite, or past the int range, gives an empty plan; so
// does a transform that is not invertible. A tile whose region is not finite is skipped.
/// Splits a render into tiles no larger than `limit`, each with its input region and transform; pure.
RenderTilePlan planRenderTiles(const cv::Mat& inputToOutput, const cv::Size2d& cropSize, const cv::Size& inputSize,
                               const cv::Size& limit);

/// Called after each rendered or skipped tile with the count done so far and the total; on the render thread.
using RenderProgress = std::function<void(int tilesDone, int tilesTotal)>;

/// The editable state of one conversion and its render; always held by std::shared_ptr.
class ImageProcessor : public Serializable {
 public:
  /// The source pixels with their format; empty until setImage.
  Image inputImage;
  /// A second copy of the input's format, read by the renderer set-up.
  ImageFormat inputFormat;
  /// Width (columns) and height (rows) of the input; (0, 0) without one.
  cv::Size2d inputSize{0, 0};
  /// Class name of the wanted process.
  std::string processType = "process.Digital";
  /// The conversion process; a digital process from construction.
  std::shared_ptr<Process> process;
  /// Orientation, flip, crop and rotations.
  CropRotate cropRotate;
  /// Light-falloff correction of the input; empty and disabled by default.
  profiles::Falloff inputFalloff;

  /// Raised by every change of state (see the file comment for the threads it fires on).
  Signal<> changed;
  /// Raised when automatic settings were made current.
  Signal<> autoSettingsApplied;
  /// Raised by setImage.
  Signal<> imageChanged;

  /// When automatic settings were last computed; construction time minus an hour at first.
  std::chrono::steady_clock::time_point lastAutoSettingsTime;
  /// Size of the target object, in the unit of targetObjectDistance; (0, 0) when none.
  cv::Size2d targetObjectSize{0, 0};
  /// Horizontal field of view, degrees, of the camera that photographed the target object; 0 when none.
  double targetObjectFieldOfView = 0.0;
  /// Distance to the target object; 0 when none.
  double targetObjectDistance = 0.0;

  /// Guards process and processType.
  mutable std::shared_timed_mutex processLock;
  /// Guards cropRotate.
  mutable std::shared_timed_mutex cropLock;
  /// Guards inputImage, inputFormat and inputSize.
  mutable std::shared_timed_mutex imageLock;
  /// Guards inputFalloff.
  mutable std::shared_timed_mutex falloffLock;

  /// Folder for debug logs; empty (nothing sets it), so no log is written.
  static std::string debugPath;
  /// The 1x1 CV_32F map of 1.0 used when no falloff correction applies; filled by the first constructor.
  static cv::Mat noopFalloffCalibrationMat;
  /// Guards the first filling of noopFalloffCalibrationMat.
  static std::mutex noopFalloffCalibrationMatMutex;

  /// A digital process, default crop, no falloff correction, no image.
  ImageProcessor();
  /// Disconnects every slot of the three signals.
  ~ImageProcessor() override;
  ImageProcessor(const ImageProcessor&) = delete;
  ImageProcessor& operator=(const ImageProcessor&) = delete;

  /// "image.Virtual".
  std::string className() const override;
  /// {"cropRotate", "inputFalloff", "process"}, each the component's class envelope.
  nlohmann::json getProperties() const override;
  /// Applies the keys present (crop, falloff, process, in that order); always true and always emits `changed`.
  bool applyProperties(const nlohmann::json& properties) override;

  /// Stores the wanted process class and replaces the process when it differs.
  void setProcessType(std::string type);
  /// The wanted process class.
  std::string getProcessType() const;
  /// Makes `process` agree with `processType`: a fresh process of that class (digital for unknown names) if not.
  void updateProcess();
  /// Blocks (false) or unblocks (true) all three signals.
  void setEventsEnabled(bool enabled);
  /// Runs `fn` with all four locks held in shared mode.
  void withReadLock(const std::function<void()>& fn);
  /// Milliseconds since lastAutoSettingsTime, on the steady clock.
  long timeSinceLastAutoSettingsCalculation();
  /// True when an input image is set.
  bool hasInputImage() const;
  /// A copy of the input image (pixels shared).
  Image getInputImage();
  /// Drops the image and crop, applies `properties` silently, sets `image` unless empty; then emits `changed`.
  void reset(nlohmann::json properties, Image image);

  /// Makes `image` the input (pixels shared); adopts its orientation when the crop has none.
  void setImage(const Image& image);
  /// Sets the crop from a rectangle in oriented input pixels (the space of getCrop); emits `changed`.
  void setCrop(cv::Rect2d rect);
  /// The centred crop (oriented pixels) framing an object of `objectSize` at `distance` for a horizontal field of view.
  cv::Rect2d getSuggestedCropForTargetObject(cv::Size2d objectSize, double fieldOfViewDegrees, double distance);
  /// Input pixels to output pixels: perspective and Z rotation, orientation and flip, then the crop's shift.
  cv::Mat getSettingsTransform(bool perspective, bool crop);
  /// The orientation and flip transform for the input's size.
  cv::Mat getOrientationTransform();
  /// The crop in pixels of the oriented input.
  cv::Rect2d getCrop();

  // Holds processLock exclusively: the process's set-up may change the process itself.
  /// Gives the renderer this processor's program, uniforms, tables and falloff map; render thread.
  void updateRenderer(std::shared_ptr<GLRenderer> renderer);
  // The read-back of every tile is half-float RGBA in `colorSpace`; the area of a skipped tile
  // is zero. Empty (default format) without an input, for a crop that gives no pixels, and
  // when every tile is skipped. The float argument is not read.
  /// The full-resolution output, rendered in tiles; render thread.
  Image makeProcessedImage(std::shared_ptr<GLRenderer> renderer, ColorSpace colorSpace, float);
  // Each tile goes straight to the file's pixel type (8 or 16 bits, BGR) as it is read back,
  // which gives the same file as converting the whole of makeProcessedImage. False, with a
  // line on standard output, when there is nothing to write or saveMat fails; nothing is
  // then written. The float argument is not read.
  /// Renders the output and writes it by the path's extension (JPEG or TIFF); true when the file was written.
  bool renderToImageFile(std::shared_ptr<GLRenderer> renderer, std::string path, ColorSpace colorSpace, int bitDepth,
                         float);

  /// Sets what is told after each tile of the following renders (empty for nothing).
  void setRenderProgress(RenderProgress progress);

  // ---- Edits and automatic settings (imageprocessor_edits.cpp) -------------------------------
  // Every edit emits `changed` once its locks are released. Angles are radians; points and
  // rectangles are in pixels of the oriented input unless a comment says otherwise.

  // Runs on the render thread and calls the renderer directly. Writes only the process's
  // automatic values (under processLock); its current values change in applyAutoSettings.
  // False, with nothing changed, without an input image; false, with only the simple values
  // written, when the crop gives no image to search on. Emits nothing.
  /// Finds automatic exposure and colour balance for the input by rendered trials (three passes).
  bool calculateAutoSettings(std::shared_ptr<GLRenderer> renderer);
  /// Makes the automatic values current (processLock alone, exclusive), then emits `changed` and `autoSettingsApplied`.
  void applyAutoSettings();
  /// Mirrors the orientation horizontally (EXIF orientation table; the flip flag stays).
  void flipHorizontally();
  /// Turns the orientation a quarter clockwise.
  void rotateClockwise();
  /// Turns the orientation a quarter counter-clockwise.
  void rotateCounterClockwise();
  /// The whole frame and no Z rotation.
  void resetCrop();
  /// Stores the target object (size, horizontal field of view in degrees, distance) and applies its crop.
  void useSuggestedCropForTargetObject(cv::Size2d objectSize, double fieldOfViewDegrees, double distance);
  /// Sets the crop for the stored target object when there is an image and the object is complete.
  void applySuggestedCropForTargetObject();
  // Throws std::bad_function_call for an empty `fn` before anything changes. Takes no lock
  // of its own; `fn` takes cropLock itself.
  /// Runs a geometry change and moves the crop (same size) so that its centre stays on the same image content.
  void preservingCropCenter(std::function<void()> fn);
  /// Adds to the Z rotation (kept within +-pi/4), keeping the crop's centre on its content.
  void rotateZ(double radians);
  /// The Z rotation.
  double getRotationZ();
  // A drag with no input size (no diagonal) or through a transform that cannot be inverted
  // changes nothing.
  /// Tilts about X for a vertical and about Y for a horizontal drag, one radian per input diagonal.
  void adjustPerspectiveXY(const cv::Point2d& from, const cv::Point2d& to);
  /// No tilt and no Z rotation, keeping the crop's centre on its content.
  void resetPerspectiveXY();
  /// Fits tilt and Z rotation so that the quad with these corners (input pixels) becomes axis-aligned, and crops to it.
  void setPerspectiveFromSourceCorners(const std::array<cv::Point2d, 4>& corners);
  /// Turns the falloff correction on or off.
  void setFalloffCorrectionEnabled(bool enabled);
  /// Replaces the falloff correction by the one measured from a flat-field image.
  void setFalloffCorrectionFromImage(const Image& image);
  /// Drops the brightness map and disables the correction (the profile's strings stay).
  void resetFalloffCorrection();
  /// A copy of the brightness map in use, or of the 1x1 map of 1.0 when no correction applies.
  cv::Mat getFalloffCorrectionMat();
  /// The crop's corners in input pixels (empty for the whole frame); relative to getAnalysisRect's corner when asked.
  std::vector<cv::Point2d> getAnalysisShape(bool relativeToROI);
  /// The input pixels the crop covers, clipped to the input; the whole input for a full-frame crop.
  cv::Rect getAnalysisRect();
  // `image` is the processor's input or another copy of the same frame (the analysed area is
  // clipped to it). 1.0 when the area is empty or nothing in it is brighter than black.
  /// Factor for the camera exposure that brings the brightest channel's white point of the analysed area to 0.8-0.85.
  double getSuggestedCameraExposureAdjustment(const Image& image);
  /// Loads a file through the image loaders and sets it as the input; the loader's result.
  bool loadImageFromPath(std::string path);
  /// Loads an image from memory (`name` gives its type by extension) and sets it as the input; the loader's result.
  bool loadImageFromBuffer(std::string name, const void* data, size_t size);

 private:
  /// Receives each read-back tile with the output's size: on a worker thread, one at a time, in order.
  using TileSink = std::function<void(cv::Size output, const RenderTile& tile, const Image& pixels)>;
  /// Renders every tile of the current state, handing each read-back to `sink`; the number of tiles rendered.
  int _renderTiles(const std::shared_ptr<GLRenderer>& renderer, ColorSpace colorSpace, const TileSink& sink);

  Signal<>::ScopedConnection processConnection_;  // the process's signal forwarded to `changed`
  RenderProgress renderProgress_;
};

// Points are rounded to the nearest integer (halves to even). A shape wholly outside the
// image, or with a point that is not finite or past the int range, gives an empty rectangle.
/// The bounding box of `shape` clipped to (0, 0, imageSize).
cv::Rect imageROIForShape(std::vector<cv::Point2d> shape, cv::Size imageSize);

}  // namespace halidor
