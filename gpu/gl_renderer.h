// The one object through which the engine draws with OpenGL ES: a main program chosen by
// registry name, the input image with its denoise and sharpen passes, and the render target
// (an offscreen RGBA16F framebuffer, or the default framebuffer).
//
// Threads: every operation that touches GL runs on the render thread (HeadlessRenderQueue).
// `mutex` (not recursive) guards the input, the passes and drawing; the other setters, the
// framebuffer operations and the read-back take no lock and rely on running on that thread.
//
// Coordinates: output pixels have x to the right and y down, the target spanning 0 to W and
// 0 to H; matrices are row-major 3x3 doubles acting on column vectors (x, y, 1).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image.h"
#include "core/imageformat.h"
#include "core/imagetypes.h"
#include "core/lut3d.h"
#include "gpu/gl_shader.h"
#include "gpu/gl_texture.h"

struct ImGuiContext;
struct ImGuiIO;

namespace halidor {

/// Whether renders run the input's denoise and sharpen passes.
enum GLRenderQualityMode : int {
  GLRenderQualityModeDraft = 0,    ///< the main program reads the input texture directly (grid search)
  GLRenderQualityModeDefault = 1,  ///< denoise, then sharpen, then the main program (exports, thumbnails)
};

/// Output pixel `point` of a target of `size` in normalised device coordinates: (2x / (W - 1) - 1, 1 - 2y / (H - 1)), W
/// - 1 and H - 1 at least 1.
// No caller in the engine yet: kept on purpose, as callers of this interface rely on it.
cv::Point2f viewPointToGLPoint(cv::Point2d point, cv::Size2d size);

/// Draws the engine's GLSL programs over polygons of output pixels.
class GLRenderer {
 public:
  /// Loads the shader registry and makes the denoise and sharpen programs; no main program yet.
  GLRenderer();
  /// Shuts the overlay down, deletes the pass and offscreen framebuffers and textures; the programs go with their shaders.
  ~GLRenderer();
  GLRenderer(const GLRenderer&) = delete;
  GLRenderer& operator=(const GLRenderer&) = delete;

  /// Grey level (0 to 1) of the clear colour and of the opaque background.
  float backgroundGrey = 0.2f;
  /// Uniform name under which every program receives its source texture.
  std::string inputTextureUniformName = "sourceTexture";

  /// Selects the main program "vertex" + registry `name`; the same name again keeps the program and its uniforms.
  // An unregistered name throws std::runtime_error "Unknown shader program: NAME" and keeps
  // the current program.
  void setRendererProgram(const std::string& name);
  /// Sets the input image (sharing its pixels; a region of a larger image is fine); uploaded at the next render.
  void setInputTexture(const cv::Mat& mat);
  /// Sets a GL texture made elsewhere as the input; it then takes precedence over any Mat.
  // No caller in the engine yet: kept on purpose, as callers of this interface rely on it.
  void setInputTexture(unsigned glName, cv::Size size);
  /// Gives the main program the image or table `mat` as the texture uniform `name` (made at the next render).
  void setTexture(const std::string& name, cv::Mat mat);
  /// Sets the int uniforms name + "_hasSRGBGammaCurve" (sRGB or DisplayP3) and name + "_bgrOrder" (pixel order bgr) of the main program.
  void setTextureFormat(const std::string& name, const ImageFormat& format);
  /// Does nothing.
  // Kept on purpose with no effect, like initializeExternalTextureSupport: callers of the
  // renderer's interface call them.
  void setUseExternalTexture(std::string name);
  /// Does nothing.
  void initializeExternalTextureSupport();

  /// Float uniform `name` of the main program (single precision).
  void set(const std::string& name, double value);
  /// Int (or bool) uniform `name` of the main program.
  void set(const std::string& name, int value);
  /// mat3 uniform `name`; GLSL `m * v` equals the row-major `m` times v.
  // No caller in the engine yet: kept on purpose, as callers of this interface rely on it.
  void set(const std::string& name, const cv::Matx33d& m);
  /// mat3 uniform `name` from three rows of three doubles.
  void set(const std::string& name, const double m[3][3]);
  /// vec3 uniform `name`.
  void set(const std::string& name, const cv::Vec3d& v);
  /// 3-D texture uniform `name` from the table's cells, with vec3 uniforms name + "_minimums" and name + "_maximums".
  // Prints "Setting lut NAME with [n x n] entries". The cells become a 3-D texture at the next
  // render (32-bit float, nearest); texel (x, y, z) holds cell [z][y][x].
  void set(const std::string& name, const LUT3D& lut);

  /// Clears the target to (g, g, g, 1) and sets viewport, scissor, blending (source alpha) and depth state for drawing.
  void clear();
  /// Draws the main program over the polygon `corners` (output pixels), fanned around its centroid.
  // `transform` (3x3) maps output pixels to normalised input coordinates (0 to 1 across the
  // input); the program receives it as "positionToTexturePosition" (composed with the map
  // from device coordinates to output pixels), plus "outputColorSpace" and
  // "backgroundColor" = (g, g, g, 1) when `opaqueBackground`, else (0, 0, 0, 0). In quality
  // mode 1 the input passes run first when the input or their settings changed (a pass that
  // would leave its source unchanged is left out). Pixels outside the polygon keep what they
  // held. Throws std::runtime_error when GL reports an error after a draw, when no program has
  // been selected, and before any GL call when the input is empty (none given, or an empty Mat)
  // or larger than maxTextureSize(); a transform that is not 3x3 throws std::invalid_argument.
  void render(const std::vector<cv::Point2d>& corners, cv::Mat transform, ColorSpace outputColorSpace,
              bool opaqueBackground);
  /// Makes the textures and framebuffers of the passes that will run (the denoise pass's again for a new input size) and marks the input changed; called by render.
  void initInputProcessing();
  /// Stores the mode; a different mode marks the input changed.
  void setQualityMode(GLRenderQualityMode mode);
  /// Amount of the sharpen pass (0 to 3; at 0 the pass is left out); a different value marks the input changed.
  void setInputSharpening(double amount);
  /// Threshold of the denoise pass (0 to 0.1; off at or below 1e-12, and then left out for half-float inputs); a different value marks the input changed.
  void setInputDenoising(double threshold);

  /// Makes an RGBA16F offscreen framebuffer of `size` the target (reallocated only when the size changes), binds and clears it.
  // Throws std::runtime_error when GL refuses the size (beyond maxFramebufferSize(), or empty)
  // or the framebuffer is incomplete.
  void useOffscreenFramebuffer(cv::Size size);
  /// Makes the default framebuffer of `size` the target.
  // No caller in the engine yet: kept on purpose, as callers of this interface rely on it.
  void useDefaultFramebuffer(cv::Size size);
  /// The offscreen target as CV_16FC4 R, G, B, A, row 0 at the top, in SRGBFormat(rgb); throws std::runtime_error when it is not the target.
  Image readOffscreenFramebuffer();
  /// Renders the input (of `inputSize`) through `transform` (input pixels to output pixels) into an offscreen target of
  /// `outputSize` and reads it back.
  // Prints "Hello from renderToImage" (kept on purpose, see gpu/messages.h). The whole target is covered, with the
  // opaque background where the input does not reach.
  Image renderToImage(cv::Size inputSize, cv::Size outputSize, cv::Mat transform, ColorSpace outputColorSpace);

  /// (v, v) with v = GL_MAX_TEXTURE_SIZE.
  cv::Size maxTextureSize();
  /// (v, v) with v = GL_MAX_RENDERBUFFER_SIZE.
  cv::Size maxFramebufferSize();

  /// Starts an overlay frame the size of the target, making the overlay context and its OpenGL back end on first use; `time` is unused.
  // The overlay context is this renderer's own and is made current here, so overlay calls
  // (ImGui::GetForegroundDrawList() and the like) between the two hooks go to it. It keeps
  // no settings file. Throws std::logic_error when the previous frame was not drawn.
  void imGuiNewFrame(double time);
  /// Draws the overlay frame into the current target and leaves GL_SCISSOR_TEST disabled.
  // Throws std::logic_error when no frame was started by imGuiNewFrame.
  void imGuiDrawFrame();

  /// The main program, null before setRendererProgram.
  std::shared_ptr<GLShader> mainProgram() const { return shader; }
  /// Registry name of the main program.
  const std::string& programName() const { return rendererProgram; }
  /// How many times the input has been put through the passes, the ones left out included (diagnostics).
  int inputPassRuns() const { return passRuns; }
  /// Threshold of the denoise pass as last set (diagnostics).
  double inputDenoising() const { return denoising; }
  /// Amount of the sharpen pass as last set (diagnostics).
  double inputSharpening() const { return sharpening; }

 private:
  GLShader& _mainProgram();
  void _bindTarget();
  void _shutDownOverlay();  // in gl_renderer_overlay.cpp
  void _deletePassObjects();
  void _deleteSharpenObjects();
  bool _isTextureOf(const GLTexture& texture, const cv::Mat& mat) const;
  void _releaseInputTexture();
  bool _denoisePassRuns() const;
  bool _sharpenPassRuns() const;

  std::string rendererProgram;
  GLRenderQualityMode qualityMode = GLRenderQualityModeDefault;
  bool usingOffscreenFramebuffer = false;
  std::shared_ptr<GLShader> shader;
  std::shared_ptr<GLShader> denoiseShader;
  std::shared_ptr<GLShader> sharpenShader;       // "sharpen.columns": the column sums and the mask
  std::shared_ptr<GLShader> sharpenRowsShader_;  // "sharpen.rows": the row sums
  std::shared_ptr<GLShader> interleaveShader;  // puts the two-row denoise pass's outputs together
  cv::Mat inputMat;
  int externalInputTexture = -1;
  std::shared_ptr<GLTexture> inputTexture;
  cv::Size inputSize;
  cv::Size outputSize;
  int offscreenRenderbuffer = -1;
  int offscreenFramebuffer = -1;
  cv::Size offscreenFramebufferSize;
  bool inputChanged = true;
  int denoisedTexture = -1;
  int sharpenedTexture = -1;
  int denoiseFramebuffer = -1;
  int denoiseRowTextures[2] = {-1, -1};  // rows 2j and 2j + 1 of the denoise pass, half the input's height
  int denoiseRowsFramebuffer = -1;       // drawing into both
  int sharpenFramebuffer = -1;
  cv::Size sharpenedSize_;          // of sharpenedTexture
  int spareSharpenedTexture_ = -1;  // the sharpened texture of the size before, kept for its return
  int spareSharpenFramebuffer_ = -1;
  cv::Size spareSharpenedSize_;
  int sharpenRowsTexture_ = -1;  // RGBA32F row sums of the sharpen pass's source, in its corner
  int sharpenRowsFramebuffer_ = -1;
  cv::Size sharpenRowsSize_;  // at least the input's size
  // What the main program reads in quality mode 1: the last pass's output, or the input when
  // both passes are left out.
  std::shared_ptr<GLTexture> processedInput_;
  bool inputIsHalfFloat_ = false;  // the input texture holds half floats (16-bit and float images)
  cv::Size inputProcessingSize;
  double sharpening = 0.0;
  double denoising = 0.0;
  std::mutex mutex;
  int passRuns = 0;
  ImGuiContext* imGuiContext = nullptr;  // made on the render thread by imGuiNewFrame
  ImGuiIO* imGuiIO = nullptr;            // imGuiContext's IO record
  bool imGuiFrameStarted = false;        // between imGuiNewFrame and imGuiDrawFrame
};

}  // namespace halidor
