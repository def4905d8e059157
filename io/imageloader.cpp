#include "io/imageloader.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include <opencv2/imgcodecs.hpp>

#include "io/messages.h"
#include "io/openexr.h"
#include "io/rawhelper.h"
#include "io/rawimage.h"

namespace halidor {

namespace fs = std::filesystem;

namespace {

constexpr ImageFileFormat kNone = FileFormatUnknown;

// Every extension the engine knows, in the order of NonRawFileExtensions, then the other
// readable kinds, then RawFileExtensions. Columns: extension, read kind, write kind, output
// extension of its write kind, listed in NonRawFileExtensions, raw monochrome-TIFF option.
// ".jpf" is listed as a non-raw extension although no reader takes it: kept on purpose, callers
// rely on the set as it stands.
// Constant-initialised, so it is usable from any other file's static initialisation.
constexpr ImageFileExtension kExtensions[] = {
    {".tif", FileFormatTIFF, FileFormatTIFF, true, true, false},
    {".tiff", FileFormatTIFF, FileFormatTIFF, false, true, false},
    {".jpg", FileFormatJPEG, FileFormatJPEG, true, true, false},
    {".jpeg", FileFormatJPEG, FileFormatJPEG, false, true, false},
    {".jpf", kNone, kNone, false, true, false},
    {".jp2", FileFormatJPEG, kNone, false, true, false},
    {".fff", FileFormatTIFF, kNone, false, true, false},
    {".png", FileFormatPNG, kNone, false, true, false},
    {".jpx", FileFormatJPEG, kNone, false, false, false},
    {".jp", FileFormatJPEG, kNone, false, false, false},
    {".exr", FileFormatOpenEXR, kNone, false, false, false},
    // Camera raw files. LibRaw must keep the colour filters of ".raf" and ".3fr" files.
    {".3fr", FileFormatRaw, kNone, false, false, false},
    {".ari", FileFormatRaw, kNone, false, false, true},
    {".arw", FileFormatRaw, kNone, false, false, true},
    {".bay", FileFormatRaw, kNone, false, false, true},
    {".braw", FileFormatRaw, kNone, false, false, true},
    {".crw", FileFormatRaw, kNone, false, false, true},
    {".cr2", FileFormatRaw, kNone, false, false, true},
    {".cr3", FileFormatRaw, kNone, false, false, true},
    {".cap", FileFormatRaw, kNone, false, false, true},
    {".data", FileFormatRaw, kNone, false, false, true},
    {".dcs", FileFormatRaw, kNone, false, false, true},
    {".dcr", FileFormatRaw, kNone, false, false, true},
    {".dng", FileFormatRaw, FileFormatDNG, false, false, true},
    {".drf", FileFormatRaw, kNone, false, false, true},
    {".eip", FileFormatRaw, kNone, false, false, true},
    {".erf", FileFormatRaw, kNone, false, false, true},
    {".gpr", FileFormatRaw, kNone, false, false, true},
    {".iiq", FileFormatRaw, kNone, false, false, true},
    {".k25", FileFormatRaw, kNone, false, false, true},
    {".kdc", FileFormatRaw, kNone, false, false, true},
    {".mdc", FileFormatRaw, kNone, false, false, true},
    {".mef", FileFormatRaw, kNone, false, false, true},
    {".mos", FileFormatRaw, kNone, false, false, true},
    {".mrw", FileFormatRaw, kNone, false, false, true},
    {".nef", FileFormatRaw, kNone, false, false, true},
    {".nrw", FileFormatRaw, kNone, false, false, true},
    {".obm", FileFormatRaw, kNone, false, false, true},
    {".orf", FileFormatRaw, kNone, false, false, true},
    {".pef", FileFormatRaw, kNone, false, false, true},
    {".ptx", FileFormatRaw, kNone, false, false, true},
    {".pxn", FileFormatRaw, kNone, false, false, true},
    {".r3d", FileFormatRaw, kNone, false, false, true},
    {".raf", FileFormatRaw, kNone, false, false, false},
    {".raw", FileFormatRaw, kNone, false, false, true},
    {".rwl", FileFormatRaw, kNone, false, false, true},
    {".rw2", FileFormatRaw, kNone, false, false, true},
    {".rwz", FileFormatRaw, kNone, false, false, true},
    {".sr2", FileFormatRaw, kNone, false, false, true},
    {".srf", FileFormatRaw, kNone, false, false, true},
    {".srw", FileFormatRaw, kNone, false, false, true},
    {".x3f", FileFormatRaw, kNone, false, false, true},
    {".pi-raw", FileFormatRaw, kNone, false, false, true},
};

template <typename Keep>
std::vector<std::string> _extensionsWhere(Keep keep) {
  std::vector<std::string> out;
  for (const ImageFileExtension& row : kExtensions)
    if (keep(row)) out.emplace_back(row.extension);
  return out;
}

const ImageFileExtension* _findExtension(const std::string& extension) {
  for (const ImageFileExtension& row : kExtensions)
    if (extension == row.extension) return &row;
  return nullptr;
}

// The extension as the path library gives it, not lower-cased.
std::string _rawExtension(const std::string& path) {
  try {
    return fs::path(path).extension().string();
  } catch (const std::exception&) {
    return {};
  }
}

void _printWarning(const char* format, const char* what) { std::printf(format, what); }

// Runs one decoder: an exception it throws is a failed load (empty image) with `warning`.
template <typename Load>
void _guarded(Image& image, const char* warning, Load load) {
  try {
    load();
  } catch (const std::exception& e) {
    image.mat.release();
    _printWarning(warning, e.what());
  } catch (...) {
    image.mat.release();
    _printWarning(warning, iomsg::kNonStandardException);
  }
}

// Decodes through OpenCV (3 channels, BGR, the file's own depth) and tags the result sRGB/bgr,
// whether or not decoding succeeded.
template <typename Decode>
void _loadWithOpenCV(Image& image, const char* warning, Decode decode) {
  _guarded(image, warning, [&] {
    image.mat = decode();
    if (image.mat.empty()) _printWarning(warning, iomsg::kNotDecoded);
  });
  image.format = ImageFormat::SRGBFormat(ImagePixelOrder::bgr);
}

// Demosaics in the raw decoder helper and takes its pixels and whole format; a helper that
// did not finish leaves an empty image with the format of a file LibRaw could not open.
template <typename MakeJob>
void _loadRaw(Image& image, MakeJob makeJob, bool halfSize, bool monochromeTiffOption) {
  _guarded(image, iomsg::kRawLoadError, [&] {
    const std::unique_ptr<RawHelperJob> job = makeJob();
    RawJobOptions options;
    options.kind = rawjob::kDecode;
    options.halfSize = halfSize;
    options.monochromeTiffOption = monochromeTiffOption;
    RawJobOutput out;
    if (job->run(options, out)) {
      image = rawImageFromLibRaw(out.pixels, out.info, halfSize);
    } else {
      image.mat.release();
      image.format = rawImageFormat();
    }
  });
}

template <typename Read>
void _loadOpenEXR(Image& image, const char* warning, Read read) {
  _guarded(image, warning, [&] {
    Image loaded = read();
    image.mat = std::move(loaded.mat);
    image.format = std::move(loaded.format);
  });
}

}  // namespace

std::span<const ImageFileExtension> imageFileExtensions() { return kExtensions; }

const std::vector<std::string> NonRawFileExtensions =
    _extensionsWhere([](const ImageFileExtension& row) { return row.listedAsNonRaw; });
const std::vector<std::string> RawFileExtensions =
    _extensionsWhere([](const ImageFileExtension& row) { return row.readFormat == FileFormatRaw; });
const std::vector<std::string> OpenEXRExtensions =
    _extensionsWhere([](const ImageFileExtension& row) { return row.readFormat == FileFormatOpenEXR; });

std::string filenameExtension(std::string path) {
  std::string extension = _rawExtension(path);
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool pathMatchesExtensionSet(const std::string& path, const std::vector<std::string>& extensions) {
  const std::string extension = filenameExtension(path);
  for (const std::string& candidate : extensions)
    if (candidate == extension) return true;
  return false;
}

ImageFileFormat filenameImageFormat(const std::string& path) {
  const ImageFileExtension* row = _findExtension(filenameExtension(path));
  return row ? row->readFormat : FileFormatUnknown;
}

bool rawMonochromeTiffOption(const std::string& path) {
  const ImageFileExtension* row = _findExtension(filenameExtension(path));
  return row == nullptr || row->readFormat != FileFormatRaw || row->zeroFiltersForMonochrome;
}

ImageFileFormat writerFormatForExtension(const std::string& extension) {
  static const std::unordered_map<std::string, ImageFileFormat> table = [] {
    std::unordered_map<std::string, ImageFileFormat> out;
    for (const ImageFileExtension& row : kExtensions)
      if (row.writeFormat != FileFormatUnknown) out.emplace(row.extension, row.writeFormat);
    return out;
  }();
  const auto found = table.find(extension);
  return found == table.end() ? FileFormatUnknown : found->second;
}

const std::string& outputExtensionForFormat(ImageFileFormat format) {
  static const std::unordered_map<ImageFileFormat, std::string> table = [] {
    std::unordered_map<ImageFileFormat, std::string> out;
    for (const ImageFileExtension& row : kExtensions)
      if (row.outputExtension) out.emplace(row.writeFormat, row.extension);
    return out;
  }();
  return table.at(format);
}

bool ImageLoader::loadImageFromPath(std::string path, Image& image, bool halfSize) {
  const ImageFileFormat kind = filenameImageFormat(path);

  // Only a file that is plainly missing leaves the image as it was. Any other status
  // error (permission, a loop of links) is a failed load.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) {
    std::printf(iomsg::kNoSuchFile, path.c_str());
    return false;
  }
  image.mat.release();
  if (error) {
    _printWarning(iomsg::kFileError, fs::filesystem_error("status", path, error).what());
    return false;
  }
  // Only files are decoded (after links): reading a pipe would wait for a writer for good, a
  // device such as /dev/zero would never end, and a folder holds no image.
  if (status.type() != fs::file_type::regular) {
    _printWarning(iomsg::kFileError, (path + iomsg::kNotARegularFile).c_str());
    return false;
  }

  switch (kind) {
    case FileFormatRaw: {
      _loadRaw(image, [&] { return std::make_unique<RawHelperJob>(path); }, halfSize, rawMonochromeTiffOption(path));
      break;
    }
    case FileFormatOpenEXR:
      _loadOpenEXR(image, iomsg::kOpenEXRFileError, [&] { return loadOpenEXRFile(path); });
      break;
    default:
      _loadWithOpenCV(image, iomsg::kFileError,
                      [&] { return cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH); });
      break;
  }
  return !image.mat.empty();
}

bool ImageLoader::loadImageFromBuffer(std::string filename, const void* data, size_t size, Image& image,
                                      bool halfSize) {
  const ImageFileFormat kind = filenameImageFormat(filename);
  std::printf(iomsg::kLoadFromBuffer, int(kind));
  image.mat.release();
  if (data == nullptr) size = 0;

  switch (kind) {
    case FileFormatRaw: {
      _loadRaw(image, [&] { return std::make_unique<RawHelperJob>(data, size); }, halfSize,
               rawMonochromeTiffOption(filename));
      break;
    }
    case FileFormatOpenEXR:
      _loadOpenEXR(image, iomsg::kOpenEXRBufferError, [&] {
        return loadOpenEXRBuffer(size ? std::string(static_cast<const char*>(data), size) : std::string());
      });
      break;
    default:
      _loadWithOpenCV(image, iomsg::kOpenCVBufferError, [&] {
        // OpenCV's matrices count columns in an int.
        if (size > size_t(INT_MAX)) throw std::length_error(iomsg::kBufferTooLarge);
        const cv::Mat bytes(1, int(size), CV_8U, const_cast<void*>(data));
        return cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH);
      });
      break;
  }
  return !image.mat.empty();
}

}  // namespace halidor
