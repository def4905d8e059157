#include "gpu/shaders.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/imageformat.h"
#include "gpu/gl_shader.h"
#include "gpu/gl_texture.h"
#include "support/capture.h"
#include "support/gl_test_support.h"
#include "support/tempdir.h"

using namespace halidor;
using halidor::test::captureStdout;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const char* const kBuiltIns[] = {"renderer.legacy", "renderer.color_neg.2023", "renderer.bw_neg.2023",
                                 "sharpen",         "denoise",                 "vertex",
                                 "denoise.rows",    "denoise.interleave",      "sharpen.rows",
                                 "sharpen.columns"};

// The extension requests every fragment program starts with, in this order.
const char* const kExtensions[] = {
    "GL_OES_EGL_image_external",  "GL_OES_EGL_image_external_essl3", "GL_OES_texture_float",
    "GL_OES_texture_half_float",  "GL_OES_texture_half_float_linear", "GL_APPLE_texture_format_BGRA8888",
    "GL_APPLE_float_pixels",      "ARB_half_float_pixel",            "ARB_texture_float",
    "ARB_color_buffer_float",     "GL_EXT_color_buffer_float",       "GL_EXT_color_buffer_half_float"};

const std::vector<cv::Point2d> kQuad = {{-1, -1}, {-1, 1}, {1, 1}, {-1, -1}, {1, -1}, {1, 1}};

class ShaderProgramsTest : public testing::Test {
 protected:
  void SetUp() override {
    test::ensureGLContext();
    glLoadResources();
  }

  // A small RGBA test image already at half precision: a vertical step from 0.2 to 0.8 in
  // the middle, a horizontal ramp in green, deterministic noise of +-`noise`, alpha 0.5.
  static cv::Mat stepImage(cv::Size size, double noise) {
    cv::Mat image(size, CV_32FC4);
    cv::RNG rng(7);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const float base = x < size.width / 2 ? 0.2f : 0.8f;
        image.at<cv::Vec4f>(y, x) =
            cv::Vec4f(base + float(rng.uniform(-noise, noise)), 0.3f + 0.02f * float(y), base + float(rng.uniform(-noise, noise)), 0.5f);
      }
    }
    return test::toHalfPrecision(image);
  }

  // The renderer's two-pass sharpen of `image`: "sharpen.rows" into the corner of an RGBA32F
  // texture of `rowsSize` (at least the image's size; the rest holds 1e4, which any read
  // outside the corner would show), then "sharpen.columns" into a float target. CV_32FC4, row y
  // = row y of the image.
  static cv::Mat runSharpenPasses(const cv::Mat& image, double amount, cv::Size rowsSize) {
    GLShader rows(shaderSource("vertex"), shaderSource("sharpen.rows"), "sharpen.rows");
    GLShader columns(shaderSource("vertex"), shaderSource("sharpen.columns"), "sharpen.columns");
    std::shared_ptr<GLTexture2d> texture;
    captureStdout([&] { texture = GLTextureManager::instance().getTexture2d(image, "sourceTexture"); });
    GLuint sums = 0, framebuffer = 0;
    glGenTextures(1, &sums);
    glBindTexture(GL_TEXTURE_2D, sums);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA32F, rowsSize.width, rowsSize.height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, sums, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, rowsSize.width, rowsSize.height);
    glClearColor(1e4f, 1e4f, 1e4f, 1e4f);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    glViewport(0, 0, image.cols, image.rows);
    rows.setTextureUniform("sourceTexture", texture);
    rows.setVertexAttributes("corner", kQuad);
    captureStdout([&] { rows.draw(GL_TRIANGLES); });
    cv::Mat result;
    {
      test::FloatTarget target(image.size());
      columns.setTextureUniform("sourceTexture", texture);
      columns.setTextureUniform("rowsTexture", GLTextureManager::instance().getExistingTexture2d(int(sums), "rows"));
      columns.setUniform("sharpeningAmount", amount);
      columns.setVertexAttributes("corner", kQuad);
      captureStdout([&] { columns.draw(GL_TRIANGLES); });
      result = target.read();
    }
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &sums);
    throwIfGLError("drawing the two-pass sharpen");
    return result;
  }

  static cv::Mat withOpaqueAlpha(cv::Mat image) {
    image = image.clone();
    image.forEach<cv::Vec4f>([](cv::Vec4f& p, const int*) { p[3] = 1.0f; });
    return image;
  }
};

}  // namespace

TEST_F(ShaderProgramsTest, RegistryHoldsTheBuiltInProgramsWithTheirPrelude) {
  for (const char* name :
       {"vertex", "sharpen", "denoise", "denoise.rows", "denoise.interleave", "sharpen.rows", "sharpen.columns"}) {
    ASSERT_TRUE(shaderRegistry.count(name)) << name;
    EXPECT_FALSE(shaderRegistry.at(name).empty()) << name;
  }
  for (const char* name : kBuiltIns) {
    auto entry = shaderRegistry.find(name);
    if (entry == shaderRegistry.end()) continue;  // a program not yet part of the build
    const std::string& source = entry->second;
    EXPECT_EQ(source.find("#version"), std::string::npos) << name;
    EXPECT_EQ(source.find("#include"), std::string::npos) << name;
    if (std::string(name) == "vertex") continue;
    // The extension requests come first, each with "enable" (Mesa refuses "require" of a
    // missing extension and any request after code); only the #line directives that number
    // the included files stand among them.
    std::istringstream lines(source);
    for (const char* extension : kExtensions) {
      std::string line;
      while (std::getline(lines, line) && line.rfind("#line ", 0) == 0) {
      }
      EXPECT_EQ(line, std::string("#extension ") + extension + " : enable") << name;
    }
    // Every registered program compiles and links with the vertex program.
    GLShader program(shaderSource("vertex"), source, name);
    EXPECT_NO_THROW(captureStdout([&] { program.compile(); })) << name;
  }
}

TEST_F(ShaderProgramsTest, ColourSpaceCodesOfTheProgramsAreTheEngineColourSpaces) {
  // The programs compare "outputColorSpace" (and their transfer codes) with constants
  // COLOR_SPACE_<NAME>; the renderer passes the numbers of enum ColorSpace. Every colour
  // space the engine names must have its constant, with its number, and no other constant
  // may stand there. Names compare without case and underscores (sRGBLinear, SRGB_LINEAR).
  auto key = [](std::string name) {
    name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return name;
  };
  std::map<std::string, int> engine;
  for (int value = 0; value < 64; ++value) {
    const nlohmann::json name = static_cast<ColorSpace>(value);
    if (name.get<ColorSpace>() == static_cast<ColorSpace>(value)) engine[key(name.get<std::string>())] = value;
  }
  ASSERT_GE(engine.size(), 8u);

  const std::regex constant(R"(const\s+int\s+COLOR_SPACE_(\w+)\s*=\s*(-?\d+)\s*;)");
  int programsWithCodes = 0;
  for (const char* name : kBuiltIns) {
    auto entry = shaderRegistry.find(name);
    if (entry == shaderRegistry.end()) continue;
    std::map<std::string, int> program;
    for (auto it = std::sregex_iterator(entry->second.begin(), entry->second.end(), constant);
         it != std::sregex_iterator(); ++it) {
      program[key((*it)[1].str())] = std::stoi((*it)[2].str());
    }
    if (program.empty()) continue;
    ++programsWithCodes;
    EXPECT_EQ(program, engine) << name;
  }
  EXPECT_EQ(programsWithCodes, 3);  // the three main programs
}

TEST_F(ShaderProgramsTest, LoadingTwiceChangesNothing) {
  const std::string original = shaderRegistry.at("sharpen");
  shaderRegistry["sharpen"] = "edited";
  glLoadResources();
  EXPECT_EQ(shaderRegistry.at("sharpen"), "edited");
  shaderRegistry["sharpen"] = original;
}

TEST_F(ShaderProgramsTest, UnknownNamesThrowAndTestProgramsCanBeRegistered) {
  try {
    shaderSource("renderer.nonexistent");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown shader program: renderer.nonexistent");
  }
  EXPECT_EQ(shaderRegistry.count("renderer.nonexistent"), 0u);  // looking up inserts nothing
  registerShaderProgram("test.registered", "void main() {}");
  EXPECT_EQ(shaderSource("test.registered"), "void main() {}");
}

TEST_F(ShaderProgramsTest, EmbeddedFilesAreNamedByStem) {
  std::vector<std::string> stems;
  for (const EmbeddedShader& shader : embeddedShaders()) stems.emplace_back(shader.stem);
  EXPECT_THAT(stems, testing::IsSupersetOf({"vertex", "sharpen", "denoise"}));
  EXPECT_TRUE(std::is_sorted(stems.begin(), stems.end()));
}

TEST_F(ShaderProgramsTest, CompileErrorsNameTheIncludedFileAndItsOwnLine) {
  // A program with an include that includes another, embedded by the build's own script,
  // with an undefined name in one of the three files in turn.
  struct Case {
    int broken;  // 0 inner, 1 outer, 2 the program itself
    std::string where;
  };
  const Case cases[] = {
      {0, "common/inner.glsl line 3 \"float innerValue() { return UNDEFINED; }\""},
      {1, "common/outer.glsl line 3 \"float outerValue() { return UNDEFINED; }\""},
      {2, "program.glsl line 6 \"fragColor = vec4(innerValue() + outerValue() + UNDEFINED);\""},
  };
  for (const Case& c : cases) {
    auto value = [&](int file) { return std::string(c.broken == file ? "UNDEFINED" : "1.0"); };
    test::TempDir dir("embed");
    std::filesystem::create_directories(dir.path() / "common");
    dir.write("common/extensions.glsl", std::string("#extension GL_OES_texture_float : enable\n"));
    dir.write("common/inner.glsl", "// inner\n// line 2\nfloat innerValue() { return " + value(0) + "; }\n");
    dir.write("common/outer.glsl",
              "// outer\n#include \"common/inner.glsl\"\nfloat outerValue() { return " + value(1) + "; }\n");
    dir.write("program.glsl",
              "#include \"common/extensions.glsl\"\nprecision highp float;\n#include \"common/outer.glsl\"\n"
              "out vec4 fragColor;\nvoid main() {\n  fragColor = vec4(innerValue() + outerValue() + " +
                  value(2) + ");\n}\n");
    const std::string command = std::string("\"") + HALIDOR_CMAKE_COMMAND + "\" -DSHADER_DIR=" + dir.path().string() +
                                " -DOUTPUT=" + (dir / "embedded.cpp") + " -P \"" + HALIDOR_EMBED_SHADERS_SCRIPT + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(dir / "embedded.cpp");
    const std::string generated((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string open = "PROGRAM_GLSL[] = R\"glsl_src(";
    const std::size_t begin = generated.find(open);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = generated.find(")glsl_src\"", begin);
    const std::string source = generated.substr(begin + open.size(), end - begin - open.size());
    EXPECT_EQ(source.find("#include"), std::string::npos);

    GLShader program(shaderSource("vertex"), source, "test.embedded");
    try {
      captureStdout([&] { program.compile(); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith("Couldn't create fragment shader: program \"test.embedded\", " + c.where + ": "))
          << source;
    }
  }
}

TEST_F(ShaderProgramsTest, SharpenMatchesTheUnsharpMaskAndOvershootsAtEdges) {
  const cv::Mat image = stepImage({12, 6}, 0.0);
  EXPECT_LT(test::maxAbsDifference(test::runPass("sharpen", image, "sharpeningAmount", 0.0), withOpaqueAlpha(image)),
            1e-6);

  for (double amount : {1.0, 3.0}) {
    const cv::Mat out = test::runPass("sharpen", image, "sharpeningAmount", amount);
    EXPECT_LT(test::maxAbsDifference(out, test::referenceSharpen(image, amount)), 1e-5) << amount;  // float arithmetic
    double low = 0, high = 0;
    cv::minMaxLoc(out.reshape(1), &low, &high);
    EXPECT_LT(low, 0.2 - 0.1 * amount) << amount;  // below the dark side, unclamped
    EXPECT_GT(high, 0.8 + 0.1 * amount) << amount;
  }

  // A uniform image stays as it is at any amount.
  const cv::Mat uniform = test::toHalfPrecision(cv::Mat(5, 5, CV_32FC4, cv::Scalar(0.6, 0.3, 0.9, 1.0)));
  for (double amount : {0.5, 3.0}) {
    EXPECT_LT(test::maxAbsDifference(test::runPass("sharpen", uniform, "sharpeningAmount", amount), uniform), 1e-5);
  }
}

TEST_F(ShaderProgramsTest, RendererSharpenPassesMatchTheUnsharpMask) {
  // The step image, a noisy one, and sizes of 1 and 2 texels across, where every window is
  // mostly clamped; the row sums in the corner of the size itself and of a larger texture.
  const cv::Mat noisy = stepImage({9, 7}, 0.1);
  const cv::Mat images[] = {stepImage({12, 6}, 0.0), noisy, stepImage({1, 5}, 0.1), stepImage({6, 2}, 0.1)};
  for (const cv::Mat& image : images) {
    for (const cv::Size rowsSize : {image.size(), cv::Size(image.cols + 3, image.rows + 5)}) {
      for (double amount : {0.0, 1.0, 3.0}) {
        const cv::Mat out = runSharpenPasses(image, amount, rowsSize);
        // Float arithmetic against the double-precision reference, as for "sharpen".
        EXPECT_LT(test::maxAbsDifference(out, test::referenceSharpen(image, amount)), 1e-5)
            << image.size() << " rows " << rowsSize << " amount " << amount;
      }
    }
  }
}
