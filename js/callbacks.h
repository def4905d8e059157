// The JavaScript end of the asynchronous calls: one Node-API thread-safe function per call
// (queue size 0, one thread, context a persistent reference to the object whose method was
// called, which is also the callback's `this`), the functions that run on the JavaScript thread
// for each payload, and the responder that engine tasks answer through (responder.h).
//
// Everything here runs on the JavaScript thread except Responder::send/dismiss, which the
// responder's channel makes thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <napi.h>

#include "core/image.h"
#include "js/responder.h"

namespace halidor::js {

/// The context of every callback: the receiver (`this`) of the JavaScript callback.
using CallbackContext = Napi::Reference<Napi::Value>;
/// The payload of byte answers (thumbnails).
using Bytes = std::vector<std::uint8_t>;

// Each frees its payload, also when the callback throws (the JavaScript exception then stays
// pending and the runtime reports it). env and callback are empty while the environment is torn
// down: the callback is then skipped.
/// Calls back with the image object of `image` (texture calls), or null for a null payload.
void callbackWithImage(Napi::Env env, Napi::Function callback, CallbackContext* context, Image* image);
/// Calls back with the number `*value` (0 for a null payload).
void callbackWithDouble(Napi::Env env, Napi::Function callback, CallbackContext* context, double* value);
/// Calls back with a Buffer holding a copy of `*bytes` (empty for a null payload).
void callbackWithBytes(Napi::Env env, Napi::Function callback, CallbackContext* context, Bytes* bytes);
// Also runs when the environment ends while an engine thread still holds the function: the
// channel of the call (its state is finalizeData) then never touches the function again.
/// After the last release: prints the finalizing line, marks the function gone, deletes the context and its reference.
void defaultFinalizer(Napi::Env env, void* finalizeData, CallbackContext* context);

/// The thread-safe function of texture calls.
using ImageCallbackFunction = Napi::TypedThreadSafeFunction<CallbackContext, Image, callbackWithImage>;
/// The thread-safe function of calls answering a number.
using DoubleCallbackFunction = Napi::TypedThreadSafeFunction<CallbackContext, double, callbackWithDouble>;
/// The thread-safe function of calls answering bytes.
using BytesCallbackFunction = Napi::TypedThreadSafeFunction<CallbackContext, Bytes, callbackWithBytes>;

// T is Image, double or Bytes. `callback` that is not a function fails with Node-API's error
// and nothing is made.
/// Makes the call's thread-safe function on `callback` (resource `resourceName`, `this` = receiver) and the responder over it.
template <typename T>
std::shared_ptr<Responder<T>> makeResponder(Napi::Env env, Napi::Value receiver, Napi::Value callback,
                                            const char* resourceName);

extern template std::shared_ptr<Responder<Image>> makeResponder<Image>(Napi::Env, Napi::Value, Napi::Value, const char*);
extern template std::shared_ptr<Responder<double>> makeResponder<double>(Napi::Env, Napi::Value, Napi::Value, const char*);
extern template std::shared_ptr<Responder<Bytes>> makeResponder<Bytes>(Napi::Env, Napi::Value, Napi::Value, const char*);

/// Runs `queueWork` (which hands the responder to an engine queue); when it throws, the callback is given back uncalled and the exception passes on.
template <typename T, typename QueueWork>
void queueOrDismiss(Responder<T>& responder, QueueWork&& queueWork) {
  try {
    queueWork();
  } catch (...) {
    responder.dismiss();
    throw;
  }
}

}  // namespace halidor::js
