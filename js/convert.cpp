/*
 * Builds the JavaScript form of engine values and converts matrices to 16-bit float. An image is
 * taken apart from the top: ImageWrapper asks for the format and the matrix, and the format
 * builder in turn calls the record and metadata builders, each returning a fresh object that the
 * caller attaches as a property. Numeric records and pixels cross as Buffers of raw bytes, the
 * rest as strings and numbers. The builders share no state, and convertTo16BitFloatingPoint stands
 * apart from them, replacing the matrix it is given.
 */
#include "js/convert.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "js/messages.h"

namespace halidor::js {

namespace {

// A Buffer holding a copy of exactly one field's bytes.
template <typename Field>
Napi::Buffer<std::uint8_t> _fieldBuffer(Napi::Env env, const Field& field) {
  // Field is deduced through a reference, so an array keeps its full type and sizeof counts every
  // element: 12 doubles, 96 bytes, for cm. Taken by value, a built-in array would decay to a
  // pointer.
  return Napi::Buffer<std::uint8_t>::Copy(env, reinterpret_cast<const std::uint8_t*>(&field), sizeof(Field));
}

// The record's matrices are nested arrays of doubles without padding, so one field is one run
// of doubles row by row.
static_assert(sizeof(ColorSpaceData::illuminant) == 2 * sizeof(double));
static_assert(sizeof(ColorSpaceData::cm) == 12 * sizeof(double));
static_assert(sizeof(ColorSpaceData::cc) == 16 * sizeof(double));
static_assert(sizeof(ColorSpaceData::ab) == 16 * sizeof(double));
static_assert(sizeof(ColorSpaceData::fm) == 12 * sizeof(double));

}  // namespace

Napi::Object ProcessFileInfoWrapper(Napi::Env env, const storage::ProcessFileDirectory::ProcessFileInfo& info) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("filename", Napi::String::New(env, info.filename));
  object.Set("sourceFilename", Napi::String::New(env, info.sourceFilename));
  // A double holds whole numbers exactly up to 2^53, far above a present-day time in milliseconds
  // (about 1.7 x 10^12).
  object.Set("modificationTime", Napi::Number::New(env, static_cast<double>(info.modificationTime)));
  object.Set("createTime", Napi::Number::New(env, static_cast<double>(info.createTime)));
  return object;
}

Napi::Object ImageWrapper(Napi::Env env, const Image& image) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("format", ImageFormatWrapper(env, image.format));
  object.Set("mat", MatWrapper(env, image.mat));
  return object;
}

Napi::Object ImageFormatWrapper(Napi::Env env, const ImageFormat& format) {
  Napi::Object object = Napi::Object::New(env);
  // The enumerators' numeric values are what scripts receive, so renumbering an enumeration
  // changes this interface.
  object.Set("orientation", Napi::Number::New(env, static_cast<int>(format.orientation)));
  object.Set("colorSpace", Napi::Number::New(env, static_cast<int>(format.colorSpace)));
  object.Set("pixelOrder", Napi::Number::New(env, static_cast<int>(format.pixelOrder)));
  Napi::Array records = Napi::Array::New(env, format.colorSpaceRecords.size());
  for (std::size_t i = 0; i < format.colorSpaceRecords.size(); ++i) {
    records.Set(static_cast<uint32_t>(i), ColorSpaceDataWrapper(env, format.colorSpaceRecords[i]));
  }
  object.Set("colorSpaceRecords", records);
  object.Set("metadata", ImageMetadataWrapper(env, format.metadata));
  return object;
}

Napi::Object ImageMetadataWrapper(Napi::Env env, const ImageMetadata& metadata) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("make", Napi::String::New(env, metadata.make));
  object.Set("model", Napi::String::New(env, metadata.model));
  object.Set("displayMake", Napi::String::New(env, metadata.displayMake));
  object.Set("displayModel", Napi::String::New(env, metadata.displayModel));
  return object;
}

Napi::Object ColorSpaceDataWrapper(Napi::Env env, const ColorSpaceData& record) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("illuminant", _fieldBuffer(env, record.illuminant));
  object.Set("cm", _fieldBuffer(env, record.cm));
  object.Set("cc", _fieldBuffer(env, record.cc));
  object.Set("ab", _fieldBuffer(env, record.ab));
  object.Set("fm", _fieldBuffer(env, record.fm));
  return object;
}

Napi::Object MatWrapper(Napi::Env env, const cv::Mat& mat) {
  // A region of a larger matrix has gaps between its rows: copy it into one block first.
  const cv::Mat pixels = mat.isContinuous() ? mat : mat.clone();
  Napi::Object object = Napi::Object::New(env);
  object.Set("rows", Napi::Number::New(env, pixels.rows));
  object.Set("cols", Napi::Number::New(env, pixels.cols));
  object.Set("type", Napi::Number::New(env, pixels.type()));
  object.Set("channels", Napi::Number::New(env, pixels.channels()));
  object.Set("depth", Napi::Number::New(env, pixels.depth()));
  if (pixels.empty()) {
    object.Set("data", Napi::Buffer<std::uint8_t>::New(env, 0));
  } else {
    // total() counts pixels and elemSize() covers all channels of one: 4 x 3 pixels of three
    // 16-bit channels give 12 x 6 = 72 bytes. One copy of that length is right only because the
    // rows are contiguous here.
    object.Set("data", Napi::Buffer<std::uint8_t>::Copy(env, pixels.ptr<std::uint8_t>(), pixels.total() * pixels.elemSize()));
  }
  return object;
}

void convertTo16BitFloatingPoint(cv::Mat& mat) {
  double scale = 1.0;
  switch (mat.depth()) {
    case CV_8U:
      scale = 1.0 / 255.0;
      break;
    case CV_16U:
      scale = 1.0 / 65535.0;
      break;
    // Scale stays 1, so values above 1 survive, but a 16-bit float has no finite value above
    // 65504.
    case CV_32F:
      break;
    case CV_16F:
      return;
    default:
      throw std::domain_error(msg::kUnsupportedTextureType);
  }
  cv::Mat converted;
  // The result gets its own block and only this header is pointed at it, so other matrices sharing
  // the old pixels keep them unchanged.
  mat.convertTo(converted, CV_16F, scale);
  mat = converted;
}

}  // namespace halidor::js
