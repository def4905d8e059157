// GL's error flags turned into exceptions that name the call they follow.
//
// Threads: call on the thread whose GL context is current (the render thread).
#pragma once

#include <string>

namespace halidor {

/// Drains GL's error flags and throws std::runtime_error naming the first one and `what` when any was set.
// The message reads "OpenGL error 0xCODE (NAME) WHAT", so `what` says which call it follows
// ("after drawing program renderer.legacy", "uploading ..."). Check right after the call:
// GL keeps a flag until it is read, and a later check would blame a later call.
void throwIfGLError(const std::string& what);

/// The GL error enum's name ("GL_INVALID_VALUE"), "unknown GL error" for other values.
const char* glErrorName(unsigned error);

}  // namespace halidor
