// The inputs of a process file: adding them from their sources, the embedded copies (made,
// encoded, decoded and cached, rebuilt when older than version 3) and the full sources.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "io/imageloader.h"
#include "storage/clock.h"
#include "storage/filenames.h"
#include "storage/identifiers.h"
#include "storage/messages.h"
#include "storage/processfile.h"

namespace halidor::storage {
namespace {

namespace fs = std::filesystem;

// Half-float RGBA for OpenEXR copies; older copies in another format go through OpenCV's
// decoder, which yields an empty image for data it cannot read.
Image _decodeThumbnail(const ProcessFileThumbnail& thumbnail) {
  if (thumbnail.mimeType == storagemsg::kThumbnailMimeType) {
    return loadOpenEXRBuffer(std::string(thumbnail.data.begin(), thumbnail.data.end()));
  }
  Image decoded;
  try {
    // IMREAD_ANYDEPTH keeps 16-bit data at its depth; without it OpenCV would reduce the copy to 8
    // bits.
    if (!thumbnail.data.empty()) decoded.mat = cv::imdecode(thumbnail.data, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
  } catch (const cv::Exception&) {
    decoded.mat.release();
  }
  return decoded;
}

// Fills `thumbnail` as a newly added input has it (the size is the source's, as loaded)
// and returns the downscaled copy with `format`.
Image _makeEmbeddedCopy(const Image& image, const ImageFormat& format, ProcessFileThumbnail& thumbnail) {
  Image copy = makeThumbnail(image, ProcessFile::thumbnailSize, cv::INTER_AREA);
  copy.format = format;
  thumbnail.data = dumpThumbnailImage(copy, ThumbnailFileFormatOpenEXR, OpenEXRLuminanceChromaDWAB);
  thumbnail.width = image.mat.cols;
  thumbnail.height = image.mat.rows;
  thumbnail.mimeType = storagemsg::kThumbnailMimeType;
  thumbnail.systemVersion = kThumbnailSystemVersion;
  return copy;
}

}  // namespace

// Never enlarges. A 6000 x 4000 image with longSide 1500 has scale 0.25 and becomes 1500 x 1000;
// with longSide 6000 or more it is returned at its own size. Each side is at least 1: 10000 x 3 at
// longSide 1000 gives 0.3 for the short side, which rounds to 0 and is raised to 1.
Image makeThumbnail(const Image& image, int longSide, cv::InterpolationFlags interpolation) {
  Image result = image;
  const int longest = std::max(image.mat.rows, image.mat.cols);
  if (longest <= 0) return result;
  const double scale = std::min(1.0, double(longSide) / double(longest));
  if (!(scale < 1.0)) return result;

  const bool half = image.mat.depth() == CV_16F;  // resize has no half-float path
  cv::Mat source = image.mat;
  // The new type makes convertTo allocate a fresh buffer for source, so the caller's half-float
  // pixels are not written to. The result goes back to half float after the resize, which keeps
  // the depth of the input.
  if (half) image.mat.convertTo(source, CV_32F);
  // nearbyint rounds halves to even in the default rounding mode.
  const cv::Size size(std::max(1, int(std::nearbyint(image.mat.cols * scale))),
                      std::max(1, int(std::nearbyint(image.mat.rows * scale))));
  cv::Mat resized;
  cv::resize(source, resized, size, 0, 0, interpolation);
  if (half) resized.convertTo(resized, CV_16F);
  result.mat = resized;
  return result;
}

std::vector<std::uint8_t> dumpThumbnailImage(Image& image, ThumbnailFileFormat fileFormat,
                                             OpenEXRCompression compression) {
  if (fileFormat == ThumbnailFileFormatJPEG) {
    cv::Mat pixels = image.mat;
    const int depth = pixels.depth();
    if (depth == CV_16F || depth == CV_32F) {
      pixels.convertTo(pixels, CV_8U, 255.0);
    } else if (depth == CV_16U) {
      // 65535 / 256 is 255.996, which rounds to 256 and is saturated to 255. The float branch
      // above maps 1.0 to 255 and clips whatever lies beyond.
      pixels.convertTo(pixels, CV_8U, 1.0 / 256.0);
    }
    // imencode expects BGR order, so rgb pixels are swapped first. The four-channel conversion
    // also drops alpha, which JPEG cannot hold.
    if (image.format.pixelOrder == rgb) {
      cv::cvtColor(pixels, pixels, pixels.channels() == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR);
    }
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", pixels, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return bytes;
  }
  // A failed OpenEXR encode is answered with an empty vector, so callers must expect no bytes.
  // Exceptions from the JPEG branch above are not caught here.
  try {
    const std::string bytes = makeOpenEXRBuffer(image, compression);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    printLine(storagemsg::kOpenEXREncodeFailed + std::string(e.what()));
    return {};
  }
}

bool ProcessFile::_loadSibling(const std::string& filename, Image& image, bool halfSize) const {
  fs::path source;
  // The name comes from a stored input, so one that siblingPath refuses counts as a failed load.
  // The addInputImage overloads let the same exception reach their caller instead.
  try {
    source = siblingPath(filename);
  } catch (const std::invalid_argument& e) {
    printLine(storagemsg::kUnusableInputName + std::string(e.what()));
    return false;
  }
  return ImageLoader::loadImageFromPath(source.string(), image, halfSize);
}

int ProcessFile::addInputImage(const std::string& filename, ImageFormat* format, int index) {
  const fs::path source = siblingPath(filename);
  Image image;
  // The source is loaded at half size, as it only feeds the embedded copy. A failed load returns
  // -1 before the inputs are touched.
  if (!ImageLoader::loadImageFromPath(source.string(), image, true)) {
    printLine(storagemsg::kNoThumbnailFromFile + filename);
    return -1;
  }
  return addInputImage(filename, image, fileXXHash3(source.string()), format, index);
}

int ProcessFile::addInputImage(const std::string& filename, const void* data, std::size_t length, ImageFormat* format,
                               int index) {
  // Checked before decoding, so an unusable name throws before any work is done.
  checkBareFilename(filename);
  Image image;
  if (!ImageLoader::loadImageFromBuffer(filename, data, length, image, true)) {
    printLine(storagemsg::kNoThumbnailFromData + filename);
    return -1;
  }
  // The hash is taken over the encoded bytes as given, not over the decoded pixels.
  return addInputImage(filename, image, bufferXXHash3(data, length), format, index);
}

int ProcessFile::addInputImage(const std::string& filename, Image image, const std::string& contentHash,
                               ImageFormat* format, int index) {
  const fs::path source = siblingPath(filename);
  bool firstInput = false;
  std::int64_t created = 0;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(inputsLock);
    std::puts(storagemsg::kAddInputImage);
    ProcessFileInput input;
    // A format passed by the caller wins over the one the loader found, and both the record and
    // its embedded copy carry it.
    input.format = format ? *format : image.format;
    input.filename = filename;
    input.contentHash = contentHash;
    input.captured = 0;
    const Image copy = _makeEmbeddedCopy(image, input.format, input.thumbnail);
    // An image from memory may have no file beside the process file: its time reads as 0.
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(source, error);
    input.created = error ? 0 : fileTimeMilliseconds(written);
    created = input.created;

    // Only an index that exists replaces an input. With three inputs, index 1 replaces the second,
    // while -1 and 3 both append a fourth.
    if (index >= 0 && std::size_t(index) < inputs.size()) {
      inputs[std::size_t(index)] = std::move(input);
      // The cached copy has to change together with the record, or getInputThumbnail would go on
      // returning the replaced image.
      inputThumbnails[index] = copy;
    } else {
      inputs.push_back(std::move(input));
      inputThumbnails[int(inputs.size() - 1)] = copy;
      firstInput = inputs.size() == 1;
    }
    count = inputs.size();
  }
  // inputsLock is already released here, so the two locks are not held together. Only appending
  // the first input sets createTime; replacing it later does not.
  if (firstInput) {
    std::unique_lock<std::shared_timed_mutex> lock(propertiesLock);
    createTime = created;
  }
  return int(count) - 1;
}

Image ProcessFile::getInputThumbnail(std::size_t index) {
  bool rebuilt = false;
  Image decoded;
  {
    std::lock_guard<std::mutex> lock(inputsLock);
    if (index >= inputs.size()) {
      std::printf(storagemsg::kNoInputAtIndex, index);
      return Image();
    }
    // The cache comes before the version check, so an input added in this session is neither
    // decoded nor rebuilt.
    if (const auto cached = inputThumbnails.find(int(index)); cached != inputThumbnails.end()) return cached->second;

    // Works on a copy: if the source cannot be loaded, the stored record stays untouched and its
    // old bytes are decoded below.
    ProcessFileInput input = inputs[index];
    if (input.thumbnail.systemVersion < kThumbnailSystemVersion) {
      std::puts(storagemsg::kUpgradingThumbnail);
      Image source;
      if (_loadSibling(input.filename, source, true)) {
        // The stored format, possibly migrated on reading, takes precedence over what the loader
        // reports.
        source.format = input.format;
        _makeEmbeddedCopy(source, input.format, input.thumbnail);
        inputs[index] = input;
        rebuilt = true;
      }
    }
    // After a rebuild this decodes the bytes just encoded, so the caller sees what a later load of
    // the file would give. An image that fails to decode is cached below as well, and later calls
    // get that entry instead of another attempt.
    decoded = _decodeThumbnail(input.thumbnail);
    decoded.format = input.format;
    inputThumbnails[int(index)] = decoded;
  }
  // Runs after the lock is released, since inputsLock is a std::mutex that a thread must not lock
  // twice. A plain decode does not save, so merely viewing a current copy leaves the file alone.
  if (rebuilt) save();
  return decoded;
}

Image ProcessFile::getInputImage(std::size_t index, bool halfSize) {
  std::string filename;
  ImageFormat format;
  {
    // Only the name and format are copied under the lock; the slow load runs outside it, so other
    // users of the inputs need not wait.
    std::lock_guard<std::mutex> lock(inputsLock);
    if (index >= inputs.size()) return Image();
    filename = inputs[index].filename;
    format = inputs[index].format;
  }
  if (filename.empty()) return Image();
  Image image;
  _loadSibling(filename, image, halfSize);
  // Replaces the loader's format, so one chosen in addInputImage holds for the full source too.
  image.format = format;
  return image;
}

std::size_t ProcessFile::inputImageCount() {
  std::lock_guard<std::mutex> lock(inputsLock);
  return inputs.size();
}

ImageFormat ProcessFile::getInputImageFormat(std::size_t index) {
  std::lock_guard<std::mutex> lock(inputsLock);
  // An index out of range looks just like a real sRGB input; inputImageCount tells them apart.
  return index < inputs.size() ? inputs[index].format : ImageFormat::SRGBFormat(rgb);
}

std::string ProcessFile::getInputImageFilename(std::size_t index) {
  std::lock_guard<std::mutex> lock(inputsLock);
  // ProcessFileDirectory::load asks for index 0 even when a process file has no inputs, and then
  // lists an empty source name.
  return index < inputs.size() ? inputs[index].filename : std::string();
}

std::string ProcessFile::getInputImageFileHash(std::size_t index) {
  std::lock_guard<std::mutex> lock(inputsLock);
  return index < inputs.size() ? inputs[index].contentHash : std::string();
}

namespace {

// No exception may leave the thread (it would end the process): a failure is printed and
// answered with an empty image, so the callback runs once.
void _answerOnThread(std::function<Image()> work, std::function<void(Image)> callback) {
  std::thread([work = std::move(work), callback = std::move(callback)] {
    Image image;
    try {
      image = work();
    } catch (const std::exception& e) {
      printLine(storagemsg::kInputThreadFailed + std::string(e.what()));
      image = Image();
    } catch (...) {
      printLine(storagemsg::kInputThreadFailed + std::string(storagemsg::kUnknownException));
      image = Image();
    }
    // The work has run by now even without a callback, so a thumbnail request with an empty one
    // still fills the cache.
    if (!callback) return;
    try {
      // Has its own try block, so a callback that throws is not called again with an empty image.
      callback(image);
    } catch (const std::exception& e) {
      printLine(storagemsg::kInputThreadFailed + std::string(e.what()));
    } catch (...) {
      printLine(storagemsg::kInputThreadFailed + std::string(storagemsg::kUnknownException));
    }
  }).detach();
}

}  // namespace

void ProcessFile::getInputThumbnail(std::function<void(Image)> callback, std::size_t index) {
  // The thread keeps a plain pointer to this object, so the ProcessFile must stay alive until the
  // work is done. The callback runs on that thread, not on the caller's.
  _answerOnThread([this, index] { return getInputThumbnail(index); }, std::move(callback));
}

void ProcessFile::getInputImage(std::function<void(Image)> callback, std::size_t index, bool halfSize) {
  // The same lifetime rule applies. Nothing is cached here, so each call loads the source again.
  _answerOnThread([this, index, halfSize] { return getInputImage(index, halfSize); }, std::move(callback));
}

}  // namespace halidor::storage
