/*
 * Checks string arguments and turns failures into JavaScript errors, reducing a caught exception
 * to its text.
 */
#include "js/errors.h"

namespace halidor::js {

void throwArgumentError(Napi::Env env, const char* text) {
  throw Napi::TypeError::New(env, text);
}

std::string stringArgument(const Napi::CallbackInfo& info, std::size_t index, const char* text) {
  if (info.Length() <= index || !info[index].IsString()) throwArgumentError(info.Env(), text);
  return info[index].As<Napi::String>().Utf8Value();
}

// The returned text can belong to the exception object, so it must be used or copied while the
// caller still holds that exception.
const char* exceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return msg::kUnknownException;
  }
}

Napi::Error errorFromException(Napi::Env env, std::exception_ptr exception) {
  return Napi::Error::New(env, exceptionText(exception));
}

}  // namespace halidor::js
