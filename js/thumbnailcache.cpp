#include "js/thumbnailcache.h"

#include <string>
#include <utility>

#include "js/callbacks.h"
#include "js/errors.h"
#include "js/messages.h"
#include "js/tasks.h"

namespace halidor::js {

void HLDThumbnailCache::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, msg::kThumbnailCacheClass,
                                           {
                                               InstanceMethod("setRootPath", &HLDThumbnailCache::setRootPath),
                                               InstanceMethod("getThumbnail", &HLDThumbnailCache::getThumbnail),
                                           });
  // Kept for the life of the process: nothing ever releases it.
  new Napi::FunctionReference(Napi::Persistent(constructor));
  exports.Set(msg::kThumbnailCacheExport, constructor);
}

HLDThumbnailCache::HLDThumbnailCache(const Napi::CallbackInfo& info) : Napi::ObjectWrap<HLDThumbnailCache>(info) {
  guardNativeCall(info.Env(), [&] {
    cache = std::make_shared<storage::ThumbnailCache>(stringArgument(info, 0, msg::kPathArgument));
  });
}

Napi::Value HLDThumbnailCache::setRootPath(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    cache->setRootPath(info[0].As<Napi::String>().Utf8Value());
    return info.Env().Undefined();
  });
}

Napi::Value HLDThumbnailCache::getThumbnail(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    std::string path = info[0].As<Napi::String>().Utf8Value();
    const int32_t longSide = info[1].As<Napi::Number>().Int32Value();
    auto responder = makeResponder<Bytes>(info.Env(), info.This(), info[2], msg::kCallbackResourceName);
    queueOrDismiss(*responder,
                   [&] { cache->getThumbnailData(std::move(path), longSide, thumbnailFunction(responder)); });
    return info.Env().Undefined();
  });
}

}  // namespace halidor::js
