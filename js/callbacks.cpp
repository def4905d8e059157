#include "js/callbacks.h"

#include <cstdio>
#include <utility>

#include "js/convert.h"
#include "js/errors.h"
#include "js/messages.h"

namespace halidor::js {

namespace {

// Writes its line when the scope ends, thrown through or not.
struct _LineOnExit {
  const char* line;
  ~_LineOnExit() { std::puts(line); }
};

bool _environmentPresent(Napi::Env env, const Napi::Function& callback) {
  return static_cast<napi_env>(env) != nullptr && !callback.IsEmpty();
}

// Calls `callback` with the receiver held by the context and one argument. A throwing callback
// surfaces here as Napi::Error, which node-addon-api's trampoline leaves pending in JavaScript.
template <typename MakeArgument>
void _callBack(Napi::Env env, const Napi::Function& callback, CallbackContext* context, MakeArgument&& makeArgument) {
  guardNativeCall(env, [&] {
    Napi::Value receiver = context != nullptr ? context->Value() : env.Undefined();
    callback.Call(receiver, {makeArgument()});
  });
}

template <typename T>
struct _CallJs;
template <>
struct _CallJs<Image> {
  using Function = ImageCallbackFunction;
};
template <>
struct _CallJs<double> {
  using Function = DoubleCallbackFunction;
};
template <>
struct _CallJs<Bytes> {
  using Function = BytesCallbackFunction;
};

// The responder's channel: one thread-safe function, called at most once and released once.
template <typename T>
class _ThreadSafeChannel final : public ResponderChannel<T> {
 public:
  using Function = typename _CallJs<T>::Function;
  explicit _ThreadSafeChannel(Function function) : function_(function) {}
  // Blocking mode with an unlimited queue only enqueues; napi_closing while the environment ends.
  bool call(T* payload) override { return function_.BlockingCall(payload) == napi_ok; }
  void release() override { function_.Release(); }

 private:
  Function function_;
};

}  // namespace

void callbackWithImage(Napi::Env env, Napi::Function callback, CallbackContext* context, Image* image) {
  std::unique_ptr<Image> payload(image);
  std::puts(msg::kRunningNativeFunction);
  _LineOnExit cleaning{msg::kCleaningUpCallback};
  if (!_environmentPresent(env, callback)) return;
  std::puts(msg::kCallingCallback);
  _callBack(env, callback, context, [&]() -> Napi::Value {
    if (!payload) return env.Null();
    return ImageWrapper(env, *payload);
  });
}

void callbackWithDouble(Napi::Env env, Napi::Function callback, CallbackContext* context, double* value) {
  std::unique_ptr<double> payload(value);
  if (!_environmentPresent(env, callback)) return;
  _callBack(env, callback, context, [&] { return Napi::Number::New(env, payload ? *payload : 0.0); });
}

void callbackWithBytes(Napi::Env env, Napi::Function callback, CallbackContext* context, Bytes* bytes) {
  std::unique_ptr<Bytes> payload(bytes);
  if (!_environmentPresent(env, callback)) return;
  _callBack(env, callback, context, [&] {
    if (!payload || payload->empty()) return Napi::Buffer<std::uint8_t>::New(env, 0);
    return Napi::Buffer<std::uint8_t>::Copy(env, payload->data(), payload->size());
  });
}

void defaultFinalizer(Napi::Env, void*, CallbackContext* context) {
  std::puts(msg::kFinalizingCallback);
  delete context;
}

template <typename T>
std::shared_ptr<Responder<T>> makeResponder(Napi::Env env, Napi::Value receiver, Napi::Value callback,
                                            const char* resourceName) {
  using Function = typename _CallJs<T>::Function;
  auto* context = new CallbackContext(Napi::Persistent(receiver));
  Function function;
  try {
    function = Function::New(env, callback.As<Napi::Function>(), resourceName, 0, 1, context, defaultFinalizer,
                             static_cast<void*>(nullptr));
  } catch (...) {
    delete context;
    throw;
  }
  try {
    return std::make_shared<Responder<T>>(std::make_unique<_ThreadSafeChannel<T>>(function));
  } catch (...) {
    // The finalizer frees the context.
    function.Release();
    throw;
  }
}

template std::shared_ptr<Responder<Image>> makeResponder<Image>(Napi::Env, Napi::Value, Napi::Value, const char*);
template std::shared_ptr<Responder<double>> makeResponder<double>(Napi::Env, Napi::Value, Napi::Value, const char*);
template std::shared_ptr<Responder<Bytes>> makeResponder<Bytes>(Napi::Env, Napi::Value, Napi::Value, const char*);

}  // namespace halidor::js
