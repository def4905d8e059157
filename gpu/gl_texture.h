// OpenGL ES textures made from cv::Mat images and tables, and the per-thread cache that
// uploads a pixel buffer once while a texture made from it is alive.
//
// Threads: everything here runs on the thread whose GL context is current (the render
// thread). The cache is thread_local, takes no locks, and a texture must be created, bound,
// copied and destroyed on that thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "core/image.h"

namespace halidor {

/// The three values of a texture upload: internal format, pixel format and pixel type (GL enums).
struct GLPixelFormat {
  int internalFormat = 0;
  unsigned format = 0;
  unsigned type = 0;
};

/// GL formats for `mat`: 1/3/4 channels of 8U (unsized, bytes), 16U or 16F (half float), 32F (half float, or float with `keepFloat32`).
// Anything else (2 or more than 4 channels, signed depths, CV_64F) throws std::domain_error
// "Unsupported cv::Mat type can't be made into texture." before any GL call.
GLPixelFormat matPixelFormat(const cv::Mat& mat, bool keepFloat32);

/// The continuous pixels to upload for `mat` in `format`: 16U scaled by 1/65535 and 32F converted when the type is half
/// float.
// The 32F conversion clamps finite values beyond the half-float range to +-65504 instead of
// letting them become infinite; NaN and infinities pass unchanged.
cv::Mat prepMatForGL(const cv::Mat& mat, GLPixelFormat& format);

/// A GL texture name with the unit it was last bound to; owned through std::shared_ptr.
class GLTexture {
 public:
  /// Generates a GL texture name; allocates no storage.
  explicit GLTexture(std::string label);
  GLTexture(const GLTexture&) = delete;
  GLTexture& operator=(const GLTexture&) = delete;

  /// The texture unit last assigned (0 at first).
  int getUnit() const { return unit; }
  /// Activates texture unit `unit`, remembers it and binds the texture there.
  void setUnit(int unit);
  /// The GL texture name, -1 when there is none.
  int name() const { return glName; }
  /// Binds the texture to its target on the active unit.
  virtual void bind() = 0;

  std::string label;     ///< the uniform name the texture was first made for
  int unit = 0;          ///< texture unit last assigned
  int glName = -1;       ///< GL texture name, -1 when none
  bool external = false; ///< wraps a texture this object does not own

 protected:
  /// Deletes the GL texture unless it is external. Not virtual: concrete types own it.
  ~GLTexture();
  /// A wrapper of an existing texture name, which is never deleted here.
  GLTexture(int existingName, std::string label);
};

/// A GL_TEXTURE_2D.
class GLTexture2d final : public GLTexture {
 public:
  /// Generates a new texture name.
  explicit GLTexture2d(std::string label) : GLTexture(std::move(label)) {}
  /// Wraps the existing texture `existingName` without taking ownership.
  GLTexture2d(int existingName, std::string label) : GLTexture(existingName, std::move(label)) {}
  ~GLTexture2d() = default;
  void bind() override;
};

/// A GL_TEXTURE_3D.
class GLTexture3d final : public GLTexture {
 public:
  /// Generates a new texture name.
  explicit GLTexture3d(std::string label) : GLTexture(std::move(label)) {}
  ~GLTexture3d() = default;
  void bind() override;
};

/// Cache key of a Mat: its buffer address, shape and type, and a header that keeps the buffer alive.
struct MatInfo {
  /// The key of `mat`.
  explicit MatInfo(const cv::Mat& mat);
  const void* data = nullptr;
  int rows = 0;  ///< -1 for more than two dimensions
  int cols = 0;  ///< -1 for more than two dimensions
  int channels = 0;
  int depth = 0;
  int dims = 0;
  cv::Mat mat;  ///< shares the source buffer, so its address cannot be reused while the key lives
};

/// Orders keys by data, dims, rows, cols, channels, depth (the header takes no part).
struct MatInfoCompare {
  bool operator()(const MatInfo& a, const MatInfo& b) const;
};

/// The calling thread's cache of textures, keyed by source buffer identity (not content).
// The cache holds weak references: a texture dies with its last user. A Mat changed in place
// is not uploaded again while a texture of it lives. A texture that dies takes its entry (and
// the source buffer its key holds) with it, so the maps hold live textures only; an entry of
// a texture released on another thread than the manager's is a programming error.
class GLTextureManager {
 public:
  /// The calling thread's manager, built on first use and destroyed at thread exit.
  static GLTextureManager& instance();

  /// A 2-D texture of `mat` (half float for 16U/16F/32F, linear filter, clamped), cached; null and a warning for an
  /// empty Mat.
  // A size GL refuses (beyond GL_MAX_TEXTURE_SIZE) throws std::runtime_error "OpenGL error
  // ... uploading the W x H texture LABEL" and caches nothing; so does getTexture3d.
  std::shared_ptr<GLTexture2d> getTexture2d(const cv::Mat& mat, const std::string& label);
  /// A 3-D texture of a 3-dimensional `mat` (32F kept, nearest filter, clamped); texel (x, y, z) is mat(z, y, x); other dimensions throw std::domain_error.
  std::shared_ptr<GLTexture3d> getTexture3d(const cv::Mat& mat, const std::string& label);
  /// getTexture2d of the image's pixels.
  std::shared_ptr<GLTexture2d> getTexture2d(Image& image, const std::string& label);
  /// getTexture3d of the image's pixels.
  std::shared_ptr<GLTexture3d> getTexture3d(Image& image, const std::string& label);
  /// The cached wrapper of the existing GL texture `glName`, or a new one; never uploads.
  std::shared_ptr<GLTexture2d> getExistingTexture2d(int glName, const std::string& label);

  /// Forgets every entry; textures held elsewhere live on.
  void clearCaches();
  /// Entries of the three maps (the external map keeps expired ones).
  std::size_t textureCount() const;
  /// Checks nothing and returns 0.
  // Kept on purpose as it is, like clearCaches and textureCount (no caller in the engine):
  // callers of this interface rely on it. GL errors are checked by throwIfGLError.
  int checkGlError(const char* label);

  std::map<MatInfo, std::weak_ptr<GLTexture2d>, MatInfoCompare> textures2d;
  std::map<MatInfo, std::weak_ptr<GLTexture3d>, MatInfoCompare> textures3d;
  std::map<int, std::weak_ptr<GLTexture2d>> externalTextures2d;

 private:
  // Expires with the manager, so that textures outliving it (held past thread exit) erase nothing.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

}  // namespace halidor
