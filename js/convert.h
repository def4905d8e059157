// The values the engine hands to JavaScript: plain objects, numbers and Buffers built from
// copies, never references into engine memory, so the engine may free its value right after.
// Every integer becomes a JavaScript number. The builders run on the JavaScript thread and
// throw Napi::Error when a Node-API call fails.
#pragma once

#include <opencv2/core.hpp>

#include <napi.h>

#include "core/image.h"
#include "core/imageformat.h"
#include "storage/processfiledirectory.h"

namespace halidor::js {

/// {"filename", "sourceFilename", "modificationTime", "createTime"} of one listing row; times in ms.
Napi::Object ProcessFileInfoWrapper(Napi::Env env, const storage::ProcessFileDirectory::ProcessFileInfo& info);
/// {"format", "mat"} of an image.
Napi::Object ImageWrapper(Napi::Env env, const Image& image);
/// {"orientation", "colorSpace", "pixelOrder", "colorSpaceRecords", "metadata"}; the enumerations as numbers.
Napi::Object ImageFormatWrapper(Napi::Env env, const ImageFormat& format);
/// {"make", "model", "displayMake", "displayModel"}.
Napi::Object ImageMetadataWrapper(Napi::Env env, const ImageMetadata& metadata);
/// {"illuminant", "cm", "cc", "ab", "fm"}: Buffers of 16, 96, 128, 128 and 96 bytes of native-order doubles, row by row.
Napi::Object ColorSpaceDataWrapper(Napi::Env env, const ColorSpaceData& record);
/// {"rows", "cols", "type", "channels", "depth", "data"}; data a Buffer with a copy of every pixel, rows in order.
Napi::Object MatWrapper(Napi::Env env, const cv::Mat& mat);

// 8-bit unsigned x 1/255 and 16-bit unsigned x 1/65535 (so 0..1), 32-bit float as it is, 16-bit
// float untouched; other depths throw std::domain_error and leave `mat` as it was. Any thread:
// it names no Node-API type.
/// Replaces `mat` by a 16-bit float matrix of the same size and channels.
void convertTo16BitFloatingPoint(cv::Mat& mat);

}  // namespace halidor::js
