#include "js/callbacks.h"

#include <cstdio>
#include <memory>
#include <mutex>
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

// Whether a call's thread-safe function still exists. When its environment ends (a worker
// terminated), Node-API finalizes and frees the function even while engine threads hold it, so
// the finalizer marks it gone under the mutex that every use of the function is made under.
struct _FunctionState {
  std::mutex mutex;
  bool finalized = false;
};

// The responder's channel: one thread-safe function, called at most once and released once.
template <typename T>
class _ThreadSafeChannel final : public ResponderChannel<T> {
 public:
  using Function = typename _CallJs<T>::Function;
  _ThreadSafeChannel(Function function, std::shared_ptr<_FunctionState> state)
      : function_(function), state_(std::move(state)) {}
  // Blocking mode with an unlimited queue only enqueues; napi_closing while the environment ends,
  // after which the function may be gone and must not be touched again (not even released).
  bool call(T* payload) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->finalized) return false;
    const napi_status status = function_.BlockingCall(payload);
    if (status == napi_closing) closing_ = true;
    return status == napi_ok;
  }
  void release() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->finalized || closing_) return;
    function_.Release();
  }

 private:
  Function function_;
  std::shared_ptr<_FunctionState> state_;
  bool closing_ = false;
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

void defaultFinalizer(Napi::Env, void* finalizeData, CallbackContext* context) {
  std::puts(msg::kFinalizingCallback);
  if (finalizeData != nullptr) {
    using State = std::shared_ptr<_FunctionState>;
    const std::unique_ptr<State> state(static_cast<State*>(finalizeData));
    std::lock_guard<std::mutex> lock((*state)->mutex);
    (*state)->finalized = true;
  }
  delete context;
}

template <typename T>
std::shared_ptr<Responder<T>> makeResponder(Napi::Env env, Napi::Value receiver, Napi::Value callback,
                                            const char* resourceName) {
  using Function = typename _CallJs<T>::Function;
  auto state = std::make_shared<_FunctionState>();
  auto* context = new CallbackContext(Napi::Persistent(receiver));
  auto* finalizeData = new std::shared_ptr<_FunctionState>(state);
  Function function;
  try {
    function = Function::New(env, callback.As<Napi::Function>(), resourceName, 0, 1, context, defaultFinalizer,
                             static_cast<void*>(finalizeData));
  } catch (...) {
    delete finalizeData;
    delete context;
    throw;
  }
  try {
    return std::make_shared<Responder<T>>(std::make_unique<_ThreadSafeChannel<T>>(function, state));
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
