// The OpenEXR functions of io/openexr.h that take or give OpenEXR's own types, for the code
// and the tests that work with OpenEXR directly. Same threads and failures as there.
#pragma once

#include <OpenEXR/ImfChromaticities.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>

#include "io/openexr.h"

namespace halidor {

/// The chromaticities of the image's primaries and white (its colour record for D50).
Imf::Chromaticities calculateChromaticities(Image& image);
/// Colour space RAW, pixel order rgb, one record from the chromaticities; OpenEXR's defaults replace degenerate ones.
ImageFormat imageFormatFromChromaticities(Imf::Chromaticities c);
/// The header every encoder writes: size, "chromaticities", R, G, B halves, the compression and "dwaCompressionLevel" 120.
Imf::Header makeOpenEXRHeader(Image& image, Imf::Compression compression);
/// Writes a prepared CV_16FC4 image through an RgbaOutputFile (channels in memory order as r, g, b, a).
void writeExrLuminanceChroma(Image& image, Imf::RgbaOutputFile& file);
/// Writes a prepared 3- or 4-channel CV_16F image as "R", "G", "B" by its pixel order.
void writeExrRGB(Image& image, Imf::OutputFile& file);
/// Does nothing (grey images are written as three equal channels).
void writeExrGrayscale(Image& image, Imf::OutputFile& file);
/// Reads the whole data window as CV_16FC4 (R, G, B, A) with a format from the file's chromaticities.
Image loadOpenEXR(Imf::RgbaInputFile& file);

}  // namespace halidor
