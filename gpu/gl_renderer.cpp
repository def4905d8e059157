#include "gpu/gl_renderer.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "core/geometry.h"
#include "core/transform2d.h"
#include "gpu/messages.h"
#include "gpu/shaders.h"

namespace halidor {

namespace {

// Two triangles covering the target in device coordinates: the input passes' full-screen quad.
const std::vector<cv::Point2d> kFullScreenQuad = {{-1, -1}, {-1, 1}, {1, 1}, {-1, -1}, {1, -1}, {1, 1}};

void _deleteFramebuffer(int& name) {
  if (name >= 0) {
    const GLuint framebuffer = static_cast<GLuint>(name);
    glDeleteFramebuffers(1, &framebuffer);
  }
  name = -1;
}

void _deleteTexture(int& name) {
  if (name >= 0) {
    const GLuint texture = static_cast<GLuint>(name);
    glDeleteTextures(1, &texture);
  }
  name = -1;
}

// A 3x3 double matrix from any 3x3 single-channel Mat.
cv::Matx33d _matx(const cv::Mat& m) {
  if (m.rows != 3 || m.cols != 3 || m.channels() != 1) {
    throw std::invalid_argument(gpumsg::kNot3x3Transform);
  }
  cv::Mat converted;
  m.convertTo(converted, CV_64F);
  return cv::Matx33d(converted);
}

}  // namespace

cv::Point2f viewPointToGLPoint(cv::Point2d point, cv::Size2d size) {
  // W - 1 spreads the pixel grid over the device square; a target 1 pixel wide or high would
  // divide by zero and draw nothing, so the divisor is at least 1 (no change for W >= 2).
  const double w = std::max(size.width - 1.0, 1.0);
  const double h = std::max(size.height - 1.0, 1.0);
  return {static_cast<float>(2.0 * point.x / w - 1.0), static_cast<float>(1.0 - 2.0 * point.y / h)};
}

GLRenderer::GLRenderer() {
  glLoadResources();
  // The denoise pass runs as "denoise.rows", two output rows per fragment into two textures of
  // half the height, then "denoise.interleave" into the denoised texture: the same filter as
  // the "denoise" program, at about 0.6 of its cost, since vertically adjacent rows share
  // their texel fetches.
  if (!denoiseShader) {
    denoiseShader = std::make_shared<GLShader>(shaderSource("vertex"), shaderSource("denoise.rows"), "denoise.rows");
  }
  if (!interleaveShader) {
    interleaveShader =
        std::make_shared<GLShader>(shaderSource("vertex"), shaderSource("denoise.interleave"), "denoise.interleave");
  }
  // The sharpen pass runs as "sharpen.rows" (each texel's row sum, into a float texture) and
  // "sharpen.columns" (their column sums and the unsharp mask): the filter of "sharpen" with 10
  // texel fetches per texel instead of 25.
  if (!sharpenRowsShader_) {
    sharpenRowsShader_ =
        std::make_shared<GLShader>(shaderSource("vertex"), shaderSource("sharpen.rows"), "sharpen.rows");
  }
  if (!sharpenShader) {
    sharpenShader =
        std::make_shared<GLShader>(shaderSource("vertex"), shaderSource("sharpen.columns"), "sharpen.columns");
  }
}

GLRenderer::~GLRenderer() {
  std::lock_guard<std::mutex> lock(mutex);
  _shutDownOverlay();
  _deletePassObjects();
  _deleteSharpenObjects();
  if (offscreenFramebuffer >= 0) {
    const GLuint renderbuffer = static_cast<GLuint>(offscreenRenderbuffer);
    glDeleteRenderbuffers(1, &renderbuffer);
    _deleteFramebuffer(offscreenFramebuffer);
    offscreenRenderbuffer = -1;
  }
}

GLShader& GLRenderer::_mainProgram() {
  if (!shader) throw std::runtime_error(gpumsg::kNoProgramSelected);
  return *shader;
}

void GLRenderer::setRendererProgram(const std::string& name) {
  if (shader && name == rendererProgram) return;
  // Both sources are looked up before anything changes, so an unknown name keeps the program.
  auto program = std::make_shared<GLShader>(shaderSource("vertex"), shaderSource(name), name);
  shader = std::move(program);
  rendererProgram = name;
}

void GLRenderer::setInputTexture(const cv::Mat& mat) {
  std::lock_guard<std::mutex> lock(mutex);
  inputMat = mat;
  inputSize = cv::Size(mat.cols, mat.rows);
  inputChanged = true;
}

void GLRenderer::setInputTexture(unsigned glName, cv::Size size) {
  externalInputTexture = static_cast<int>(glName);
  inputSize = size;
  inputChanged = true;
}

void GLRenderer::setTexture(const std::string& name, cv::Mat mat) { _mainProgram().setTextureUniform(name, mat); }

void GLRenderer::setTextureFormat(const std::string& name, const ImageFormat& format) {
  GLShader& program = _mainProgram();
  const bool hasSRGBGammaCurve = format.colorSpace == sRGB || format.colorSpace == DisplayP3;
  program.setUniform(name + "_hasSRGBGammaCurve", hasSRGBGammaCurve ? 1 : 0);
  program.setUniform(name + "_bgrOrder", format.pixelOrder == bgr ? 1 : 0);
}

void GLRenderer::setUseExternalTexture(std::string) {}

void GLRenderer::initializeExternalTextureSupport() {}

void GLRenderer::set(const std::string& name, double value) { _mainProgram().setUniform(name, value); }

void GLRenderer::set(const std::string& name, int value) { _mainProgram().setUniform(name, value); }

void GLRenderer::set(const std::string& name, const cv::Matx33d& m) { _mainProgram().setUniform(name, m); }

void GLRenderer::set(const std::string& name, const double m[3][3]) { _mainProgram().setUniform(name, m); }

void GLRenderer::set(const std::string& name, const cv::Vec3d& v) { _mainProgram().setUniform(name, v); }

void GLRenderer::set(const std::string& name, const LUT3D& lut) {
  GLShader& program = _mainProgram();
  std::printf(gpumsg::kSettingLUT, name.c_str(), lut.cells.size[0], lut.cells.size[1]);
  program.setTextureUniform(name, lut.cells);
  program.setUniform(name + "_minimums", cv::Vec3d(lut.minimums[0], lut.minimums[1], lut.minimums[2]));
  program.setUniform(name + "_maximums", cv::Vec3d(lut.maximums[0], lut.maximums[1], lut.maximums[2]));
}

void GLRenderer::_bindTarget() {
  glBindFramebuffer(GL_FRAMEBUFFER, usingOffscreenFramebuffer ? static_cast<GLuint>(offscreenFramebuffer) : 0);
}

void GLRenderer::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  glClearColor(backgroundGrey, backgroundGrey, backgroundGrey, 1.0f);
  _bindTarget();
  glViewport(0, 0, outputSize.width, outputSize.height);
  glScissor(0, 0, outputSize.width, outputSize.height);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_SCISSOR_TEST);
  glDisable(GL_CULL_FACE);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void GLRenderer::_deletePassObjects() {
  _deleteFramebuffer(denoiseRowsFramebuffer);
  _deleteTexture(denoiseRowTextures[0]);
  _deleteTexture(denoiseRowTextures[1]);
  _deleteFramebuffer(denoiseFramebuffer);
  _deleteTexture(denoisedTexture);
}

void GLRenderer::_deleteSharpenObjects() {
  _deleteFramebuffer(sharpenRowsFramebuffer_);
  _deleteTexture(sharpenRowsTexture_);
  sharpenRowsSize_ = cv::Size();
  _deleteFramebuffer(sharpenFramebuffer);
  _deleteTexture(sharpenedTexture);
  _deleteFramebuffer(spareSharpenFramebuffer_);
  _deleteTexture(spareSharpenedTexture_);
}

bool GLRenderer::_isTextureOf(const GLTexture& texture, const cv::Mat& mat) const {
  const auto& cache = GLTextureManager::instance().textures2d;
  auto entry = cache.find(MatInfo(mat));
  return entry != cache.end() && entry->second.lock().get() == &texture;
}

void GLRenderer::_releaseInputTexture() {
  inputTexture.reset();
  processedInput_.reset();  // the input itself, or a pass texture made again before it is read
  for (GLShader* program : {shader.get(), denoiseShader.get(), sharpenRowsShader_.get(), sharpenShader.get()}) {
    if (program) program->textureUniforms.erase(inputTextureUniformName);
  }
}

bool GLRenderer::_denoisePassRuns() const {
  // As the pass itself decides: off at or below 1e-12 and for NaN, in single precision.
  const bool on = static_cast<float>(denoising) > 1e-12f;
  // Off, the pass is a copy into half floats: exact for a half-float input, which is then read
  // directly; other inputs (8-bit, an external texture) keep the copy's rounding.
  return on || !inputIsHalfFloat_;
}

bool GLRenderer::_sharpenPassRuns() const {
  // At 0 the mask is c (1 + 0) - b 0 = c: the pass would copy its source, so it is left out.
  return static_cast<float>(sharpening) != 0.0f;
}

void GLRenderer::initInputProcessing() {
  if (inputProcessingSize != inputSize) {
    _deletePassObjects();
    inputProcessingSize = inputSize;
  }
  inputChanged = true;
  auto makeTexture = [](int& texture, cv::Size size, GLenum internalFormat) {
    GLuint name = 0;
    glGenTextures(1, &name);
    texture = static_cast<int>(name);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name);
    const bool half = internalFormat == GL_RGBA16F;
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), size.width, size.height, 0, GL_RGBA,
                 half ? GL_HALF_FLOAT : GL_FLOAT, nullptr);
    // The float texture of row sums is only fetched; filtering it would need an extension.
    const GLint filter = half ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    // Clamped, not repeated: the main program's filtering at the image's outer edge would
    // otherwise take texels from the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  };
  auto makeFramebuffer = [](int& framebuffer, std::initializer_list<int> textures) {
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    framebuffer = static_cast<int>(fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    std::vector<GLenum> attachments;
    for (int texture : textures) {
      const GLenum attachment = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(attachments.size());
      glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, static_cast<GLuint>(texture), 0);
      attachments.push_back(attachment);
    }
    glDrawBuffers(static_cast<GLsizei>(attachments.size()), attachments.data());
  };
  if (_denoisePassRuns() && denoisedTexture < 0) {
    // The two-row denoise pass writes rows 2j and 2j + 1 into two textures of half the height.
    const cv::Size rows(inputSize.width, (inputSize.height + 1) / 2);
    makeTexture(denoiseRowTextures[0], rows, GL_RGBA16F);
    makeTexture(denoiseRowTextures[1], rows, GL_RGBA16F);
    makeFramebuffer(denoiseRowsFramebuffer, {denoiseRowTextures[0], denoiseRowTextures[1]});
    makeTexture(denoisedTexture, inputSize, GL_RGBA16F);
    makeFramebuffer(denoiseFramebuffer, {denoisedTexture});
  }
  if (!_sharpenPassRuns()) return;
  // Making a texture of a tile's size costs about as much as the pass itself on llvmpipe, and
  // the tiles of an export come in two or three sizes. The row sums are fetched within the
  // source's extent, so their texture only grows, in steps of 64 texels (the tiles of one export
  // differ by their margins); the sharpened texture, which the main program reads across its
  // whole extent, must have the input's size: the one of the size before is kept, and taken
  // again when the size comes back.
  if (sharpenRowsSize_.width < inputSize.width || sharpenRowsSize_.height < inputSize.height) {
    const cv::Size limit = maxTextureSize();
    auto roundUp = [](int v, int limit) { return std::min((v + 63) / 64 * 64, limit); };
    const cv::Size size(std::max(sharpenRowsSize_.width, roundUp(inputSize.width, limit.width)),
                        std::max(sharpenRowsSize_.height, roundUp(inputSize.height, limit.height)));
    _deleteFramebuffer(sharpenRowsFramebuffer_);
    _deleteTexture(sharpenRowsTexture_);
    makeTexture(sharpenRowsTexture_, size, GL_RGBA32F);
    makeFramebuffer(sharpenRowsFramebuffer_, {sharpenRowsTexture_});
    sharpenRowsSize_ = size;
  }
  if (sharpenedTexture >= 0 && sharpenedSize_ == inputSize) return;
  std::swap(sharpenedTexture, spareSharpenedTexture_);
  std::swap(sharpenFramebuffer, spareSharpenFramebuffer_);
  std::swap(sharpenedSize_, spareSharpenedSize_);
  if (sharpenedTexture >= 0 && sharpenedSize_ == inputSize) return;
  _deleteFramebuffer(sharpenFramebuffer);
  _deleteTexture(sharpenedTexture);
  makeTexture(sharpenedTexture, inputSize, GL_RGBA16F);
  makeFramebuffer(sharpenFramebuffer, {sharpenedTexture});
  sharpenedSize_ = inputSize;
}

void GLRenderer::render(const std::vector<cv::Point2d>& corners, cv::Mat transform, ColorSpace outputColorSpace,
                        bool opaqueBackground) {
  std::lock_guard<std::mutex> lock(mutex);
  GLShader& program = _mainProgram();
  const cv::Matx33d toTexture = _matx(transform);
  const int W = outputSize.width, H = outputSize.height;
  // Refused here with a message that says why, rather than as a GL error of a later call.
  if (inputSize.width < 1 || inputSize.height < 1) {
    throw std::runtime_error(gpumsg::formatted(gpumsg::kNoInput, inputSize.width, inputSize.height));
  }
  const cv::Size limit = maxTextureSize();
  if (inputSize.width > limit.width || inputSize.height > limit.height) {
    throw std::runtime_error(
        gpumsg::formatted(gpumsg::kInputTooLarge, inputSize.width, inputSize.height, limit.width, limit.height));
  }

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glEnable(GL_SCISSOR_TEST);
  glViewport(0, 0, W, H);
  glScissor(0, 0, W, H);

  GLTextureManager& textures = GLTextureManager::instance();
  if (externalInputTexture >= 0) {
    inputTexture = textures.getExistingTexture2d(externalInputTexture, inputTextureUniformName);
    inputIsHalfFloat_ = false;  // its format is not known here
  } else if (!inputMat.empty()) {
    // A new input image: the renderer lets go of the texture of the one before first, so that
    // (unless held elsewhere) it and the buffer its cache entry holds are freed before the new
    // one is made rather than after; the two of an export's tiles need not be alive together. The
    // same image again keeps its texture.
    if (inputTexture && !_isTextureOf(*inputTexture, inputMat)) _releaseInputTexture();
    inputTexture = textures.getTexture2d(inputMat, inputTextureUniformName);
    inputIsHalfFloat_ = matPixelFormat(inputMat, false).type == GL_HALF_FLOAT;
  }

  if (qualityMode == GLRenderQualityModeDefault) {
    if (inputChanged) {
      initInputProcessing();
      throwIfGLError(gpumsg::formatted(gpumsg::kMakingPassTextures, inputSize.width, inputSize.height));
      auto runPass = [&](GLShader& pass, int framebuffer, cv::Size size) {
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
        glViewport(0, 0, size.width, size.height);
        glScissor(0, 0, size.width, size.height);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        pass.setVertexAttributes("corner", kFullScreenQuad);
        pass.draw(GL_TRIANGLES);
        throwIfGLError(gpumsg::formatted(gpumsg::kAfterDrawingPass, pass.name.c_str()));
      };
      // Each pass reads what the one before it wrote; a pass left out passes its source on.
      std::shared_ptr<GLTexture> source = inputTexture;
      if (_denoisePassRuns()) {
        denoiseShader->setTextureUniform(inputTextureUniformName, source);
        runPass(*denoiseShader, denoiseRowsFramebuffer, cv::Size(inputSize.width, (inputSize.height + 1) / 2));
        interleaveShader->setTextureUniform("evenRows",
                                            textures.getExistingTexture2d(denoiseRowTextures[0], "evenRows"));
        interleaveShader->setTextureUniform("oddRows", textures.getExistingTexture2d(denoiseRowTextures[1], "oddRows"));
        runPass(*interleaveShader, denoiseFramebuffer, inputSize);
        source = textures.getExistingTexture2d(denoisedTexture, "denoisedTexture");
      }
      if (_sharpenPassRuns()) {
        sharpenRowsShader_->setTextureUniform(inputTextureUniformName, source);
        runPass(*sharpenRowsShader_, sharpenRowsFramebuffer_, inputSize);  // in the texture's corner
        sharpenShader->setTextureUniform(inputTextureUniformName, source);
        sharpenShader->setTextureUniform("rowsTexture",
                                         textures.getExistingTexture2d(sharpenRowsTexture_, "rowsTexture"));
        runPass(*sharpenShader, sharpenFramebuffer, inputSize);
        source = textures.getExistingTexture2d(sharpenedTexture, "sharpenedTexture");
      }
      processedInput_ = std::move(source);
      _bindTarget();
      glViewport(0, 0, W, H);
      glScissor(0, 0, W, H);
      inputChanged = false;
      ++passRuns;
    }
    program.setTextureUniform(inputTextureUniformName, processedInput_);
  } else {
    program.setTextureUniform(inputTextureUniformName, inputTexture);
  }

  const double g = backgroundGrey;
  program.setUniform("backgroundColor", opaqueBackground ? cv::Vec4d(g, g, g, 1.0) : cv::Vec4d(0, 0, 0, 0));
  program.setUniform("outputColorSpace", static_cast<int>(outputColorSpace));
  // Device coordinates (x, y) to output pixels ((x + 1) W / 2, (1 - y) H / 2), then to the input.
  const cv::Mat deviceToPixels = makeScaleMatrix(W / 2.0, H / 2.0) * makeVerticalFlipMatrix(2.0) *
                                 makeTranslationMatrix(cv::Point2d(1.0, 1.0));
  program.setUniform("positionToTexturePosition", toTexture * cv::Matx33d(deviceToPixels));

  const cv::Size2d target(W, H);
  std::vector<cv::Vec2f> triangles;
  if (!corners.empty()) {
    const cv::Point2f centre = viewPointToGLPoint(centroid(corners), target);
    std::vector<cv::Point2f> device;
    device.reserve(corners.size());
    for (const cv::Point2d& corner : corners) device.push_back(viewPointToGLPoint(corner, target));
    triangles.reserve(3 * corners.size());
    for (std::size_t i = 0; i < device.size(); ++i) {
      const cv::Point2f& next = device[(i + 1) % device.size()];
      triangles.emplace_back(device[i].x, device[i].y);
      triangles.emplace_back(next.x, next.y);
      triangles.emplace_back(centre.x, centre.y);
    }
  }
  program.setVertexAttributes("corner", triangles);
  program.draw(GL_TRIANGLES);
  throwIfGLError(gpumsg::formatted(gpumsg::kAfterDrawingProgram, rendererProgram.c_str()));
}

void GLRenderer::setQualityMode(GLRenderQualityMode mode) {
  if (mode != qualityMode) inputChanged = true;
  qualityMode = mode;
}

void GLRenderer::setInputSharpening(double amount) {
  std::lock_guard<std::mutex> lock(mutex);
  if (amount == sharpening) return;
  sharpenShader->setUniform("sharpeningAmount", static_cast<double>(static_cast<float>(amount)));
  inputChanged = true;
  sharpening = amount;
}

void GLRenderer::setInputDenoising(double threshold) {
  std::lock_guard<std::mutex> lock(mutex);
  if (threshold == denoising) return;
  denoiseShader->setUniform("denoisingThreshold", static_cast<double>(static_cast<float>(threshold)));
  inputChanged = true;
  denoising = threshold;
}

void GLRenderer::useOffscreenFramebuffer(cv::Size size) {
  if (size.width < 1 || size.height < 1) {
    throw std::runtime_error(gpumsg::formatted(gpumsg::kNoFramebufferOfSize, size.width, size.height));
  }
  usingOffscreenFramebuffer = true;
  if (size != offscreenFramebufferSize) {
    if (offscreenFramebuffer == -1) {
      GLuint framebuffer = 0, renderbuffer = 0;
      glGenFramebuffers(1, &framebuffer);
      glGenRenderbuffers(1, &renderbuffer);
      offscreenFramebuffer = static_cast<int>(framebuffer);
      offscreenRenderbuffer = static_cast<int>(renderbuffer);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(offscreenFramebuffer));
    glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(offscreenRenderbuffer));
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA16F, size.width, size.height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              static_cast<GLuint>(offscreenRenderbuffer));
    const std::string what = gpumsg::formatted(gpumsg::kAllocatingFramebuffer, size.width, size.height);
    // A refused allocation (GL_INVALID_VALUE beyond the limits) keeps the old storage, so
    // the status alone would not show it.
    throwIfGLError(what);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      offscreenFramebufferSize = cv::Size();
      throw std::runtime_error(gpumsg::formatted(gpumsg::kFramebufferIncomplete, what.c_str()));
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(offscreenFramebuffer));
  // The clear honours the scissor box, which may still hold a smaller earlier target.
  glScissor(0, 0, size.width, size.height);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  outputSize = size;
  offscreenFramebufferSize = size;
}

void GLRenderer::useDefaultFramebuffer(cv::Size size) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  outputSize = size;
  usingOffscreenFramebuffer = false;
}

Image GLRenderer::readOffscreenFramebuffer() {
  if (!usingOffscreenFramebuffer) {
    throw std::runtime_error(gpumsg::kNotOffscreen);
  }
  Image result{cv::Mat(outputSize, CV_16FC4), ImageFormat::SRGBFormat(rgb)};
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(offscreenFramebuffer));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, outputSize.width, outputSize.height, GL_RGBA, GL_HALF_FLOAT, result.mat.data);
  throwIfGLError(gpumsg::kReadingFramebuffer);
  cv::flip(result.mat, result.mat, 0);
  return result;
}

Image GLRenderer::renderToImage(cv::Size inputSize, cv::Size outputSize, cv::Mat transform,
                                ColorSpace outputColorSpace) {
  std::puts(gpumsg::kHelloFromRenderToImage);  // kept on purpose: see gpu/messages.h
  useOffscreenFramebuffer(outputSize);
  const double W = outputSize.width, H = outputSize.height;
  const std::vector<cv::Point2d> corners = {{0, 0}, {W, 0}, {W, H}, {0, H}};
  cv::Mat inputToOutput;
  transform.convertTo(inputToOutput, CV_64F);
  const cv::Mat outputToTexture =
      invertTransformMatrix(inputToOutput * makeScaleMatrix(inputSize.width, inputSize.height));
  render(corners, outputToTexture, outputColorSpace, true);
  return readOffscreenFramebuffer();
}

cv::Size GLRenderer::maxTextureSize() {
  GLint value = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
  return {value, value};
}

cv::Size GLRenderer::maxFramebufferSize() {
  GLint value = 0;
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &value);
  return {value, value};
}

}  // namespace halidor
