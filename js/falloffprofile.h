// The JavaScript class "FalloffProfile" (class name "FalloffProfileConstructor"): the light
// falloff of a flat-field image, analysed once at construction, handed out as a JPEG of its
// brightness map or as the profile's JSON. JavaScript thread only; the analysis blocks it.
#pragma once

#include <napi.h>

#include "profiles/falloff.h"

namespace halidor::js {

/// A falloff profile made from a flat-field image.
class HLDFalloffProfile : public Napi::ObjectWrap<HLDFalloffProfile> {
 public:
  /// Defines the class with getJPEG and getJSON and sets exports.FalloffProfile to it.
  static void Init(Napi::Env env, Napi::Object exports);

  /// new FalloffProfile(path): loads the image (raw files at half size) and analyses it; an image that does not load leaves the profile empty.
  explicit HLDFalloffProfile(const Napi::CallbackInfo& info);

  /// The profile; empty and disabled until an analysis succeeds.
  profiles::Falloff profile;

 private:
  // A Buffer with the JPEG of the brightness map (x 255, 8 bits); an empty map fails with the encoder's error.
  Napi::Value getJPEG(const Napi::CallbackInfo& info);
  // The profile's class envelope as compact JSON text.
  Napi::Value getJSON(const Napi::CallbackInfo& info);
};

}  // namespace halidor::js
