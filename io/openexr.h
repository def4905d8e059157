// OpenEXR images: reading files and in-memory bytes into half-float RGBA images, and encoding
// an Image as OpenEXR (half-float channels, the image's primaries as the "chromaticities"
// attribute) in memory or into a file, in one of three compression modes.
//
// Encoders and readers may run on several threads at once. OpenEXR's global thread pool is
// sized once per process, to the number of processors, by the first of them. OpenEXR's
// exceptions and the std::invalid_argument of images that cannot be written reach the caller.
// The functions that take or give OpenEXR's own types are in io/openexr_imf.h.
#pragma once

#include <atomic>
#include <string>

#include "core/image.h"

namespace halidor {

/// How an image is encoded; any value other than 1 and 2 behaves as 0.
enum OpenEXRCompression : int {
  OpenEXRRGBPIZ = 0,              ///< R, G, B halves with PIZ compression
  OpenEXRRGBDWAB = 1,             ///< R, G, B halves with DWAB compression
  OpenEXRLuminanceChromaDWAB = 2, ///< luminance and chroma (RgbaOutputFile WRITE_YC) with DWAB; even sizes only
};

/// Whether OpenEXR's global thread pool has been sized (set once, never cleared).
extern std::atomic<bool> didSetOpenEXRThreadPoolSize;

/// Sets OpenEXR's global thread count the first time; later calls print a warning and change nothing.
void setOpenEXRThreadPoolSize(int n);
/// Sizes the pool to the number of processors unless it was sized already.
void initOpenEXR();

/// Brings a copy into the encoders' form: 3 or 4 channels of CV_16F (1 channel becomes 4; with `luminanceChroma` 3 become 4 and odd sizes lose their last row or column). Throws std::invalid_argument for 2 or more than 4 channels or a depth other than 8U, 16U, 16F, 32F.
void prepImageForExr(Image& image, bool luminanceChroma);
/// imageFormatFromChromaticities of OpenEXR's default (BT.709) chromaticities.
ImageFormat defaultEXRFormat();
/// The bytes of an OpenEXR file holding the image; throws when it cannot be written.
std::string makeOpenEXRBuffer(Image image, OpenEXRCompression compression);
/// Encodes the image into the file at `path` (through a temporary file that is renamed); throws when it cannot be written.
void saveOpenEXR(Image image, std::string path, OpenEXRCompression compression);
/// Reads the OpenEXR file at `path`; throws on a file it cannot read.
Image loadOpenEXRFile(std::string path);
/// Reads OpenEXR bytes; throws on data it cannot read, empty data included.
Image loadOpenEXRBuffer(const std::string& bytes);

}  // namespace halidor
