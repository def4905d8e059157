// A GLSL ES 3.00 program with its recorded uniforms, textures and vertex attributes.
// Setters only record values on the CPU; `draw` compiles on first use and then applies
// everything and issues the draw call.
//
// Threads: `compile`, `draw`, the location getters and the destructor call GL and run on the
// thread whose context is current (the render thread). The object has no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu/gl_error.h"  // throwIfGLError, for the users of this header
#include "gpu/gl_texture.h"

namespace halidor {

/// The two sources of a program, without "#version" lines.
struct GLShaderSource {
  std::string vertexSource;
  std::string fragmentSource;
};

/// Per-instance values of one attribute and its glVertexAttribDivisor.
template <typename T>
struct GLInstanceData {
  std::vector<T> values;
  int divisor = 1;
};

/// One GLSL program: sources, recorded uniform values, textures and attributes.
class GLShader {
 public:
  /// Stores the sources (no GL call); an empty source throws std::invalid_argument. `name` appears in error messages.
  GLShader(std::string vertexSource, std::string fragmentSource, std::string name = "");
  /// The same from a GLShaderSource.
  // With isCompiled, the bool uniform and the instance attributes: no caller in the engine
  // yet, kept on purpose, as callers of this interface rely on them.
  explicit GLShader(const GLShaderSource& source, std::string name = "");
  /// Deletes the program, the vertex buffer and array and the instance buffers.
  ~GLShader();
  GLShader(const GLShader&) = delete;
  GLShader& operator=(const GLShader&) = delete;

  /// Compiles "#version 300 es\n" + `source` as a shader of `type`; 0 (after printing the log) on failure.
  static unsigned createShader(unsigned type, const char* source);

  /// Compiles and links; throws std::runtime_error "Couldn't create vertex shader", "Couldn't create fragment shader",
  /// "Couldn't create program, even though shaders compiled" or "Couldn't link program".
  // The message goes on with the program's name and the first error line of GL's log, and,
  // for a compile error, the offending source line: its file and own line number (following
  // the "#line N S // file" directives of the embedded sources; without them, counted in the
  // source given here, without the version line) and its text.
  void compile();
  /// Whether the program is linked.
  bool isCompiled() const { return program > 0; }

  /// Records a float uniform.
  void setUniform(const std::string& name, double value);
  /// Records an int uniform (also for bool uniforms).
  void setUniform(const std::string& name, int value);
  /// Records a bool uniform as 0 or 1.
  void setUniform(const std::string& name, bool value);
  /// Records a mat3 so that GLSL `M * v` equals `m * v` (row-major m).
  void setUniform(const std::string& name, const cv::Matx33d& m);
  /// Records a mat3 given as three rows of three doubles.
  void setUniform(const std::string& name, const double (*m)[3]);
  /// Records a vec3 uniform.
  void setUniform(const std::string& name, const cv::Vec3d& v);
  /// Records a vec4 uniform.
  void setUniform(const std::string& name, const cv::Vec4d& v);

  /// Binds `texture` to the sampler `name` at every draw; null prints a warning and records nothing.
  void setTextureUniform(const std::string& name, std::shared_ptr<GLTexture> texture);
  /// Turns `mat` (sharing its pixels) into the texture of sampler `name` at the next draw; 3-dimensional Mats become 3-D textures.
  void setTextureUniform(const std::string& name, const cv::Mat& mat);

  /// The uniform's location, looked up once; -1 (reported once) when the program lacks it.
  int getUniformLocation(const std::string& name);
  /// The attribute's location, looked up once; -1 (reported once) when the program lacks it.
  int getAttributeLocation(const std::string& name);

  /// Records one float per vertex.
  void setVertexAttributes(const std::string& name, const std::vector<float>& values);
  /// Records one vec2 per vertex.
  void setVertexAttributes(const std::string& name, const std::vector<cv::Vec2f>& values);
  /// Records one vec3 per vertex.
  void setVertexAttributes(const std::string& name, const std::vector<cv::Vec3f>& values);
  /// Records one vec4 per vertex.
  void setVertexAttributes(const std::string& name, const std::vector<cv::Vec4f>& values);
  /// Records one vec2 per vertex, each point rounded to float.
  void setVertexAttributes(const std::string& name, const std::vector<cv::Point2d>& points);

  /// Records one float per instance.
  void setInstanceAttributes(const std::string& name, const GLInstanceData<float>& data);
  /// Records one vec2 per instance.
  void setInstanceAttributes(const std::string& name, const GLInstanceData<cv::Vec2f>& data);
  /// Records one vec3 per instance.
  void setInstanceAttributes(const std::string& name, const GLInstanceData<cv::Vec3f>& data);
  /// Records one vec4 per instance.
  void setInstanceAttributes(const std::string& name, const GLInstanceData<cv::Vec4f>& data);

  /// Compiles if needed, applies uniforms and textures, uploads the attributes and draws `mode` primitives.
  // Textures take units 0, 1, ... in the order of their sampler names; every other sampler
  // the program declares then gets a unit of its own with nothing bound (GL refuses a draw
  // in which samplers of different types share a unit). Unequal attribute counts throw
  // std::domain_error. Instanced when there are instance attributes.
  void draw(unsigned mode);

  std::string name;  ///< label for messages (the registry name of the fragment program)

  int program = -1;
  int fragmentShader = -1;
  int vertexShader = -1;
  std::string vertexShaderSource;
  std::string fragmentShaderSource;
  std::unordered_map<std::string, int> uniformLocations;
  std::unordered_map<std::string, int> attributeLocations;

  std::unordered_map<std::string, float> floatUniforms;
  std::unordered_map<std::string, int> intUniforms;
  std::unordered_map<std::string, cv::Matx<float, 3, 3>> matrixUniforms;  ///< held transposed
  std::unordered_map<std::string, cv::Vec3f> vec3Uniforms;
  std::unordered_map<std::string, cv::Vec4f> vec4Uniforms;
  std::unordered_map<std::string, cv::Mat> matTextureUniforms;  ///< emptied by each draw
  std::map<std::string, std::shared_ptr<GLTexture>> textureUniforms;

  std::map<std::string, std::vector<float>> floatAttributes;
  std::map<std::string, std::vector<cv::Vec2f>> vec2Attributes;
  std::map<std::string, std::vector<cv::Vec3f>> vec3Attributes;
  std::map<std::string, std::vector<cv::Vec4f>> vec4Attributes;

  std::map<std::string, GLInstanceData<float>> floatInstanceAttributes;
  std::map<std::string, GLInstanceData<cv::Vec2f>> vec2InstanceAttributes;
  std::map<std::string, GLInstanceData<cv::Vec3f>> vec3InstanceAttributes;
  std::map<std::string, GLInstanceData<cv::Vec4f>> vec4InstanceAttributes;
  std::map<std::string, int> instanceBuffers;

  int vertexBuffer = -1;
  int vertexArray = -1;
  std::vector<float> vertexData;  ///< interleaved records of the last draw

  /// Samplers the linked program declares: GLSL name (array elements as "name[i]") to GL sampler type.
  std::map<std::string, unsigned> samplerUniforms;

 private:
  void _findSamplers();
  void _bindTextures();
  int _uploadVertices();
  int _uploadInstances();
};

}  // namespace halidor
