#include "gpu/egl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "gpu/messages.h"

// The platform display's enums; this system's headers lack them.
#ifndef EGL_PLATFORM_ANGLE_ANGLE
#define EGL_PLATFORM_ANGLE_ANGLE 0x3202
#endif
#ifndef EGL_PLATFORM_ANGLE_TYPE_ANGLE
#define EGL_PLATFORM_ANGLE_TYPE_ANGLE 0x3203
#endif
#ifndef EGL_PLATFORM_ANGLE_TYPE_OPENGL_ANGLE
#define EGL_PLATFORM_ANGLE_TYPE_OPENGL_ANGLE 0x320D
#endif
#ifndef EGL_POWER_PREFERENCE_ANGLE
#define EGL_POWER_PREFERENCE_ANGLE 0x3482
#endif
#ifndef EGL_HIGH_POWER_ANGLE
#define EGL_HIGH_POWER_ANGLE 0x0002
#endif
#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

static_assert(std::is_same_v<EGLint, std::int32_t>, "EGLint must be a 32-bit int");
static_assert(std::is_same_v<EGLDisplay, void*> && std::is_same_v<EGLSurface, void*> &&
                  std::is_same_v<EGLContext, void*>,
              "EGL handles are held as void*");

namespace halidor {

int HEADLESS_RENDER_SURFACE_SIZE = 2048;

namespace {

// EGL does not count initialisations: one eglTerminate ends the display for every context on
// it, and every context of this process shares the one display. Live contexts are therefore
// counted per display, and the display is terminated only when its last context goes. The
// mutex is held from eglInitialize to eglMakeCurrent and around destroy and terminate, so
// that no thread terminates the display between another thread's initialisation and its
// context becoming current.
// Both are deliberately never destroyed: a render queue held in a static may release its
// context during exit, after this file's statics would otherwise be gone.
std::mutex& _displayMutex = *new std::mutex;
std::map<EGLDisplay, int>& _liveContexts =
    *new std::map<EGLDisplay, int>;  // guarded by _displayMutex; display -> contexts holding it

// Whether a space-separated extension string lists `name` as a whole word.
bool _listsExtension(std::string_view extensions, std::string_view name) {
  for (std::size_t at = extensions.find(name); at != std::string_view::npos; at = extensions.find(name, at + 1)) {
    const bool startsWord = at == 0 || extensions[at - 1] == ' ';
    const std::size_t end = at + name.size();
    const bool endsWord = end == extensions.size() || extensions[end] == ' ';
    if (startsWord && endsWord) return true;
  }
  return false;
}

// The display of the platform extension (no display when the EXT entry point is missing;
// glvnd's libEGL does not export it, so it is resolved at run time).
EGLDisplay _platformDisplay(EGLenum platform, const EGLint* attributes) {
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) return EGL_NO_DISPLAY;
  return getPlatformDisplay(platform, EGL_DEFAULT_DISPLAY, attributes);
}

}  // namespace

bool EGLHeadlessContext::supportsPowerPreference(std::string_view clientExtensions) {
  return clientExtensions.find("EGL_ANGLE_power_preference") != std::string_view::npos;
}

std::vector<std::int32_t> EGLHeadlessContext::displayAttributes(std::string_view clientExtensions) {
  std::vector<std::int32_t> attributes{EGL_PLATFORM_ANGLE_TYPE_ANGLE, EGL_PLATFORM_ANGLE_TYPE_OPENGL_ANGLE};
  if (supportsPowerPreference(clientExtensions)) {
    attributes.insert(attributes.end(), {EGL_POWER_PREFERENCE_ANGLE, EGL_HIGH_POWER_ANGLE});
  }
  attributes.push_back(EGL_NONE);
  return attributes;
}

std::vector<std::int32_t> EGLHeadlessContext::contextAttributes(std::string_view clientExtensions, bool fellBack) {
  std::vector<std::int32_t> attributes{EGL_CONTEXT_CLIENT_VERSION, 3};
  if (!fellBack && supportsPowerPreference(clientExtensions)) {
    attributes.insert(attributes.end(), {EGL_POWER_PREFERENCE_ANGLE, EGL_HIGH_POWER_ANGLE});
  }
  attributes.push_back(EGL_NONE);
  return attributes;
}

EGLHeadlessContext::EGLHeadlessContext() {
  const char* queried = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const std::string extensions = queried ? queried : "";
  std::printf(gpumsg::kEGLExtensions, extensions.c_str());
  std::printf(gpumsg::kPowerPreference, supportsPowerPreference(extensions) ? 1 : 0);

  // Display: the platform display first; where that platform is missing, Mesa's surfaceless
  // platform (no window system needed); then the default display, which needs a window
  // system on Mesa. Only the platform display takes the power preference.
  const std::vector<std::int32_t> displayList = displayAttributes(extensions);
  bool fellBack = false;
  EGLDisplay eglDisplay = _platformDisplay(EGL_PLATFORM_ANGLE_ANGLE, displayList.data());
  if (eglDisplay == EGL_NO_DISPLAY && _listsExtension(extensions, "EGL_MESA_platform_surfaceless")) {
    fellBack = true;
    const EGLint noAttributes[] = {EGL_NONE};
    eglDisplay = _platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, noAttributes);
  }
  if (eglDisplay == EGL_NO_DISPLAY) {
    std::puts(gpumsg::kPlatformDisplayFailed);
    fellBack = true;
    eglDisplay = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  }
  if (eglDisplay == EGL_NO_DISPLAY) throw std::runtime_error(gpumsg::kNoEGLDisplay);
  display = eglDisplay;

  std::unique_lock<std::mutex> lock(_displayMutex);
  auto fail = [&](const char* message) {
    _releaseLocked();
    throw std::runtime_error(message);
  };

  if (eglInitialize(eglDisplay, nullptr, nullptr) != EGL_TRUE) {
    // Not initialised, so nothing to terminate.
    display = nullptr;
    throw std::runtime_error(gpumsg::kEGLInitializeFailed);
  }
  ++_liveContexts[eglDisplay];

  const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_BLUE_SIZE, 8, EGL_GREEN_SIZE, 8,
                                     EGL_RED_SIZE, 8, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configCount = 0;
  if (eglChooseConfig(eglDisplay, configAttributes, &config, 1, &configCount) != EGL_TRUE || configCount < 1) {
    fail(gpumsg::kEGLConfigFailed);
  }

  const EGLint surfaceAttributes[] = {EGL_WIDTH, HEADLESS_RENDER_SURFACE_SIZE, EGL_HEIGHT,
                                      HEADLESS_RENDER_SURFACE_SIZE, EGL_NONE};
  surface = eglCreatePbufferSurface(eglDisplay, config, surfaceAttributes);
  if (surface == EGL_NO_SURFACE) fail(gpumsg::kEGLSurfaceFailed);

  const std::vector<std::int32_t> contextList = contextAttributes(extensions, fellBack);
  context = eglCreateContext(eglDisplay, config, EGL_NO_CONTEXT, contextList.data());
  if (context == EGL_NO_CONTEXT) fail(gpumsg::kEGLContextFailed);

  if (eglMakeCurrent(eglDisplay, surface, surface, context) != EGL_TRUE) fail(gpumsg::kEGLMakeCurrentFailed);
  lock.unlock();

  const GLubyte* vendor = glGetString(GL_VENDOR);
  const GLubyte* renderer = glGetString(GL_RENDERER);
  if (vendor && renderer) {
    std::printf(gpumsg::kGLVendor, reinterpret_cast<const char*>(vendor));
    std::printf(gpumsg::kGLRenderer, reinterpret_cast<const char*>(renderer));
  }
}

EGLHeadlessContext::~EGLHeadlessContext() {
  std::lock_guard<std::mutex> lock(_displayMutex);
  _releaseLocked();
}

bool EGLHeadlessContext::isValid() const { return display && surface && context; }

void EGLHeadlessContext::_releaseLocked() {
  if (surface) eglDestroySurface(display, surface);
  if (context) eglDestroyContext(display, context);
  if (display) {
    auto live = _liveContexts.find(display);
    if (live != _liveContexts.end() && --live->second == 0) {
      _liveContexts.erase(live);
      eglTerminate(display);
    }
  }
  surface = nullptr;
  context = nullptr;
  display = nullptr;
}

}  // namespace halidor
