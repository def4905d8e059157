/*
 * Draws small programs through GLShader on a live GL context and checks pixels, printed warnings
 * and exceptions. A typical test builds a shader from two sources, stores uniforms, textures and
 * attributes on it, creates a float target and then calls draw. Compiling, linking, name lookup
 * and the check of attribute counts take place in draw, so bad GLSL or an unknown name goes
 * unnoticed until then. Draws run inside captureStdout because the shader reports on standard
 * output, and several tests compare that text exactly.
 */
#include "gpu/gl_shader.h"

#include <GLES3/gl3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/gl_test_support.h"

using namespace halidor;
using halidor::test::captureStdout;
using testing::HasSubstr;
using testing::StartsWith;
using Target = halidor::test::FloatTarget;

namespace {

// Passes corners through unchanged as clip coordinates, so a quad from -1 to 1 fills the target
// whatever its size.
const std::string kVertex =
    "layout(location = 0) in vec2 corner;\nout vec2 position;\n"
    "void main() { position = corner; gl_Position = vec4(corner, 0.5, 1.0); }\n";
// GLSL ES gives fragment shaders no default precision for float or sampler3D. These three lines
// also count in the line number that a compile error reports.
const std::string kPrecision = "precision highp float;\nprecision highp sampler2D;\nprecision highp sampler3D;\n";
// Two triangles that together cover the whole clip square, so each pixel of a target is drawn. Six
// records, a count other attributes must match.
const std::vector<cv::Point2d> kQuad = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};

class GLShaderTest : public testing::Test {
 protected:
  // GL calls need a current context, so this comes before each test body.
  void SetUp() override { test::ensureGLContext(); }
};

}  // namespace

TEST_F(GLShaderTest, CompileErrorsThrowAtEveryDrawNamingProgramAndLine) {
  GLShader broken(kVertex, kPrecision + "out vec4 fragColor;\nvoid main() {\n  fragColor = vec4(undefinedName);\n}\n",
                  "test.broken");
  // The second pass shows that a failed compile is not taken for a finished one: draw tries again
  // and throws the same message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string message;
    const std::string out = captureStdout([&] {
      try {
        broken.draw(GL_TRIANGLES);
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    });
    EXPECT_THAT(message, StartsWith("Couldn't create fragment shader: program \"test.broken\", line 6 "
                                    "\"fragColor = vec4(undefinedName);\""));
    EXPECT_THAT(out, StartsWith("Could not compile fragment shader:\n"));
    EXPECT_FALSE(broken.isCompiled());
  }

  // The missing semicolon breaks the vertex stage alone, so the message must name that stage and
  // not the fragment one.
  GLShader badVertex("void main() { gl_Position = vec4(1.0) }\n", kPrecision + "void main() {}\n");
  try {
    captureStdout([&] { badVertex.draw(GL_TRIANGLES); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Couldn't create vertex shader"));
  }

  // Each stage compiles, but the fragment input has no vertex output to link to.
  GLShader unlinked("void main() { gl_Position = vec4(0.0); }\n",
                    kPrecision + "in vec2 nowhere;\nout vec4 fragColor;\nvoid main() { fragColor = vec4(nowhere, 0.0, 1.0); }\n");
  std::string message;
  const std::string out = captureStdout([&] {
    try {
      unlinked.draw(GL_TRIANGLES);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_THAT(message, StartsWith("Couldn't link program"));
  EXPECT_THAT(out, StartsWith("Could not link program\n"));
  // -1 stands for no program, so a failed link leaves no program name on the object.
  EXPECT_EQ(unlinked.program, -1);
}

TEST_F(GLShaderTest, EmptySourceIsRefused) {
  // The constructor itself throws, before any draw. The two lines cover both ways of passing the
  // sources and an empty string in either stage.
  EXPECT_THROW(GLShader("", "void main() {}"), std::invalid_argument);
  EXPECT_THROW(GLShader(GLShaderSource{kVertex, ""}), std::invalid_argument);
}

TEST_F(GLShaderTest, MissingUniformIsReportedOnceAndTheDrawProceeds) {
  GLShader shader(kVertex, kPrecision + "out vec4 fragColor;\nuniform float red;\nvoid main() { fragColor = vec4(red, 0.0, 0.0, 1.0); }\n");
  shader.setUniform("red", 0.75);
  // Accepted here without complaint, since names are matched against the program only at the draw.
  shader.setUniform("noSuchUniform", 1);
  shader.setVertexAttributes("corner", kQuad);
  Target target({2, 2});
  EXPECT_EQ(captureStdout([&] { shader.draw(GL_TRIANGLES); }), "Uniform not found in shader: noSuchUniform\n");
  // The unknown uniform is still set, yet the second draw stays silent: the warning is given once,
  // not per draw.
  EXPECT_EQ(captureStdout([&] { shader.draw(GL_TRIANGLES); }), "");
  // 0.75 has an exact binary form, so the pixel can be compared without a tolerance.
  EXPECT_EQ(target.read().at<cv::Vec4f>(1, 1), cv::Vec4f(0.75f, 0, 0, 1));
}

TEST_F(GLShaderTest, TexturesTakeUnitsInNameOrderAndSamplersWithoutTexturesGetUnitsOfTheirOwn) {
  // "alpha" sorts before "beta"; the 3-D sampler has no texture and is read only behind a
  // false flag. GL refuses the whole draw if it shared unit 0 with a 2-D sampler.
  GLShader shader(kVertex, kPrecision +
                               "out vec4 fragColor;\nuniform sampler2D beta;\nuniform sampler2D alpha;\n"
                               "uniform sampler3D table;\nuniform bool useTable;\n"
                               "void main() {\n  fragColor = vec4(texture(alpha, vec2(0.5)).r, texture(beta, vec2(0.5)).r, 0.0, 1.0);\n"
                               "  if (useTable) fragColor += texture(table, vec3(0.5));\n}\n");
  auto& gltm = GLTextureManager::instance();
  cv::Mat alpha(1, 1, CV_32FC1, cv::Scalar(0.25)), beta(1, 1, CV_32FC1, cv::Scalar(0.5));
  std::shared_ptr<GLTexture2d> alphaTexture, betaTexture;
  captureStdout([&] {
    // Beta is fetched and set before alpha, so neither creation order nor the order of the setters
    // would give the units expected below.
    betaTexture = gltm.getTexture2d(beta, "beta");
    alphaTexture = gltm.getTexture2d(alpha, "alpha");
  });
  shader.setTextureUniform("beta", betaTexture);
  shader.setTextureUniform("alpha", alphaTexture);
  shader.setUniform("useTable", false);
  shader.setVertexAttributes("corner", kQuad);
  Target target({1, 1});
  // Discards an error left by earlier calls, so that the check after the draw speaks for the draw.
  glGetError();
  captureStdout([&] { shader.draw(GL_TRIANGLES); });
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(alphaTexture->getUnit(), 0);
  EXPECT_EQ(betaTexture->getUnit(), 1);
  EXPECT_EQ(target.read().at<cv::Vec4f>(0, 0), cv::Vec4f(0.25f, 0.5f, 0, 1));
  // All three samplers are counted, including the one that was given no texture.
  EXPECT_EQ(shader.samplerUniforms.size(), 3u);
}

TEST_F(GLShaderTest, MatTexturesBecomeTexturesAtTheDraw) {
  GLShader shader(kVertex, kPrecision +
                               "out vec4 fragColor;\nuniform sampler2D plane;\nuniform sampler3D deep;\n"
                               "void main() { fragColor = vec4(texture(plane, vec2(0.5)).r, texture(deep, vec3(0.5)).g, 0.0, 1.0); }\n");
  int sizes[] = {2, 2, 2};
  shader.setTextureUniform("plane", cv::Mat(1, 1, CV_32FC1, cv::Scalar(0.5)));
  // The shader reads the green channel, 0.125 in every cell, so filtering between cells cannot
  // change the result.
  shader.setTextureUniform("deep", cv::Mat(3, sizes, CV_32FC3, cv::Scalar(0, 0.125, 0)));
  shader.setVertexAttributes("corner", kQuad);
  Target target({1, 1});
  captureStdout([&] { shader.draw(GL_TRIANGLES); });
  // Mats wait in matTextureUniforms until a draw turns them into textures and files those under
  // the same names in textureUniforms. The number of dimensions of the Mat decides between the 2-D
  // and the 3-D class.
  EXPECT_TRUE(shader.matTextureUniforms.empty());
  EXPECT_NE(std::dynamic_pointer_cast<GLTexture3d>(shader.textureUniforms.at("deep")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<GLTexture2d>(shader.textureUniforms.at("plane")), nullptr);
  EXPECT_EQ(target.read().at<cv::Vec4f>(0, 0), cv::Vec4f(0.5f, 0.125f, 0, 1));
}

TEST_F(GLShaderTest, MatrixActsAsOnTheCPU) {
  GLShader shader(kVertex, kPrecision +
                               "out vec4 fragColor;\nuniform mat3 m;\nuniform vec3 v;\n"
                               "void main() { fragColor = vec4(m * v, 1.0); }\n");
  // Deliberately not symmetric: were rows and columns swapped on the way to GL, the pixel would
  // hold the last row, (7, 0, 1), instead of (5, 3, 1).
  const cv::Matx33d m(1, 2, 5,  //
                      0, 1, 3,  //
                      7, 0, 1);
  const double rows[3][3] = {{1, 2, 5}, {0, 1, 3}, {7, 0, 1}};
  shader.setUniform("v", cv::Vec3d(0, 0, 1));
  shader.setVertexAttributes("corner", kQuad);
  Target target({1, 1});
  for (int form = 0; form < 2; ++form) {
    if (form == 0) {
      shader.setUniform("m", m);
    } else {
      shader.setUniform("m", rows);
    }
    captureStdout([&] { shader.draw(GL_TRIANGLES); });
    // m * (0, 0, 1) is m's last column.
    EXPECT_EQ(target.read().at<cv::Vec4f>(0, 0), cv::Vec4f(5, 3, 1, 1)) << form;
  }
}

TEST_F(GLShaderTest, UnequalAttributeCountsThrow) {
  GLShader shader(kVertex, kPrecision + "out vec4 fragColor;\nvoid main() { fragColor = vec4(1.0); }\n");
  shader.setVertexAttributes("corner", std::vector<cv::Vec2f>(4));
  // The program has no such attribute, but its 3 records are still held against the 4 of corner.
  shader.setVertexAttributes("weight", std::vector<float>(3));
  try {
    captureStdout([&] { shader.draw(GL_TRIANGLES); });
    ADD_FAILURE() << "no exception";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "All vertex attributes must have the same number of records");
  }
}

TEST_F(GLShaderTest, AttributeTheProgramLacksStillTakesItsPlaceInTheRecord) {
  // Floats come first in each record: [weight, corner.x, corner.y]; corner must be read at
  // byte 4 with a stride of 12, or the quad would not cover the target.
  GLShader shader(kVertex, kPrecision + "out vec4 fragColor;\nvoid main() { fragColor = vec4(1.0); }\n");
  // The value 100 lies far outside the clip square, so reading a weight as a coordinate would
  // spoil the quad.
  shader.setVertexAttributes("weight", std::vector<float>(kQuad.size(), 100.0f));
  shader.setVertexAttributes("corner", kQuad);
  Target target({4, 4});
  std::string out = captureStdout([&] { shader.draw(GL_TRIANGLES); });
  EXPECT_EQ(out, "Attribute not found in shader: weight\n");
  // Six records of three floats make 18 values; the unused weight is stored too.
  EXPECT_EQ(shader.vertexData.size(), 3 * kQuad.size());
  cv::Mat pixels = target.read();
  // countNonZero takes one channel, hence the reshape: 16 pixels of 4 channels give 64 values, all
  // 1 if the quad covers the target.
  EXPECT_EQ(cv::countNonZero(pixels.reshape(1) == 1.0f), 4 * 4 * 4);
}

TEST_F(GLShaderTest, InstanceAttributesDrawInstanced) {
  // Ten instances of a one-pixel-wide column, each moved right by its instance value.
  GLShader shader("layout(location = 0) in vec2 corner;\nin float column;\n"
                  "void main() { gl_Position = vec4(((corner.x + 1.0) * 0.5 + column) * 0.2 - 1.0, corner.y, 0.5, 1.0); }\n",
                  kPrecision + "out vec4 fragColor;\nvoid main() { fragColor = vec4(1.0); }\n");
  GLInstanceData<float> columns;
  // Instance i spans clip x from -1 + 0.2 i to -0.8 + 0.2 i, which is pixel i of 10. For i = 3
  // that is -0.4 to -0.2, pixel 3.
  for (int i = 0; i < 10; ++i) columns.values.push_back(float(i));
  shader.setInstanceAttributes("column", columns);
  shader.setVertexAttributes("corner", kQuad);
  Target target({10, 1});
  captureStdout([&] { shader.draw(GL_TRIANGLES); });
  EXPECT_EQ(cv::countNonZero(target.read().reshape(1) == 1.0f), 10 * 4);

  // Instance attributes must agree with each other, here 3 against the 10 of column, but not with
  // the vertex count: 10 instances of 6 vertices drew above.
  GLInstanceData<cv::Vec2f> tooFew;
  tooFew.values.resize(3);
  shader.setInstanceAttributes("other", tooFew);
  EXPECT_THROW(captureStdout([&] { shader.draw(GL_TRIANGLES); }), std::domain_error);
}
