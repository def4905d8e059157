#include "gpu/gl_texture.h"

#include <GLES3/gl31.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/gl_shader.h"
#include "support/capture.h"
#include "support/gl_test_support.h"

using namespace halidor;
using halidor::test::captureStdout;
using testing::HasSubstr;

namespace {

class GLTextureTest : public testing::Test {
 protected:
  void SetUp() override {
    test::ensureGLContext();
    GLTextureManager::instance().clearCaches();
  }
};

// Reads every texel of level 0 (one layer of a 3-D texture) through texelFetch into a
// CV_32FC4 image of `size`, row y = texel row y. Textures of formats GL cannot render to are
// read this way; the fetch bypasses filtering.
cv::Mat readTexels(GLTexture& texture, cv::Size size, int layer = -1) {
  const std::string sampler = layer < 0 ? "sampler2D" : "sampler3D";
  const std::string coordinate = layer < 0 ? "ivec2(gl_FragCoord.xy)" : "ivec3(ivec2(gl_FragCoord.xy), layer)";
  GLShader reader("layout(location = 0) in vec2 corner;\nvoid main() { gl_Position = vec4(corner, 0.5, 1.0); }\n",
                  "precision highp float;\nprecision highp " + sampler + ";\nuniform " + sampler +
                      " tex;\nuniform int layer;\nout vec4 fragColor;\nvoid main() { fragColor = texelFetch(tex, " +
                      coordinate + ", 0); }\n");
  test::FloatTarget target(size);
  // The texture object is borrowed: the shader must not delete it.
  reader.textureUniforms["tex"] = std::shared_ptr<GLTexture>(&texture, [](GLTexture*) {});
  reader.setUniform("layer", layer);
  reader.setVertexAttributes("corner", std::vector<cv::Point2d>{{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}});
  captureStdout([&] { reader.draw(GL_TRIANGLES); });
  cv::Mat texels = target.read();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  return texels;
}

GLint internalFormatOf(GLenum target, GLTexture& texture) {
  texture.bind();
  GLint format = 0;
  glGetTexLevelParameteriv(target, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  return format;
}

}  // namespace

TEST_F(GLTextureTest, UploadsEachFormatWithItsValues) {
  GLTextureManager& gltm = GLTextureManager::instance();
  // 16-bit: 65535 is 1.0, 32768 is 0.500008 (half float keeps 11 bits: within 2^-11 of it).
  cv::Mat sixteen(1, 2, CV_16UC3);
  sixteen.at<cv::Vec3w>(0, 0) = {0, 32768, 65535};
  sixteen.at<cv::Vec3w>(0, 1) = {65535, 0, 16384};
  std::shared_ptr<GLTexture2d> t16;
  captureStdout([&] { t16 = gltm.getTexture2d(sixteen, "sixteen"); });
  EXPECT_EQ(internalFormatOf(GL_TEXTURE_2D, *t16), GL_RGB16F);
  cv::Mat texels = readTexels(*t16, {2, 1});
  EXPECT_NEAR(texels.at<cv::Vec4f>(0, 0)[1], 32768.0 / 65535.0, 1.0 / 2048);
  EXPECT_EQ(texels.at<cv::Vec4f>(0, 0)[2], 1.0f);
  EXPECT_EQ(texels.at<cv::Vec4f>(0, 1)[0], 1.0f);
  EXPECT_NEAR(texels.at<cv::Vec4f>(0, 1)[2], 0.25, 1.0 / 4096);

  // 8-bit RGBA stays bytes: 128 reads as 128/255 exactly (normalised fixed point).
  cv::Mat bytes(1, 1, CV_8UC4, cv::Scalar(0, 128, 255, 64));
  std::shared_ptr<GLTexture2d> t8;
  captureStdout([&] { t8 = gltm.getTexture2d(bytes, "bytes"); });
  EXPECT_EQ(internalFormatOf(GL_TEXTURE_2D, *t8), GL_RGBA);  // unsized, as uploaded
  EXPECT_FLOAT_EQ(readTexels(*t8, {1, 1}).at<cv::Vec4f>(0, 0)[1], 128.0f / 255.0f);

  // 32-bit float: half float as a 2-D texture, 32-bit as a 3-D one.
  int sizes[] = {2, 2, 2};
  cv::Mat cube(3, sizes, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
  std::shared_ptr<GLTexture2d> flat;
  std::shared_ptr<GLTexture3d> deep;
  cv::Mat plane(2, 2, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
  captureStdout([&] {
    flat = gltm.getTexture2d(plane, "flat");
    deep = gltm.getTexture3d(cube, "deep");
  });
  EXPECT_EQ(internalFormatOf(GL_TEXTURE_2D, *flat), GL_RGB16F);
  EXPECT_EQ(internalFormatOf(GL_TEXTURE_3D, *deep), GL_RGB32F);
  EXPECT_NE(readTexels(*flat, {2, 2}).at<cv::Vec4f>(1, 1)[0], 0.1f);  // 0.1 is not a half float
  EXPECT_NEAR(readTexels(*flat, {2, 2}).at<cv::Vec4f>(1, 1)[0], 0.1f, 1e-4);
  EXPECT_EQ(readTexels(*deep, {2, 2}, 1).at<cv::Vec4f>(1, 1)[0], 0.1f);

  // A 4096-entry table: a texture 1 texel wide and 4096 high, half float.
  cv::Mat table(4096, 1, CV_32FC1, cv::Scalar(0.5));
  std::shared_ptr<GLTexture2d> column;
  captureStdout([&] { column = gltm.getTexture2d(table, "table"); });
  EXPECT_EQ(internalFormatOf(GL_TEXTURE_2D, *column), GL_R16F);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GLTextureTest, RefusedUploadThrowsNamingTheUploadAndCachesNothing) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  cv::Mat tooWide(1, limit + 1, CV_8UC1, cv::Scalar(7));
  try {
    captureStdout([&] { GLTextureManager::instance().getTexture2d(tooWide, "wide"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "OpenGL error 0x0501 (GL_INVALID_VALUE) uploading the " +
                                         std::to_string(limit + 1) + " x 1 texture wide");
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(GLTextureManager::instance().textureCount(), 0u);
}

TEST_F(GLTextureTest, ThreeDimensionalTexelXYZIsCellZYX) {
  // A box of unequal sides, so that a mix-up of the axes shows.
  int sizes[] = {2, 3, 4};  // z, y, x
  cv::Mat cells(3, sizes, CV_32FC4);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const int index[] = {z, y, x};
        cells.at<cv::Vec4f>(index) = cv::Vec4f(float(x), float(y), float(z), 1.0f);
      }
  std::shared_ptr<GLTexture3d> texture;
  captureStdout([&] { texture = GLTextureManager::instance().getTexture3d(cells, "cells"); });
  for (int z = 0; z < 2; ++z) {
    const cv::Mat layer = readTexels(*texture, {4, 3}, z);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(layer.at<cv::Vec4f>(y, x), cv::Vec4f(float(x), float(y), float(z), 1.0f));
  }
}

TEST_F(GLTextureTest, CacheReturnsTheLiveTextureOfTheSameBuffer) {
  GLTextureManager& gltm = GLTextureManager::instance();
  cv::Mat image(4, 6, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  std::shared_ptr<GLTexture2d> first, again, reshaped;
  std::string out = captureStdout([&] {
    first = gltm.getTexture2d(image, "a");
    again = gltm.getTexture2d(image, "b");
  });
  EXPECT_EQ(first, again);
  EXPECT_EQ(out, "Texture cache 2D size is now 1\n");  // one upload

  // The same buffer seen with another shape is another texture.
  out = captureStdout([&] { reshaped = gltm.getTexture2d(image.reshape(4, 2), "c"); });
  EXPECT_NE(reshaped, first);
  EXPECT_EQ(out, "Texture cache 2D size is now 2\n");

  // Once released, the next fetch uploads again; the insertion sweeps the expired entry.
  const int oldName = first->name();
  first.reset();
  again.reset();
  reshaped.reset();
  std::shared_ptr<GLTexture2d> fresh;
  out = captureStdout([&] { fresh = gltm.getTexture2d(image, "d"); });
  EXPECT_EQ(out, "Texture cache 2D size is now 1\n");
  EXPECT_EQ(fresh->label, "d");
  EXPECT_EQ(glIsTexture(static_cast<GLuint>(oldName)) == GL_TRUE, fresh->name() == oldName);
}

TEST_F(GLTextureTest, ADyingTextureTakesItsEntryAndItsHoldOnTheSourceBuffer) {
  // While a texture lives, its key shares the source buffer, so that no other image can take
  // its address; when the texture dies, the entry and that reference go at once rather than at
  // the next insertion (an export's tile buffers would otherwise outlive their textures).
  GLTextureManager& gltm = GLTextureManager::instance();
  cv::Mat image(4, 6, CV_16UC3, cv::Scalar::all(7));
  const int cells[] = {2, 2, 2};
  cv::Mat table(3, cells, CV_32FC3, cv::Scalar::all(0.5));
  for (const cv::Mat& mat : {image, table}) {
    std::shared_ptr<GLTexture> texture;
    captureStdout([&] {
      texture = mat.dims == 3 ? std::shared_ptr<GLTexture>(gltm.getTexture3d(mat, "t"))
                              : std::shared_ptr<GLTexture>(gltm.getTexture2d(mat, "t"));
    });
    EXPECT_EQ(mat.u->refcount, 3) << mat.dims;  // the loop's copy, the source, the key
    EXPECT_EQ(gltm.textures2d.size() + gltm.textures3d.size(), 1u) << mat.dims;
    texture.reset();
    EXPECT_EQ(mat.u->refcount, 2) << mat.dims;
    EXPECT_EQ(gltm.textures2d.size() + gltm.textures3d.size(), 0u) << mat.dims;
  }

  // A texture that dies after its entry was forgotten and the key taken again leaves the live
  // texture's entry alone.
  std::shared_ptr<GLTexture2d> first, second;
  captureStdout([&] { first = gltm.getTexture2d(image, "first"); });
  gltm.clearCaches();
  captureStdout([&] { second = gltm.getTexture2d(image, "second"); });
  ASSERT_NE(first, second);
  first.reset();
  ASSERT_EQ(gltm.textures2d.size(), 1u);
  std::shared_ptr<GLTexture2d> again;
  captureStdout([&] { again = gltm.getTexture2d(image, "again"); });
  EXPECT_EQ(again, second);
}

TEST_F(GLTextureTest, RegionIsCopiedForUploadAndKeyedByItsOwnData) {
  cv::Mat image(4, 4, CV_32FC4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) image.at<cv::Vec4f>(y, x) = cv::Vec4f(float(x), float(y), 0.0f, 1.0f);
  const cv::Mat region = image(cv::Rect(1, 2, 2, 2));
  ASSERT_FALSE(region.isContinuous());
  std::shared_ptr<GLTexture2d> whole, part;
  captureStdout([&] {
    whole = GLTextureManager::instance().getTexture2d(image, "whole");
    part = GLTextureManager::instance().getTexture2d(region, "part");
  });
  EXPECT_NE(whole, part);
  const cv::Mat texels = readTexels(*part, {2, 2});
  EXPECT_EQ(texels.at<cv::Vec4f>(0, 0), cv::Vec4f(1, 2, 0, 1));
  EXPECT_EQ(texels.at<cv::Vec4f>(1, 1), cv::Vec4f(2, 3, 0, 1));
}

TEST_F(GLTextureTest, EmptyMatWarnsAndGivesNull) {
  std::shared_ptr<GLTexture2d> flat;
  std::shared_ptr<GLTexture3d> deep;
  EXPECT_EQ(captureStdout([&] { flat = GLTextureManager::instance().getTexture2d(cv::Mat(), "x"); }),
            "Warning: getTexture2d called with empty mat\n");
  EXPECT_EQ(captureStdout([&] { deep = GLTextureManager::instance().getTexture3d(cv::Mat(), "x"); }),
            "Warning: getTexture3d called with empty mat\n");
  EXPECT_EQ(flat, nullptr);
  EXPECT_EQ(deep, nullptr);
}

TEST_F(GLTextureTest, ExternalWrapperIsCachedAndNeverDeletesTheTexture) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  auto wrapper = GLTextureManager::instance().getExistingTexture2d(static_cast<int>(name), "external");
  EXPECT_TRUE(wrapper->external);
  EXPECT_EQ(GLTextureManager::instance().getExistingTexture2d(static_cast<int>(name), "other"), wrapper);
  wrapper.reset();
  EXPECT_EQ(glIsTexture(name), GL_TRUE);
  glDeleteTextures(1, &name);
}
