// A module for the JavaScript tests only (node-halidor-test.node, never shipped): it reaches the
// value builders, the 16-bit float conversion and the callback machinery, which the addon's own
// classes reach only through the storage layer.
//
//   textureFromFile(path, halfSize, callback)   the texture task on the parallel I/O queue
//   answerLater(kind, mode, value, callback)    a responder of kind "double" | "bytes" | "image"
//       mode "send": one worker sends value; "drop": the last owner drops it unanswered;
//       "copies": three queued copies, one sends; "twice": two sends; "fail": the call fails
//       after the callback was made
//   imageObject(shape)                          the image object of a made-up image
//   convertToHalf(type, rows, cols, values)     {mat, error} after convertTo16BitFloatingPoint

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <napi.h>

#include "gpu/ioqueue.h"
#include "js/callbacks.h"
#include "js/convert.h"
#include "js/errors.h"
#include "js/messages.h"
#include "js/tasks.h"

namespace halidor::js {

namespace {

Napi::Value _textureFromFile(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    std::string path = info[0].As<Napi::String>().Utf8Value();
    const bool halfSize = info[1].As<Napi::Boolean>().Value();
    auto responder = makeResponder<Image>(info.Env(), info.This(), info[2], msg::kTextureResourceName);
    queueOrDismiss(*responder, [&] { queueTextureTask(std::move(path), halfSize, responder); });
    return info.Env().Undefined();
  });
}

template <typename T>
std::unique_ptr<T> _payload(const Napi::Value& value);
template <>
std::unique_ptr<double> _payload<double>(const Napi::Value& value) {
  return std::make_unique<double>(value.As<Napi::Number>().DoubleValue());
}
template <>
std::unique_ptr<Bytes> _payload<Bytes>(const Napi::Value& value) {
  auto buffer = value.As<Napi::Buffer<std::uint8_t>>();
  return std::make_unique<Bytes>(buffer.Data(), buffer.Data() + buffer.Length());
}
template <>
std::unique_ptr<Image> _payload<Image>(const Napi::Value& value) {
  auto image = std::make_unique<Image>();
  const int side = value.As<Napi::Number>().Int32Value();
  image->mat = cv::Mat(side, side, CV_16FC3, cv::Scalar(0.5, 0.5, 0.5));
  return image;
}

template <typename T>
void _answerLater(const Napi::CallbackInfo& info, const std::string& mode) {
  auto responder = makeResponder<T>(info.Env(), info.This(), info[3], msg::kCallbackResourceName);
  std::shared_ptr<T> value(_payload<T>(info[2]));
  queueOrDismiss(*responder, [&] {
    auto queue = IOQueue::parallelQueue();
    if (mode == "send") {
      queue->run([responder, value] { responder->send(std::make_unique<T>(*value)); }, 0);
    } else if (mode == "drop") {
      queue->run([responder] {}, 0);
    } else if (mode == "copies") {
      const std::function<void()> answer = [responder, value] { responder->send(std::make_unique<T>(*value)); };
      const std::function<void()> holder = [responder] {};
      queue->run(holder, 0);
      queue->run(answer, 0);
      queue->run(holder, 0);
    } else if (mode == "twice") {
      queue->run([responder, value] {
        responder->send(std::make_unique<T>(*value));
        responder->send(std::make_unique<T>(*value));
      }, 0);
    } else {
      throw std::runtime_error("answerLater failed after making its callback");
    }
  });
}

Napi::Value _answerLaterValue(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string kind = info[0].As<Napi::String>().Utf8Value();
    const std::string mode = info[1].As<Napi::String>().Utf8Value();
    if (kind == "double") {
      _answerLater<double>(info, mode);
    } else if (kind == "bytes") {
      _answerLater<Bytes>(info, mode);
    } else {
      _answerLater<Image>(info, mode);
    }
    return info.Env().Undefined();
  });
}

// Byte k of pixel (r, c) of the full matrix is (31 r + 7 c + k) mod 256; a region starts one
// row and two columns in.
cv::Mat _patternMat(int rows, int cols, int type, bool region) {
  cv::Mat full(rows + (region ? 3 : 0), cols + (region ? 4 : 0), type);
  const std::size_t pixelBytes = full.elemSize();
  for (int r = 0; r < full.rows; ++r) {
    for (int c = 0; c < full.cols; ++c) {
      std::uint8_t* pixel = full.ptr<std::uint8_t>(r) + c * pixelBytes;
      for (std::size_t k = 0; k < pixelBytes; ++k) pixel[k] = static_cast<std::uint8_t>(31 * r + 7 * c + k);
    }
  }
  return region ? full(cv::Rect(2, 1, cols, rows)) : full;
}

// Record n (from 0) holds 1000 (n + 1) + i in its i-th double, fields in declaration order.
ColorSpaceData _numberedRecord(int n) {
  ColorSpaceData record;
  double next = 1000.0 * (n + 1);
  auto fill = [&](auto& field) {
    for (auto& v : field) {
      if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>) {
        v = next++;
      } else {
        for (auto& w : v) w = next++;
      }
    }
  };
  fill(record.adaptedWhitePointXY);
  fill(record.illuminant);
  fill(record.asShotIlluminant);
  fill(record.cm);
  fill(record.cc);
  fill(record.ab);
  fill(record.fm);
  return record;
}

Napi::Value _imageObject(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const Napi::Object shape = info[0].As<Napi::Object>();
    auto number = [&](const char* key, int fallback) {
      return shape.Has(key) ? shape.Get(key).As<Napi::Number>().Int32Value() : fallback;
    };
    Image image;
    image.mat = _patternMat(number("rows", 0), number("cols", 0), number("type", CV_8UC1),
                            shape.Has("region") && shape.Get("region").ToBoolean().Value());
    image.format.orientation = Orientation(number("orientation", 1));
    image.format.colorSpace = ColorSpace(number("colorSpace", sRGB));
    image.format.pixelOrder = ImagePixelOrder(number("pixelOrder", rgb));
    for (int n = 0; n < number("records", 0); ++n) image.format.colorSpaceRecords.push_back(_numberedRecord(n));
    if (shape.Has("metadata")) {
      const Napi::Object m = shape.Get("metadata").As<Napi::Object>();
      image.format.metadata = {m.Get("make").As<Napi::String>().Utf8Value(), m.Get("model").As<Napi::String>().Utf8Value(),
                               m.Get("displayMake").As<Napi::String>().Utf8Value(),
                               m.Get("displayModel").As<Napi::String>().Utf8Value()};
    }
    return ImageWrapper(info.Env(), image);
  });
}

Napi::Value _convertToHalf(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const int type = info[0].As<Napi::Number>().Int32Value();
    const int rows = info[1].As<Napi::Number>().Int32Value();
    const int cols = info[2].As<Napi::Number>().Int32Value();
    const Napi::Array values = info[3].As<Napi::Array>();
    cv::Mat samples(rows, cols, CV_64FC(CV_MAT_CN(type)));
    for (uint32_t i = 0; i < values.Length() && i < samples.total() * samples.channels(); ++i) {
      samples.ptr<double>()[i] = values.Get(i).As<Napi::Number>().DoubleValue();
    }
    cv::Mat mat;
    samples.convertTo(mat, CV_MAT_DEPTH(type));
    Napi::Object result = Napi::Object::New(info.Env());
    try {
      convertTo16BitFloatingPoint(mat);
    } catch (const std::domain_error& e) {
      result.Set("error", Napi::String::New(info.Env(), e.what()));
    }
    result.Set("mat", MatWrapper(info.Env(), mat));
    return result;
  });
}

}  // namespace

Napi::Object InitTestModule(Napi::Env env, Napi::Object exports) {
  exports.Set("textureFromFile", Napi::Function::New(env, _textureFromFile));
  exports.Set("answerLater", Napi::Function::New(env, _answerLaterValue));
  exports.Set("imageObject", Napi::Function::New(env, _imageObject));
  exports.Set("convertToHalf", Napi::Function::New(env, _convertToHalf));
  return exports;
}

}  // namespace halidor::js

using halidor::js::InitTestModule;
NODE_API_MODULE(halidor_test, InitTestModule)
