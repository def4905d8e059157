// The module's entry point: napi_register_module_v1 (Node-API 8) calls Init, which only
// registers the classes and module functions. Every engine service starts with its first user.

#include <string>

#include <napi.h>

#include "gpu/ioqueue.h"
#include "gpu/renderqueue.h"
#include "js/errors.h"
#include "js/falloffprofile.h"
#include "js/messages.h"
#include "js/processfiledirectory.h"
#include "js/thumbnailcache.h"

namespace halidor::js {

namespace {

// Releases the serial and parallel I/O queues, then the render queue; each released for the
// last time first finishes its queued tasks, so the JavaScript thread waits for them.
Napi::Value _shutdownQueues(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    IOQueue::deleteQueues();
    HeadlessRenderQueue::deleteDefaultQueue();
    return info.Env().Undefined();
  });
}

// GL_RENDERER of the render thread's context (made on first use); the JavaScript thread waits.
Napi::Value _getGLRendererDescription(const Napi::CallbackInfo& info) {
  return guardNativeCall(info.Env(), [&]() -> Napi::Value {
    const std::string description = HeadlessRenderQueue::defaultQueue()->getGLRendererDescription();
    return Napi::String::New(info.Env(), description);
  });
}

}  // namespace

/// Registers the classes, then the module functions, in the order JavaScript sees them.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  HLDProcessFileDirectory::Init(env, exports);
  HLDThumbnailCache::Init(env, exports);
  HLDFalloffProfile::Init(env, exports);
  // Both functions are created without a name of their own.
  exports.Set(msg::kShutdownQueuesExport, Napi::Function::New(env, _shutdownQueues));
  exports.Set(msg::kGLRendererDescriptionExport, Napi::Function::New(env, _getGLRendererDescription));
  return exports;
}

}  // namespace halidor::js

using halidor::js::Init;
NODE_API_MODULE(halidor, Init)
