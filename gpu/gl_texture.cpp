#include "gpu/gl_texture.h"

#include <GLES3/gl3.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "gpu/gl_error.h"
#include "gpu/messages.h"

namespace halidor {

namespace {

// A texture for the cache entry of `mat` in `map`. When its last user lets go, it deletes the
// GL texture and then erases its entry, so that the key's reference to the source buffer goes
// with the texture rather than staying until a later insertion (a tile's upload buffer of an
// export is then freed as soon as its texture is). Nothing is erased once the manager that
// owns `map` is gone (`manager` expired, at thread exit).
template <typename Texture, typename Map>
std::shared_ptr<Texture> _cachedTexture(const std::string& label, Map& map, const cv::Mat& mat,
                                        std::weak_ptr<void> manager) {
  MatInfo key(mat);
  key.mat = cv::Mat();  // the identity only: the deleter must not hold the buffer itself
  return std::shared_ptr<Texture>(new Texture(label), [&map, key = std::move(key), manager](Texture* texture) {
    delete texture;
    if (manager.expired()) return;
    auto entry = map.find(key);
    if (entry != map.end() && entry->second.expired()) map.erase(entry);
  });
}

// The largest finite half float.
constexpr float kHalfMax = 65504.0f;

// CV_32F to CV_16F with finite values beyond the half-float range clamped to +-65504, where
// a plain conversion would make them infinite. NaN and infinities stay as they are (the
// renderer's passes treat them as missing samples). Rows run in parallel.
cv::Mat _toHalfFloatClamped(const cv::Mat& mat) {
  cv::Mat half(mat.dims, mat.size.p, CV_MAKETYPE(CV_16F, mat.channels()));
  const cv::Mat source = mat.isContinuous() ? mat : mat.clone();
  const std::size_t count = source.total() * static_cast<std::size_t>(source.channels());
  const float* in = source.ptr<float>();
  cv::float16_t* out = reinterpret_cast<cv::float16_t*>(half.data);
  constexpr std::size_t kChunk = 1 << 16;  // floats per task
  const int chunks = static_cast<int>((count + kChunk - 1) / kChunk);
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& range) {
    std::vector<float> clamped(kChunk);
    for (int chunk = range.start; chunk < range.end; ++chunk) {
      const std::size_t begin = static_cast<std::size_t>(chunk) * kChunk;
      const std::size_t n = std::min(kChunk, count - begin);
      for (std::size_t i = 0; i < n; ++i) {
        const float v = in[begin + i];
        const float magnitude = std::fabs(v);
        clamped[i] =
            magnitude > kHalfMax && magnitude <= std::numeric_limits<float>::max() ? std::copysign(kHalfMax, v) : v;
      }
      const int length = static_cast<int>(n);
      cv::Mat(1, length, CV_32F, clamped.data()).convertTo(cv::Mat(1, length, CV_16F, out + begin), CV_16F);
    }
  });
  return half;
}

}  // namespace

GLPixelFormat matPixelFormat(const cv::Mat& mat, bool keepFloat32) {
  GLPixelFormat result;
  switch (mat.channels()) {
    case 1: result.format = GL_RED; break;
    case 3: result.format = GL_RGB; break;
    case 4: result.format = GL_RGBA; break;
    default: throw std::domain_error(gpumsg::kUnsupportedMatType);
  }
  int depth = mat.depth();
  if (depth == CV_16U) depth = CV_16F;
  if (depth == CV_32F && !keepFloat32) depth = CV_16F;
  const int channelIndex = mat.channels() == 1 ? 0 : mat.channels() == 3 ? 1 : 2;
  switch (depth) {
    case CV_8U:
      result.internalFormat = static_cast<int>(result.format);
      result.type = GL_UNSIGNED_BYTE;
      break;
    case CV_16F: {
      static constexpr int halfFormats[3] = {GL_R16F, GL_RGB16F, GL_RGBA16F};
      result.internalFormat = halfFormats[channelIndex];
      result.type = GL_HALF_FLOAT;
      break;
    }
    case CV_32F: {
      static constexpr int floatFormats[3] = {GL_R32F, GL_RGB32F, GL_RGBA32F};
      result.internalFormat = floatFormats[channelIndex];
      result.type = GL_FLOAT;
      break;
    }
    default: throw std::domain_error(gpumsg::kUnsupportedMatType);
  }
  return result;
}

cv::Mat prepMatForGL(const cv::Mat& mat, GLPixelFormat& format) {
  cv::Mat pixels = mat;
  if (format.type == GL_HALF_FLOAT) {
    if (mat.depth() == CV_16U) {
      mat.convertTo(pixels, CV_16F, 1.0 / 65535.0);
    } else if (mat.depth() == CV_32F) {
      pixels = _toHalfFloatClamped(mat);
    }
  }
  return pixels.isContinuous() ? pixels : pixels.clone();
}

GLTexture::GLTexture(std::string label) : label(std::move(label)) {
  GLuint generated = 0;
  glGenTextures(1, &generated);
  glName = static_cast<int>(generated);
}

GLTexture::GLTexture(int existingName, std::string label)
    : label(std::move(label)), glName(existingName), external(true) {}

GLTexture::~GLTexture() {
  if (glName >= 0 && !external) {
    const GLuint name = static_cast<GLuint>(glName);
    glDeleteTextures(1, &name);
  }
  glName = -1;
}

void GLTexture::setUnit(int newUnit) {
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(newUnit));
  unit = newUnit;
  bind();
}

void GLTexture2d::bind() { glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(glName)); }

void GLTexture3d::bind() { glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(glName)); }

MatInfo::MatInfo(const cv::Mat& m)
    : data(m.data),
      rows(m.rows),
      cols(m.cols),
      channels(m.channels()),
      depth(m.depth()),
      dims(m.dims),
      mat(m) {}

bool MatInfoCompare::operator()(const MatInfo& a, const MatInfo& b) const {
  return std::tie(a.data, a.dims, a.rows, a.cols, a.channels, a.depth) <
         std::tie(b.data, b.dims, b.rows, b.cols, b.channels, b.depth);
}

GLTextureManager& GLTextureManager::instance() {
  thread_local GLTextureManager gltm;
  return gltm;
}

std::shared_ptr<GLTexture2d> GLTextureManager::getTexture2d(const cv::Mat& mat, const std::string& label) {
  if (mat.empty()) {
    std::puts(gpumsg::kEmptyMat2d);
    return nullptr;
  }
  GLPixelFormat format = matPixelFormat(mat, false);
  auto cached = textures2d.find(MatInfo(mat));
  if (cached != textures2d.end()) {
    if (auto alive = cached->second.lock()) return alive;
  }
  const cv::Mat pixels = prepMatForGL(mat, format);
  auto texture = _cachedTexture<GLTexture2d>(label, textures2d, mat, alive_);
  texture->bind();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, format.internalFormat, pixels.cols, pixels.rows, 0, format.format, format.type,
               pixels.data);
  // A refused upload (wider than GL_MAX_TEXTURE_SIZE, out of memory) is reported here, before
  // the texture is cached, rather than by the next draw.
  throwIfGLError(gpumsg::formatted(gpumsg::kUploading2d, pixels.cols, pixels.rows, label.c_str()));
  textures2d.insert_or_assign(MatInfo(mat), texture);
  std::printf(gpumsg::kCacheSize2d, textures2d.size());
  return texture;
}

std::shared_ptr<GLTexture3d> GLTextureManager::getTexture3d(const cv::Mat& mat, const std::string& label) {
  if (mat.empty()) {
    std::puts(gpumsg::kEmptyMat3d);
    return nullptr;
  }
  if (mat.dims != 3) throw std::domain_error(gpumsg::kNot3DMat);
  GLPixelFormat format = matPixelFormat(mat, true);
  auto cached = textures3d.find(MatInfo(mat));
  if (cached != textures3d.end()) {
    if (auto alive = cached->second.lock()) return alive;
  }
  const cv::Mat pixels = prepMatForGL(mat, format);
  auto texture = _cachedTexture<GLTexture3d>(label, textures3d, mat, alive_);
  texture->bind();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  // The last index varies fastest in memory and becomes x: texel (x, y, z) = mat(z, y, x).
  glTexImage3D(GL_TEXTURE_3D, 0, format.internalFormat, pixels.size[2], pixels.size[1], pixels.size[0], 0,
               format.format, format.type, pixels.data);
  throwIfGLError(
      gpumsg::formatted(gpumsg::kUploading3d, pixels.size[2], pixels.size[1], pixels.size[0], label.c_str()));
  textures3d.insert_or_assign(MatInfo(mat), texture);
  std::printf(gpumsg::kCacheSize3d, textures3d.size());
  return texture;
}

std::shared_ptr<GLTexture2d> GLTextureManager::getTexture2d(Image& image, const std::string& label) {
  return getTexture2d(image.mat, label);
}

std::shared_ptr<GLTexture3d> GLTextureManager::getTexture3d(Image& image, const std::string& label) {
  return getTexture3d(image.mat, label);
}

std::shared_ptr<GLTexture2d> GLTextureManager::getExistingTexture2d(int glName, const std::string& label) {
  auto cached = externalTextures2d.find(glName);
  if (cached != externalTextures2d.end()) {
    if (auto alive = cached->second.lock()) return alive;
  }
  auto texture = std::make_shared<GLTexture2d>(glName, label);
  externalTextures2d[glName] = texture;
  return texture;
}

void GLTextureManager::clearCaches() {
  textures2d.clear();
  textures3d.clear();
  externalTextures2d.clear();
}

std::size_t GLTextureManager::textureCount() const {
  return textures2d.size() + textures3d.size() + externalTextures2d.size();
}

int GLTextureManager::checkGlError(const char*) { return 0; }

}  // namespace halidor
