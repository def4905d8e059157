// Writing finished images as JPEG or TIFF files, chosen by the output name's extension, and
// the helpers that derive output file names. Every file is written to a temporary name in
// the same folder and renamed into place, so a failed write never leaves a partial file.
// Nothing here keeps state; any thread may write.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "io/imageloader.h"

namespace halidor {

/// Writes `mat` (BGR or grey, in OpenCV's order) as TIFF (LZW, 8 or 16 bits) or JPEG (quality 95, 8 bits) by the path's case-sensitive extension; true when the file was written.
bool saveMat(const cv::Mat& mat, std::string path, int bitDepth);
/// Encodes `mat` by the path's extension with OpenCV's writer parameters and writes it in place of `path`; false (with a printed reason) when either fails.
bool imwriteUTF8Path(const std::string& path, const cv::Mat& mat, const std::vector<int>& params);
/// JPEG at quality 95; false for any bit depth but 8. No pixel conversion.
bool _writeJPEG(const cv::Mat& mat, std::string path, int bitDepth);
/// TIFF with LZW compression; `bitDepth` is not used. No pixel conversion.
bool _writeTIFF(const cv::Mat& mat, std::string path, int bitDepth);
/// Writes nothing and returns false.
bool _writeDNG(const cv::Mat& mat, std::string path, int bitDepth);

/// `path` with its extension replaced (a missing leading dot is supplied; "" removes the extension).
std::string replaceExtension(std::string path, std::string extension);
/// inputPath + the format's extension, moved into `outputDirectory` when it is not empty; the extension is doubled when the result would be the input itself. Throws std::out_of_range for formats other than JPEG and TIFF.
std::string getSuggestedOutputFilename(std::string inputPath, ImageFileFormat format, std::string outputDirectory);

}  // namespace halidor
