// What kind of image a file is, decided from its name alone, and the single entry point that
// loads a source image: camera raw files through LibRaw, ".exr" through OpenEXR, everything
// else through OpenCV.
//
// Every decision that depends on a file-name extension, for reading and for writing, is taken
// from the one extension table of imageloader.cpp. The functions keep no state and may run on
// any number of threads at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/image.h"

namespace halidor {

/// Kind of image file; the numbers are stored and compared (3 and 6 are not used).
enum ImageFileFormat : int {
  FileFormatUnknown = -1,
  FileFormatRaw = 0,  ///< every camera raw extension, ".dng" included
  FileFormatJPEG = 1,
  FileFormatTIFF = 2,
  FileFormatDNG = 4,  ///< only the writers' table gives it; filenameImageFormat never does
  FileFormatOpenEXR = 5,
  FileFormatPNG = 7,
};

/// One row of the extension table.
struct ImageFileExtension {
  const char* extension;         ///< lower case, leading dot included
  ImageFileFormat readFormat;    ///< what filenameImageFormat gives for it
  ImageFileFormat writeFormat;   ///< what saveMat writes for exactly this (case-sensitive) extension, or unknown
  bool outputExtension;          ///< the extension getSuggestedOutputFilename appends for writeFormat
  bool listedAsNonRaw;           ///< member of NonRawFileExtensions
  bool zeroFiltersForMonochrome; ///< the raw option flag handed to RawLoader (raw rows only)
};

/// The extension table, in the order of the three extension sets.
std::span<const ImageFileExtension> imageFileExtensions();

/// The 8 extensions of ordinary image files (".jpf" included, which filenameImageFormat does not know).
extern const std::vector<std::string> NonRawFileExtensions;
/// The 42 camera raw extensions, ".dng" included.
extern const std::vector<std::string> RawFileExtensions;
/// ".exr".
extern const std::vector<std::string> OpenEXRExtensions;

/// Extension of the path's last component (last dot to the end, dot included; "" when the name has no dot or only a leading one), lower-cased.
std::string filenameExtension(std::string path);
/// True when filenameExtension(path) equals one of `extensions`.
bool pathMatchesExtensionSet(const std::string& path, const std::vector<std::string>& extensions);
/// The kind of file a name stands for, by its lower-cased extension; never throws for an ordinary name.
ImageFileFormat filenameImageFormat(const std::string& path);
/// The raw loader's monochrome-TIFF option for a raw file name: false for ".raf" and ".3fr", true otherwise.
bool rawMonochromeTiffOption(const std::string& path);
/// What saveMat writes for an extension as the path library gives it (dot included, compared case-sensitively).
ImageFileFormat writerFormatForExtension(const std::string& extension);
/// The extension appended to output names of `format` (".tif", ".jpg"); throws std::out_of_range for other formats.
const std::string& outputExtensionForFormat(ImageFileFormat format);

/// Loads source images by kind of name. Failures print a warning and return false with the
/// image's matrix empty; nothing throws.
class ImageLoader {
 public:
  ImageLoader() = delete;

  /// Loads the file into `image` (raw files at half size when asked); true when image.mat is not empty. A missing file leaves `image` untouched.
  static bool loadImageFromPath(std::string path, Image& image, bool halfSize);
  /// The same for `size` bytes at `data`, the kind taken from `filename` (never opened); the bytes need to live only during the call.
  static bool loadImageFromBuffer(std::string filename, const void* data, size_t size, Image& image, bool halfSize);
};

}  // namespace halidor
