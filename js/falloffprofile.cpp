/*
 * Lets scripts analyse a flat-field image and fetch the result. Init registers the class on the
 * exports; constructing an object then loads the image and stores the analysis in profile, which
 * both getters read and encode afresh on each call. The constructor and the getters run under
 * guardNativeCall, so a failure in loading, analysis or encoding reaches the script as an
 * exception.
 */
#include "js/falloffprofile.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "io/imageloader.h"
#include "js/errors.h"
#include "js/messages.h"

namespace halidor::js {

void HLDFalloffProfile::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, msg::kFalloffProfileClass,
                                           {
                                               InstanceMethod("getJPEG", &HLDFalloffProfile::getJPEG),
                                               InstanceMethod("getJSON", &HLDFalloffProfile::getJSON),
                                           });
  // Kept for the life of the process: nothing ever releases it.
  new Napi::FunctionReference(Napi::Persistent(constructor));
  exports.Set(msg::kFalloffProfileExport, constructor);
}

HLDFalloffProfile::HLDFalloffProfile(const Napi::CallbackInfo& info) : Napi::ObjectWrap<HLDFalloffProfile>(info) {
  guardNativeCall(info.Env(), [&] {
    const std::string path = stringArgument(info, 0, msg::kPathArgument);
    Image image;
    // A load that returns false is only printed, and construction still succeeds; an exception
    // makes it fail.
    if (ImageLoader::loadImageFromPath(path, image, true)) {
      profile = profiles::Falloff::fromImage(image);
      std::printf("%s%s\n", msg::kFalloffLoaded, path.c_str());
    } else {
      std::printf("%s%s\n", msg::kFalloffNotLoaded, path.c_str());
    }
  });
}

Napi::Value HLDFalloffProfile::getJPEG(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    cv::Mat map8;
    // convertTo rounds and saturates, so a brightness of 1.2 becomes 306 and is stored as 255. The
    // profile's own map stays unchanged.
    profile.brightnessMap.convertTo(map8, CV_8U, 255.0);
    std::vector<std::uint8_t> jpeg;
    // An empty map throws the encoder's own error.
    if (!cv::imencode(".jpg", map8, jpeg)) throw std::runtime_error(msg::kJPEGNotEncoded);
    return Napi::Buffer<std::uint8_t>::Copy(info.Env(), jpeg.data(), jpeg.size());
  });
}

Napi::Value HLDFalloffProfile::getJSON(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    return Napi::String::New(info.Env(), profile.toJSON().dump());
  });
}

}  // namespace halidor::js
