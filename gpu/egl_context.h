// The engine's headless OpenGL ES 3 context: an EGL display, a pbuffer surface of
// HEADLESS_RENDER_SURFACE_SIZE² pixels and a context made current on the constructing thread.
// Several instances may live at once, on different threads: they share the one EGL display,
// which is initialised by the first and terminated when the last is destroyed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace halidor {

/// Width and height of the pbuffer surface in pixels; also an upper bound of the render tiles.
extern int HEADLESS_RENDER_SURFACE_SIZE;

/// Creates a headless GLES 3 context and makes it current on the constructing thread.
class EGLHeadlessContext {
 public:
  /// Creates display, surface and context and makes the context current, printing the EGL
  /// client extensions and the GL vendor and renderer; throws std::runtime_error on failure,
  /// after releasing what was already created.
  EGLHeadlessContext();
  /// Destroys the surface and the context, and terminates the display when no other instance uses it.
  // May run on another thread than the one the context is current on; EGL then defers the
  // release until the context stops being current.
  ~EGLHeadlessContext();
  EGLHeadlessContext(const EGLHeadlessContext&) = delete;
  EGLHeadlessContext& operator=(const EGLHeadlessContext&) = delete;

  /// True when display, surface and context all exist.
  // No caller in the engine yet: kept on purpose, as callers of this interface rely on it.
  bool isValid() const;

  void* context = nullptr;  ///< EGLContext
  void* surface = nullptr;  ///< EGLSurface
  void* display = nullptr;  ///< EGLDisplay

  /// Whether the client extension string names the power-preference extension (a substring
  /// search, so a longer name that starts with it also counts).
  static bool supportsPowerPreference(std::string_view clientExtensions);
  /// Attribute list of the platform display (EGLint values, ending in EGL_NONE).
  static std::vector<std::int32_t> displayAttributes(std::string_view clientExtensions);
  /// Attribute list of the context (EGLint values, ending in EGL_NONE). The power preference
  /// is only requested from the platform display, not after falling back to another one.
  static std::vector<std::int32_t> contextAttributes(std::string_view clientExtensions, bool fellBack);

 private:
  void _releaseLocked();  // with the process-wide display mutex held
};

}  // namespace halidor
