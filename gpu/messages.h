// The fixed texts of the GPU layer: what it prints to standard output and the messages of
// the exceptions it throws. Texts with a conversion are printf formats with exactly the
// arguments named beside them; text that comes from GL, a file or a caller (logs, names,
// extension strings) is always passed as "%s" data.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace halidor::gpumsg {

/// `format` (one of the texts below) with its arguments, as printf would print it.
inline std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string formatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Headless EGL context (printed while it is made; thrown on failure, in the order of the steps).
inline constexpr char kEGLExtensions[] = "Supported EGL extensions: %s\n";  // client extension string
inline constexpr char kPowerPreference[] = "Supports EGL_ANGLE_power_preference extension? %d\n";  // 1 or 0
inline constexpr char kPlatformDisplayFailed[] =
    "WARNING: eglGetPlatformDisplayFailed, attempting to fall back to default display";
inline constexpr char kGLVendor[] = "GL_VENDOR: %s\n";      // glGetString(GL_VENDOR)
inline constexpr char kGLRenderer[] = "GL_RENDERER: %s\n";  // glGetString(GL_RENDERER)
inline constexpr char kNoEGLDisplay[] = "Unable to get EGL display";
inline constexpr char kEGLInitializeFailed[] = "Unable to initialize EGL";
inline constexpr char kEGLConfigFailed[] = "Unable to choose EGL config";
inline constexpr char kEGLSurfaceFailed[] = "Unable to create EGL surface";
inline constexpr char kEGLContextFailed[] = "Unable to create EGL context";
inline constexpr char kEGLMakeCurrentFailed[] = "Unable to make EGL context current";

// GL errors: "OpenGL error 0x0501 (GL_INVALID_VALUE) uploading the ...".
inline constexpr char kGLError[] = "OpenGL error 0x%04X (%s) %s";  // code, name, what it follows
struct GLErrorName {
  unsigned code;
  const char* name;
};
inline constexpr GLErrorName kGLErrorNames[] = {
    {0x0500, "GL_INVALID_ENUM"},
    {0x0501, "GL_INVALID_VALUE"},
    {0x0502, "GL_INVALID_OPERATION"},
    {0x0505, "GL_OUT_OF_MEMORY"},
    {0x0506, "GL_INVALID_FRAMEBUFFER_OPERATION"},
};
inline constexpr char kUnknownGLError[] = "unknown GL error";
// What the GL errors follow.
inline constexpr char kAfterDrawingPass[] = "after drawing the %s pass";    // pass program name
inline constexpr char kAfterDrawingProgram[] = "after drawing program %s";  // main program name
inline constexpr char kMakingPassTextures[] = "making the denoise and sharpen textures of %d x %d";
inline constexpr char kAllocatingFramebuffer[] = "allocating an offscreen framebuffer of %d x %d";
inline constexpr char kReadingFramebuffer[] = "reading the offscreen framebuffer";
inline constexpr char kUploading2d[] = "uploading the %d x %d texture %s";       // width, height, label
inline constexpr char kUploading3d[] = "uploading the %d x %d x %d texture %s";  // width, height, depth, label

// Textures and their cache.
inline constexpr char kUnsupportedMatType[] = "Unsupported cv::Mat type can't be made into texture.";
inline constexpr char kNot3DMat[] = "A 3-D texture needs a 3-dimensional cv::Mat.";
inline constexpr char kEmptyMat2d[] = "Warning: getTexture2d called with empty mat";
inline constexpr char kEmptyMat3d[] = "Warning: getTexture3d called with empty mat";
inline constexpr char kCacheSize2d[] = "Texture cache 2D size is now %zu\n";  // entries
inline constexpr char kCacheSize3d[] = "Texture cache 3D size is now %zu\n";  // entries

// Shader programs.
inline constexpr char kCouldNotCompile[] = "Could not compile %s shader:\n%s\n";  // kVertex or kFragment, log
inline constexpr char kVertex[] = "vertex";
inline constexpr char kFragment[] = "fragment";
inline constexpr char kCouldNotLink[] = "Could not link program";
inline constexpr char kCouldNotLinkLog[] = "Could not link program:\n%s\n";  // log
inline constexpr char kNoVertexSource[] = "GLShader needs a vertex shader source";
inline constexpr char kNoFragmentSource[] = "GLShader needs a fragment shader source";
inline constexpr char kVertexShaderFailed[] = "Couldn't create vertex shader";
inline constexpr char kFragmentShaderFailed[] = "Couldn't create fragment shader";
inline constexpr char kProgramFailed[] = "Couldn't create program, even though shaders compiled";
inline constexpr char kLinkFailed[] = "Couldn't link program";
// The failure texts above go on with these parts.
inline constexpr char kOfProgram[] = ": program \"%s\"";       // program name
inline constexpr char kAtSourceLine[] = ", %sline %d \"%s\"";  // "FILE " or "", own line, its text
inline constexpr char kLogLine[] = ": %s";                     // first error line of GL's log
inline constexpr char kNullTextureUniform[] = "WARNING: Tried to set null texture uniform %s\n";  // sampler
inline constexpr char kUniformNotFound[] = "Uniform not found in shader: %s\n";                   // uniform
inline constexpr char kAttributeNotFound[] = "Attribute not found in shader: %s\n";               // attribute
inline constexpr char kNullTexture[] = "Warning, texture uniform %s is null\n";                   // sampler
inline constexpr char kTooManyTextureUnits[] = "Program \"%s\" needs more than the %d texture units available";
inline constexpr char kUnequalVertexCounts[] = "All vertex attributes must have the same number of records";
inline constexpr char kUnequalInstanceCounts[] = "All instance attributes must have the same number of instances";
inline constexpr char kUnknownProgram[] = "Unknown shader program: %s";  // registry name

// Renderer.
inline constexpr char kNot3x3Transform[] = "GLRenderer needs a 3x3 transform matrix";
inline constexpr char kNoProgramSelected[] = "GLRenderer has no program: call setRendererProgram first";
inline constexpr char kSettingLUT[] = "Setting lut %s with [%d x %d] entries\n";  // uniform name, cells
inline constexpr char kNoInput[] =
    "GLRenderer has no input image to render (%d x %d pixels): call setInputTexture with an image first";
inline constexpr char kInputTooLarge[] =
    "The input image of %d x %d pixels is larger than the GL texture limit of %d x %d";
inline constexpr char kNoFramebufferOfSize[] = "An offscreen framebuffer of %d x %d pixels cannot be made";
inline constexpr char kFramebufferIncomplete[] =
    "glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE failed %s";  // kAllocatingFramebuffer
inline constexpr char kNotOffscreen[] =
    "readOffscreenFramebuffer needs the offscreen framebuffer (usingOffscreenFramebuffer)";
// Printed by every renderToImage. Kept on purpose: the engine's printed lines are part of
// what its host sees and matches in its logs, and this one marks each rendered tile.
inline constexpr char kHelloFromRenderToImage[] = "Hello from renderToImage";
inline constexpr char kOverlayFrameTwice[] = "imGuiNewFrame called again before imGuiDrawFrame";
inline constexpr char kOverlayNoFrame[] = "imGuiDrawFrame called without imGuiNewFrame";

// Task queues.
inline constexpr char kTaskThrew[] = "WARNING: a queued task threw an exception: %s\n";  // what()
inline constexpr char kTaskThrewUnknown[] = "WARNING: a queued task threw an exception of unknown type";
inline constexpr char kNoWorkers[] = "a task queue needs at least one worker";
inline constexpr char kNoIOWorkers[] = "IOQueue needs at least one worker";

}  // namespace halidor::gpumsg
