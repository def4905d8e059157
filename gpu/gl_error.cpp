#include "gpu/gl_error.h"

#include <GLES3/gl3.h>

#include <stdexcept>

#include "gpu/messages.h"

namespace halidor {

const char* glErrorName(unsigned error) {
  for (const gpumsg::GLErrorName& entry : gpumsg::kGLErrorNames) {
    if (entry.code == error) return entry.name;
  }
  return gpumsg::kUnknownGLError;
}

void throwIfGLError(const std::string& what) {
  const GLenum first = glGetError();
  if (first == GL_NO_ERROR) return;
  // Several flags may be set; drain them so the next check starts clean. GL has one flag per
  // error kind, so a handful of reads empties it (the bound guards against a lost context,
  // which may keep answering an error).
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  throw std::runtime_error(
      gpumsg::formatted(gpumsg::kGLError, static_cast<unsigned>(first), glErrorName(first), what.c_str()));
}

}  // namespace halidor
