#include "js/errors.h"

namespace halidor::js {

void throwArgumentError(Napi::Env env, const char* text) {
  throw Napi::TypeError::New(env, text);
}

std::string stringArgument(const Napi::CallbackInfo& info, std::size_t index, const char* text) {
  if (info.Length() <= index || !info[index].IsString()) throwArgumentError(info.Env(), text);
  return info[index].As<Napi::String>().Utf8Value();
}

Napi::Error errorFromException(Napi::Env env, std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return Napi::Error::New(env, e.what());
  } catch (...) {
    return Napi::Error::New(env, msg::kUnknownException);
  }
}

}  // namespace halidor::js
