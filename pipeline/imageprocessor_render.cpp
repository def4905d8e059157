// The image processor's tiled render: the tile planner, the renderer set-up and the render
// loop, which overlaps the CPU conversions of neighbouring tiles with the GPU render of the
// current one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/transform2d.h"
#include "gpu/egl_context.h"
#include "gpu/gl_renderer.h"
#include "gpu/gl_texture.h"
#include "gpu/ioqueue.h"
#include "gpu/programs.h"
#include "io/imageloader.h"
#include "io/imagesaver.h"
#include "pipeline/imageprocessor.h"
#include "pipeline/messages.h"

namespace halidor {

namespace {

using SharedLock = std::shared_lock<std::shared_timed_mutex>;

// Rounding to the nearest integer, halves to even (the default floating-point rounding mode).
double _rint(double v) { return std::nearbyint(v); }

// Whether `v` is a whole-number candidate for int: finite and inside int's range once
// rounded. Converting anything else to int is undefined behaviour.
bool _fitsInt(double v) {
  return std::isfinite(v) && v >= static_cast<double>(std::numeric_limits<int>::min()) &&
         v <= static_cast<double>(std::numeric_limits<int>::max());
}

bool _finiteRect(const cv::Rect2d& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// The input region read for one tile: the rounded bounds B of the tile in input pixels, grown
// by the margin on every side, cut at the input's edges. False when B is not usable.
bool _tileRegion(const cv::Rect2d& bounds, const cv::Size& inputSize, cv::Rect& region) {
  if (!_finiteRect(bounds)) return false;
  const double bx = _rint(bounds.x), by = _rint(bounds.y), bw = _rint(bounds.width), bh = _rint(bounds.height);
  if (!_fitsInt(bx) || !_fitsInt(by) || !_fitsInt(bw) || !_fitsInt(bh)) return false;
  // 64-bit arithmetic: the sums of int-sized values below cannot overflow.
  auto axis = [](std::int64_t b, std::int64_t length, std::int64_t limit, std::int64_t& start, std::int64_t& size) {
    start = b - kRenderTileMargin;
    size = length + 2 * kRenderTileMargin;
    if (b <= kRenderTileMargin - 1) {
      // Starts at the first column (row); what lay before it is cut off.
      size += start;
      start = 0;
    }
    size = std::min(limit - start, size);
  };
  std::int64_t x0, y0, w, h;
  axis(static_cast<std::int64_t>(bx), static_cast<std::int64_t>(bw), inputSize.width, x0, w);
  axis(static_cast<std::int64_t>(by), static_cast<std::int64_t>(bh), inputSize.height, y0, h);
  if (w < 1 || h < 1) return false;
  region = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(w), static_cast<int>(h));
  return true;
}

// What one tile uploads, converted on a worker as the renderer itself would convert it.
struct TileUpload {
  cv::Mat input;
  cv::Mat falloff;
};

// The texture pixels of `region` as GLTextureManager makes them (continuous, 16-bit and
// float samples as half floats), so the upload on the render thread converts nothing.
cv::Mat _uploadPixels(const cv::Mat& region) {
  GLPixelFormat format = matPixelFormat(region, false);
  return prepMatForGL(region, format);
}

// Rows of a read-back tile converted at a time on their way to the file's depth.
constexpr int kConversionStripRows = 64;

// The factor saveMat converts samples of `depth` by for a file of `bitDepth` (8 or 16).
double _saveMatScale(int depth, int bitDepth) {
  if (depth == CV_32F || depth == CV_16F || depth == CV_64F) return bitDepth == 8 ? 255.0 : 65535.0;
  if (depth == CV_16U && bitDepth == 8) return 1.0 / 256.0;
  if (depth == CV_8U && bitDepth == 16) return 256.0;
  return 1.0;
}

}  // namespace

RenderTilePlan planRenderTiles(const cv::Mat& inputToOutput, const cv::Size2d& cropSize, const cv::Size& inputSize,
                               const cv::Size& limit) {
  RenderTilePlan plan;
  // A zero, negative or NaN crop (from a file or a caller) gives no image, never a 0 x 0 tile.
  const double outW = _rint(cropSize.width), outH = _rint(cropSize.height);
  if (!_fitsInt(outW) || !_fitsInt(outH) || outW < 1 || outH < 1) return plan;
  if (limit.width < 1 || limit.height < 1 || inputSize.width < 1 || inputSize.height < 1) return plan;
  if (inputToOutput.rows != 3 || inputToOutput.cols != 3 || !cv::checkRange(inputToOutput)) return plan;
  const double determinant = cv::determinant(inputToOutput);
  if (!std::isfinite(determinant) || determinant == 0.0) return plan;
  const cv::Mat outputToInput = invertTransformMatrix(inputToOutput);
  const int width = static_cast<int>(outW), height = static_cast<int>(outH);

  // The input extent decides how many tiles keep each tile's input within the limit.
  const cv::Rect2d extentBounds = transformBounds(cv::Rect2d(0, 0, width, height), outputToInput);
  if (!_finiteRect(extentBounds)) return plan;
  const double extW = std::max(_rint(extentBounds.width), outW);
  const double extH = std::max(_rint(extentBounds.height), outH);
  int cols = 1, rows = 1;
  if (extW > limit.width || extH > limit.height) {
    // Single-precision division, then the next integer up; never more tiles than pixels.
    const double c = std::ceil(static_cast<float>(extW) / static_cast<float>(limit.width));
    const double r = std::ceil(static_cast<float>(extH) / static_cast<float>(limit.height));
    cols = static_cast<int>(std::min(std::max(c, 1.0), outW));
    rows = static_cast<int>(std::min(std::max(r, 1.0), outH));
  }
  // 64-bit: rounding up, and the start of a column past the edge, can go beyond int.
  const std::int64_t tileW = (std::int64_t(width) + cols - 1) / cols, tileH = (std::int64_t(height) + rows - 1) / rows;

  plan.output = cv::Size(width, height);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      const std::int64_t x = col * tileW, y = row * tileH;
      // With many columns the last ones can start past the edge; they hold no pixels.
      if (x >= width || y >= height) continue;
      RenderTile t;
      t.tile = cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::min(tileW, width - x)),
                        static_cast<int>(std::min(tileH, height - y)));
      const cv::Mat toTile = makeTranslationMatrix(cv::Point2d(-t.tile.x, -t.tile.y)) * inputToOutput;
      const cv::Rect2d bounds =
          transformBounds(cv::Rect2d(0, 0, t.tile.width, t.tile.height), invertTransformMatrix(toTile));
      if (_tileRegion(bounds, inputSize, t.region)) {
        t.regionToTile = toTile * makeTranslationMatrix(cv::Point2d(t.region.x, t.region.y));
      } else {
        t.region = cv::Rect();
      }
      plan.tiles.push_back(std::move(t));
    }
  }
  return plan;
}

void ImageProcessor::updateRenderer(std::shared_ptr<GLRenderer> renderer) {
  // Exclusive: the set-up may change the process (a sensor chosen, a refit, a rebuilt table),
  // which a reader under a shared lock must not see half done.
  std::unique_lock<std::shared_timed_mutex> processGuard(processLock);
  ImageFormat format;
  {
    SharedLock imageGuard(imageLock);
    format = inputFormat;
  }
  process->updateRenderer(format, renderer);
  cv::Mat map;
  {
    SharedLock falloffGuard(falloffLock);
    if (inputFalloff.enabled && !inputFalloff.brightnessMap.empty()) map = inputFalloff.brightnessMap;
  }
  if (map.empty()) {
    renderer->set(programs::common::hasFalloffCalibrationTexture, 0);
    renderer->setTexture(programs::common::falloffCalibrationTexture, cv::Mat(1, 1, CV_32F, cv::Scalar(1.0)));
  } else {
    renderer->set(programs::common::hasFalloffCalibrationTexture, 1);
    renderer->setTexture(programs::common::falloffCalibrationTexture, map);
  }
}

int ImageProcessor::_renderTiles(const std::shared_ptr<GLRenderer>& renderer, ColorSpace colorSpace,
                                 const TileSink& sink) {
  Image input;
  {
    SharedLock guard(imageLock);
    input = inputImage;
  }
  if (input.mat.empty()) {
    std::printf("%s", pipelinemsg::kNothingToRenderNoImage);
    return 0;
  }
  // A crop size from a file or a caller that is not positive gives no image; getCrop's bounds
  // would turn a negative one positive.
  cv::Size2d storedCrop;
  {
    SharedLock guard(cropLock);
    storedCrop = cropRotate.cropSize;
  }
  const cv::Mat settings = getSettingsTransform(true, true);
  cv::Size2d crop = getCrop().size();
  if (!(storedCrop.width > 0.0) || !(storedCrop.height > 0.0)) {
    crop = cv::Size2d(storedCrop.width * input.mat.cols, storedCrop.height * input.mat.rows);
  }
  const cv::Size framebufferLimit = renderer->maxFramebufferSize(), textureLimit = renderer->maxTextureSize();
  const cv::Size limit(std::min({framebufferLimit.width, textureLimit.width, HEADLESS_RENDER_SURFACE_SIZE}),
                       std::min({framebufferLimit.height, textureLimit.height, HEADLESS_RENDER_SURFACE_SIZE}));
  const RenderTilePlan plan = planRenderTiles(settings, crop, input.mat.size(), limit);
  if (plan.tiles.empty()) {
    std::printf(pipelinemsg::kNothingToRenderCrop, crop.width, crop.height);
    return 0;
  }

  updateRenderer(renderer);

  // The falloff map covers the input: resized once to the input's size, cut per tile. Without
  // a correction the renderer already holds the 1 x 1 map and ignores it, so nothing is cut.
  cv::Mat brightnessMap, falloffMap;
  {
    SharedLock guard(falloffLock);
    if (inputFalloff.enabled && !inputFalloff.brightnessMap.empty()) brightnessMap = inputFalloff.brightnessMap;
  }
  if (!brightnessMap.empty()) cv::resize(brightnessMap, falloffMap, input.mat.size(), 0, 0, cv::INTER_CUBIC);

  auto prepare = [&input, &falloffMap](const RenderTile& t) {
    TileUpload upload;
    upload.input = _uploadPixels(input.mat(t.region));
    if (!falloffMap.empty()) upload.falloff = _uploadPixels(falloffMap(t.region));
    return upload;
  };
  const int total = static_cast<int>(plan.tiles.size());
  auto nextRendered = [&plan, total](int from) {
    while (from < total && plan.tiles[from].skipped()) ++from;
    return from;
  };

  // Three stages overlap: on one worker thread the upload of tile i + 1 is converted and the
  // read-back of tile i - 1 handed to the sink while the render thread draws tile i (the two
  // CPU stages together take a fraction of a tile's render). The worker is declared after the
  // data its tasks read, so an exception waits for them before that data goes away.
  IOQueue worker(1);
  int rendered = 0;
  std::future<void> pendingSink;
  std::future<TileUpload> nextUpload;
  auto queueUpload = [&](int index) {
    auto task = std::make_shared<std::packaged_task<TileUpload()>>(
        [&prepare, &plan, index] { return prepare(plan.tiles[index]); });
    nextUpload = task->get_future();
    worker.run([task] { (*task)(); }, 0);
  };
  const int first = nextRendered(0);
  if (first < total) queueUpload(first);
  for (int i = 0; i < total; ++i) {
    const RenderTile& t = plan.tiles[i];
    if (!t.skipped()) {
      TileUpload upload = nextUpload.get();
      const int following = nextRendered(i + 1);
      if (following < total) queueUpload(following);
      renderer->setInputTexture(upload.input);
      renderer->setQualityMode(GLRenderQualityModeDefault);
      if (!upload.falloff.empty()) renderer->setTexture(programs::common::falloffCalibrationTexture, upload.falloff);
      upload = TileUpload();  // the renderer holds what it needs
      Image pixels = renderer->renderToImage(t.region.size(), t.tile.size(), t.regionToTile, colorSpace);
      if (pendingSink.valid()) pendingSink.get();
      pendingSink = worker.run([&sink, &plan, &t, pixels = std::move(pixels)] { sink(plan.output, t, pixels); }, 0);
      ++rendered;
    }
    if (renderProgress_) renderProgress_(i + 1, total);
  }
  if (pendingSink.valid()) pendingSink.get();
  if (rendered == 0) std::printf("%s", pipelinemsg::kNothingToRenderOutside);
  return rendered;
}

Image ImageProcessor::makeProcessedImage(std::shared_ptr<GLRenderer> renderer, ColorSpace colorSpace, float) {
  Image result;
  _renderTiles(renderer, colorSpace, [&result](cv::Size output, const RenderTile& t, const Image& pixels) {
    // Allocated by the first tile that renders, zero-filled so skipped tiles hold no stale memory.
    if (result.mat.empty()) {
      result.mat = cv::Mat::zeros(output, pixels.mat.type());
      result.format = pixels.format;
    }
    pixels.mat.copyTo(result.mat(t.tile));
  });
  return result;
}

bool ImageProcessor::renderToImageFile(std::shared_ptr<GLRenderer> renderer, std::string path, ColorSpace colorSpace,
                                       int bitDepth, float) {
  // What saveMat refuses (an extension it does not write, a depth it does not take) is refused
  // before anything is rendered; saveMat checks those first and prints its own reason, so it
  // is asked with an empty matrix.
  std::string extension;
  try {
    extension = std::filesystem::path(path).extension().string();
  } catch (const std::exception&) {
  }
  const ImageFileFormat format = writerFormatForExtension(extension);
  const bool writable =
      (format == FileFormatJPEG && bitDepth == 8) || (format == FileFormatTIFF && (bitDepth == 8 || bitDepth == 16));
  if (!writable) return saveMat(cv::Mat(), path, bitDepth);

  // Each tile goes through the same conversions the whole image would (half to float, RGB to
  // BGR dropping alpha, then saveMat's scaling to the file's depth), element by element, so
  // the file is the same. Strips of rows keep the intermediate copies small; only the
  // finished pixels are kept.
  const int depth = bitDepth == 8 ? CV_8U : CV_16U;
  cv::Mat out;
  _renderTiles(renderer, colorSpace, [&](cv::Size output, const RenderTile& t, const Image& pixels) {
    const bool reorder = pixels.format.pixelOrder == rgb;
    const int channels = reorder && pixels.mat.channels() >= 3 ? 3 : pixels.mat.channels();
    if (out.empty()) out = cv::Mat::zeros(output, CV_MAKETYPE(depth, channels));
    const cv::Mat target = out(t.tile);
    const double scale = _saveMatScale(pixels.mat.depth() == CV_16F ? CV_32F : pixels.mat.depth(), bitDepth);
    cv::Mat floats, ordered;
    for (int y = 0; y < pixels.mat.rows; y += kConversionStripRows) {
      const cv::Range rows(y, std::min(y + kConversionStripRows, pixels.mat.rows));
      cv::Mat samples = pixels.mat.rowRange(rows);
      if (samples.depth() == CV_16F) {
        samples.convertTo(floats, CV_32F);
        samples = floats;
      }
      if (reorder) {
        cv::cvtColor(samples, ordered, cv::COLOR_RGB2BGR);
        samples = ordered;
      }
      cv::Mat strip = target.rowRange(rows);
      samples.convertTo(strip, depth, scale);
    }
  });
  if (out.empty()) return false;
  return saveMat(out, path, bitDepth);
}

}  // namespace halidor
