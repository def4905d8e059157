#include "gpu/gl_error.h"

#include <GLES3/gl3.h>

#include <cstdio>
#include <stdexcept>

namespace halidor {

const char* glErrorName(unsigned error) {
  switch (error) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: return "unknown GL error";
  }
}

void throwIfGLError(const std::string& what) {
  const GLenum first = glGetError();
  if (first == GL_NO_ERROR) return;
  // Several flags may be set; drain them so the next check starts clean. GL has one flag per
  // error kind, so a handful of reads empties it (the bound guards against a lost context,
  // which may keep answering an error).
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(first));
  throw std::runtime_error(std::string("OpenGL error ") + code + " (" + glErrorName(first) + ") " + what);
}

}  // namespace halidor
