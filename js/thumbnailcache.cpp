#include "js/thumbnailcache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "js/callbacks.h"
#include "js/errors.h"
#include "js/messages.h"
#include "js/tasks.h"

namespace halidor::js {

namespace {

// The caches made in each JavaScript environment. A host that ends with process.exit() runs
// no environment clean-up and collects nothing: a cache's worker in the middle of a JPEG
// encode or an OpenEXR decode would run on while exit() destroys the libraries' statics
// (a crash, or a wait for a destroyed thread pool that never ends). The environment's "exit"
// event, emitted before exit() is called, stops them first. Leaked, like the constructor.
std::mutex _liveCachesMutex;
std::map<napi_env, std::vector<std::weak_ptr<storage::ThumbnailCache>>>& _liveCaches() {
  static auto* live = new std::map<napi_env, std::vector<std::weak_ptr<storage::ThumbnailCache>>>;
  return *live;
}

void _remember(napi_env env, const std::shared_ptr<storage::ThumbnailCache>& cache) {
  std::lock_guard lock(_liveCachesMutex);
  auto& caches = _liveCaches()[env];
  std::erase_if(caches, [](const std::weak_ptr<storage::ThumbnailCache>& c) { return c.expired(); });
  caches.push_back(cache);
}

Napi::Value _stopCachesAtExit(const Napi::CallbackInfo& info) {
  std::vector<std::shared_ptr<storage::ThumbnailCache>> caches;
  {
    std::lock_guard lock(_liveCachesMutex);
    const auto entry = _liveCaches().find(info.Env());
    if (entry != _liveCaches().end()) {
      for (const auto& weak : entry->second) {
        if (auto cache = weak.lock()) caches.push_back(std::move(cache));
      }
      _liveCaches().erase(entry);
    }
  }
  for (const auto& cache : caches) cache->stopWorker();
  return info.Env().Undefined();
}

// process.once("exit", _stopCachesAtExit), where the environment has a process object.
void _stopCachesOnExit(Napi::Env env) {
  const Napi::Value process = env.Global().Get(msg::kProcessGlobal);
  if (!process.IsObject()) return;
  const Napi::Value once = process.As<Napi::Object>().Get(msg::kOnceMethod);
  if (!once.IsFunction()) return;
  once.As<Napi::Function>().Call(process,
                                 {Napi::String::New(env, msg::kExitEvent), Napi::Function::New(env, _stopCachesAtExit)});
}

}  // namespace

void HLDThumbnailCache::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, msg::kThumbnailCacheClass,
                                           {
                                               InstanceMethod("setRootPath", &HLDThumbnailCache::setRootPath),
                                               InstanceMethod("getThumbnail", &HLDThumbnailCache::getThumbnail),
                                           });
  // Kept for the life of the process: nothing ever releases it.
  new Napi::FunctionReference(Napi::Persistent(constructor));
  exports.Set(msg::kThumbnailCacheExport, constructor);
  _stopCachesOnExit(env);
}

HLDThumbnailCache::HLDThumbnailCache(const Napi::CallbackInfo& info) : Napi::ObjectWrap<HLDThumbnailCache>(info) {
  guardNativeCall(info.Env(), [&] {
    cache = std::make_shared<storage::ThumbnailCache>(stringArgument(info, 0, msg::kPathArgument));
    _remember(info.Env(), cache);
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
