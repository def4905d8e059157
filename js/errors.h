// How the binding reports failures to JavaScript: the argument checks with their fixed TypeError
// texts, and the catch-all that keeps every engine exception inside the Node-API call.
// JavaScript thread only.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include <napi.h>

#include "js/messages.h"

namespace halidor::js {

/// Throws the TypeError `text` (one of the fixed argument texts) into the calling method.
[[noreturn]] void throwArgumentError(Napi::Env env, const char* text);

/// The string argument at `index`; the TypeError `text` when it is missing or not a string.
std::string stringArgument(const Napi::CallbackInfo& info, std::size_t index, const char* text);

/// what() of `exception`, or a fixed text for one that is not a std::exception; any thread.
const char* exceptionText(const std::exception_ptr& exception);

/// The Error a JavaScript caller sees for an exception that is not a Napi::Error.
Napi::Error errorFromException(Napi::Env env, std::exception_ptr exception);

// Napi::Error (the argument TypeErrors, Node-API's own conversion errors, a pending JavaScript
// exception) passes unchanged; anything else becomes an Error carrying what() (a
// non-std::exception gets a fixed text). Nothing escapes into the runtime.
/// Runs `body` (a method, constructor or module function) under the binding's catch-all.
template <typename Body>
decltype(auto) guardNativeCall(Napi::Env env, Body&& body) {
  try {
    return body();
  } catch (const Napi::Error&) {
    throw;
  } catch (...) {
    throw errorFromException(env, std::current_exception());
  }
}

}  // namespace halidor::js
