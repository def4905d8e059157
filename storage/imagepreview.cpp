#include "storage/imagepreview.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "io/imageloader.h"
#include "io/rawimage.h"
#include "storage/filenames.h"
#include "storage/messages.h"
#include "storage/processfile.h"
#include "storage/processfiledirectory.h"

namespace halidor::storage {
namespace {

Image _preview(const std::string& path) {
  if (ProcessFile::isProcessFile(path)) {
    // At the size of the first input's embedded copy: a long side of at most 1080.
    return ProcessFileDirectory::getProcessFileUsingCurrentInstances(path)->renderOutputThumbnail(0);
  }
  if (filenameImageFormat(path) == FileFormatRaw) {
    // Opening the loader unpacks the raw data; the embedded preview then costs only its decode.
    RawLoader loader(path, true, true);
    Image image = loader.getThumbnail();
    if (image.mat.empty()) {
      std::puts(storagemsg::kRawThumbnailMissing);
      loader.demosaic();  // half size, in the camera's RAW colour space
      image.mat = loader.image.mat;
      image.format = loader.image.format;
    }
    return image;
  }
  std::puts(storagemsg::kLoadingSourceImage);
  Image image;
  ImageLoader::loadImageFromPath(path, image, false);
  return image;
}

}  // namespace

Image ImagePreview::getJPEG(std::string path) {
  // A failed render or raw decode arrives as an exception; the thumbnail cache needs an
  // empty image for it.
  try {
    return _preview(path);
  } catch (const std::exception& e) {
    printLine(storagemsg::kPreviewFailed + quotedPath(path) + storagemsg::kReasonSeparator + e.what());
  } catch (...) {
    printLine(storagemsg::kPreviewFailed + quotedPath(path) + storagemsg::kReasonSeparator +
              storagemsg::kUnknownException);
  }
  return Image();
}

}  // namespace halidor::storage
