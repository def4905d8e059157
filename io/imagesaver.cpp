#include "io/imagesaver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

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

bool _writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= size_t(written);
  }
  return true;
}

// A hidden name beside `base` for the file being written, cut at a UTF-8 character boundary.
std::string _temporaryName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  size_t keep = std::min<size_t>(base.size(), 180);
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  std::string name = ".";
  name.append(base, 0, keep);
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter++);
  name += ".tmp";
  return name;
}

bool _fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

bool writeFileReplacing(const std::string& path, const void* data, size_t size, std::string* error) {
  fs::path target(path);
  std::error_code ec;
  // A symbolic link stays a link: the file it points to is replaced.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") return _fail(error, "not a file name");

  struct stat existing {};
  const bool hadFile = ::stat(target.c_str(), &existing) == 0;
  if (hadFile && !S_ISREG(existing.st_mode)) return _fail(error, "not a regular file");

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = target.parent_path() / _temporaryName(base);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return _fail(error, std::strerror(errno));
  }
  if (fd < 0) return _fail(error, "no free temporary name");

  bool ok = (!hadFile || ::fchmod(fd, existing.st_mode & 0777) == 0) &&
            _writeAll(fd, static_cast<const uint8_t*>(data), size) && ::fsync(fd) == 0;
  int savedErrno = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return _fail(error, savedErrno ? std::strerror(savedErrno) : "write failed");
  }
  return true;
}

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

bool _writeDNG(const cv::Mat& mat, std::string path, int bitDepth) { return false; }

bool saveMat(const cv::Mat& mat, std::string path, int bitDepth) {
  const ImageFileFormat format = writerFormatForExtension(_extensionOf(path));
  if (format == FileFormatUnknown) {
    std::printf(iomsg::kCannotSave, path.c_str(), int(format));
    return false;
  }

  // Scale to the requested depth; convertTo rounds and saturates (16 to 8 bits divides by 256,
  // 8 to 16 bits multiplies by 256, floats are taken as 0..1).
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
