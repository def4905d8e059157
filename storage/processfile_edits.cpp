// Edits and renders of a process file through a fresh ImageProcessor: plain edits on the
// caller's thread, edits with the renderer and thumbnail renders on the render thread.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>

#include "gpu/renderqueue.h"
#include "pipeline/imageprocessor.h"
#include "storage/messages.h"
#include "storage/processfile.h"

namespace halidor::storage {
namespace {

using nlohmann::json;

// Priorities on the render queue: thumbnails overtake waiting edits and exports.
constexpr int kEditPriority = 0;
constexpr int kThumbnailPriority = 1;

// Waiting on the render queue from its own worker would hang for ever: a programming error,
// which stops the process at once instead (in every build).
void _checkNotOnRenderThread() {
  if (!HeadlessRenderQueue::isRenderThread()) return;
  std::fprintf(stderr, storagemsg::kCheckFailed, storagemsg::kWaitOnRenderThread);
  std::abort();
}

std::future<void> _runOnRenderThread(std::function<void(std::shared_ptr<GLRenderer>)> fn, int priority) {
  _checkNotOnRenderThread();
  return HeadlessRenderQueue::defaultQueue()->run(std::move(fn), priority);
}

std::shared_ptr<ImageProcessor> _processorWith(const json& properties) {
  auto processor = std::make_shared<ImageProcessor>();
  processor->applyProperties(properties);
  return processor;
}

}  // namespace

void ProcessFile::edit(std::function<void(std::shared_ptr<ImageProcessor>)> fn) {
  const std::shared_ptr<ImageProcessor> processor = _processorWith(getProcessorProperties());
  fn(processor);
  setProcessorProperties(processor->getProperties());
}

void ProcessFile::editWithRenderer(
    std::function<void(std::shared_ptr<ImageProcessor>, std::shared_ptr<GLRenderer>)> fn) {
  // The task refers to `fn` and to this object without owning them: both live on because
  // this call waits for the task.
  _runOnRenderThread(
      [this, &fn](std::shared_ptr<GLRenderer> renderer) {
        const std::shared_ptr<ImageProcessor> processor = _processorWith(getProcessorProperties());
        fn(processor, renderer);
        setProcessorProperties(processor->getProperties());
      },
      kEditPriority)
      .get();
}

void ProcessFile::applyProcessorProperties(const json& properties, bool autoSettings) {
  if (!autoSettings) {
    edit([&properties](std::shared_ptr<ImageProcessor> processor) { processor->applyProperties(properties); });
    return;
  }
  const Image copy = getInputThumbnail(0);
  editWithRenderer([&copy, &properties](std::shared_ptr<ImageProcessor> processor,
                                        std::shared_ptr<GLRenderer> renderer) {
    processor->setImage(copy);
    processor->applyProperties(properties);
    processor->calculateAutoSettings(renderer);
    processor->applyAutoSettings();
  });
}

void ProcessFile::rotateClockwise() {
  edit([](std::shared_ptr<ImageProcessor> processor) { processor->rotateClockwise(); });
}

void ProcessFile::rotateCounterClockwise() {
  edit([](std::shared_ptr<ImageProcessor> processor) { processor->rotateCounterClockwise(); });
}

void ProcessFile::flipHorizontally() {
  edit([](std::shared_ptr<ImageProcessor> processor) { processor->flipHorizontally(); });
}

Image ProcessFile::renderOutputThumbnail(int longSide) {
  // Checked here too, before the CPU work, so a wrong caller stops at its own call.
  _checkNotOnRenderThread();
  const std::shared_ptr<ImageProcessor> processor = _processorWith(getProcessorProperties());
  Image copy = getInputThumbnail(0);

  std::ostringstream line;
  line << storagemsg::kInputImage << "[" << double(copy.mat.cols) << " x " << double(copy.mat.rows) << "]\n";
  std::fputs(line.str().c_str(), stdout);

  processor->setImage(copy);
  const cv::Rect2d crop = processor->getCrop();
  // Size the input so that the cropped output's long side is about longSide. Without pixels
  // the share is not a number (or infinite) and changes nothing.
  const int inputLong = std::max(copy.mat.cols, copy.mat.rows);
  const double cropShare = std::max(crop.width, crop.height) / double(inputLong);
  if (cropShare < 1.0) {
    // A crop of (almost) nothing would overflow the int: such a size only means "no downscale".
    const double scaled = longSide / cropShare;
    longSide = scaled < double(INT_MAX) ? int(scaled) : INT_MAX;
  }
  if (longSide >= 1 && longSide < inputLong) {
    copy = makeThumbnail(copy, longSide, cv::INTER_LANCZOS4);
    processor->setImage(copy);
  }

  // The processor was made and given its image here; from now on only the render thread
  // uses it, while this thread waits.
  Image result;
  _runOnRenderThread(
      [&processor, &result](std::shared_ptr<GLRenderer> renderer) {
        result = processor->makeProcessedImage(renderer, sRGB, 0);
      },
      kThumbnailPriority)
      .get();
  return result;
}

}  // namespace halidor::storage
