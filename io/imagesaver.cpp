#include "io/imagesaver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "core/fileutil.h"
#include "io/messages.h"

namespace halidor {

namespace fs = std::filesystem;

namespace {

const std::vector<int> kTIFFParams = {cv::IMWRITE_TIFF_COMPRESSION, 5};  // LZW
const std::vector<int> kJPEGParams = {cv::IMWRITE_JPEG_QUALITY, 95};

std::string _extensionOf(const std::string& path) {
  try {
    return fs::path(path).extension().string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool imwriteUTF8Path(const std::string& path, const cv::Mat& mat, const std::vector<int>& params) {
  std::printf(iomsg::kWritingOutputFile, path.c_str());
  std::fflush(stdout);
  std::vector<uchar> bytes;
  try {
    if (!cv::imencode(_extensionOf(path), mat, bytes, params)) {
      std::printf(iomsg::kWriteFailed, path.c_str(), iomsg::kNotEncoded);
      return false;
    }
  } catch (const cv::Exception& e) {
    std::printf(iomsg::kWriteFailed, path.c_str(), e.what());
    return false;
  }
  std::string error;
  if (!writeFileReplacing(path, bytes.data(), bytes.size(), &error)) {
    std::printf(iomsg::kWriteFailed, path.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool _writeJPEG(const cv::Mat& mat, std::string path, int bitDepth) {
  if (bitDepth != 8) {
    std::printf(iomsg::kUnsupportedJPEGDepth, bitDepth);
    return false;
  }
  return imwriteUTF8Path(path, mat, kJPEGParams);
}

bool _writeTIFF(const cv::Mat& mat, std::string path, int bitDepth) { return imwriteUTF8Path(path, mat, kTIFFParams); }

// Writes nothing: kept on purpose, callers rely on ".dng" being a known but refused output.
bool _writeDNG(const cv::Mat& mat, std::string path, int bitDepth) { return false; }

bool saveMat(const cv::Mat& mat, std::string path, int bitDepth) {
  const ImageFileFormat format = writerFormatForExtension(_extensionOf(path));
  if (format == FileFormatUnknown) {
    std::printf(iomsg::kCannotSave, path.c_str(), int(format));
    return false;
  }

  // Scale to the requested depth; convertTo rounds and saturates (16 to 8 bits divides by 256,
  // 8 to 16 bits multiplies by 256, floats are taken as 0..1). The 256 (not 257) is kept on
  // purpose: exports made so far rely on it.
  cv::Mat converted = mat;
  const int depth = mat.depth();
  const bool floating = depth == CV_32F || depth == CV_16F;
  try {
    if (bitDepth == 8) {
      if (depth == CV_16U) mat.convertTo(converted, CV_8U, 1.0 / 256.0);
      if (floating) mat.convertTo(converted, CV_8U, 255.0);
    } else if (bitDepth == 16) {
      if (depth == CV_8U) mat.convertTo(converted, CV_16U, 256.0);
      if (floating) mat.convertTo(converted, CV_16U, 65535.0);
    } else {
      std::printf(iomsg::kUnsupportedDepth, bitDepth);
      return false;
    }
  } catch (const cv::Exception& e) {
    std::printf(iomsg::kWriteFailed, path.c_str(), e.what());
    return false;
  }

  switch (format) {
    case FileFormatTIFF: return _writeTIFF(converted, path, bitDepth);
    case FileFormatJPEG: return _writeJPEG(converted, path, bitDepth);
    default:
      std::printf(iomsg::kCannotSave, path.c_str(), int(format));
      return _writeDNG(converted, path, bitDepth);
  }
}

std::string replaceExtension(std::string path, std::string extension) {
  return fs::path(path).replace_extension(extension).string();
}

std::string getSuggestedOutputFilename(std::string inputPath, ImageFileFormat format, std::string outputDirectory) {
  const std::string& extension = outputExtensionForFormat(format);
  // Appended, not substituted (a.dng becomes a.dng.tif), and the three numbered lines printed:
  // kept on purpose, as callers and their users know the names and the lines.
  std::string out = inputPath + extension;
  std::printf(iomsg::kSuggestedName1, out.c_str());
  if (!outputDirectory.empty()) out = (fs::path(outputDirectory) / fs::path(out).filename()).string();
  std::printf(iomsg::kSuggestedName2, out.c_str());
  // Never suggest the input itself.
  if (fs::exists(out) && fs::exists(inputPath) && fs::equivalent(out, inputPath)) out += extension;
  std::printf(iomsg::kSuggestedName3, out.c_str());
  return out;
}

}  // namespace halidor
