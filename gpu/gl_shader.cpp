/*
 * Turns a pair of GLSL sources into a linked program and draws with it. The setters store
 * uniforms, textures and attributes by name without touching GL; draw compiles the program if
 * there is none yet, uploads what the maps hold and issues the draw call. Images given as Mats
 * become textures at the start of a draw and then join the other textures. Stored values last from
 * one draw to the next, so a caller sets again just what has changed. Compiling, drawing and
 * destruction need a current GL context. A failed compile throws with the source line named where
 * the log allows it.
 */
#include "gpu/gl_shader.h"
#include "gpu/messages.h"

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace halidor {

namespace {

// GLSL requires the version directive ahead of the rest of the source, so the stored sources must
// not carry one themselves. It ends in one newline and so shifts the source by exactly one line,
// which _findSourceLine counts on when it starts at 2.
constexpr const char* kVersionLine = "#version 300 es\n";

// The texture target a sampler type reads, 0 when unknown.
GLenum _samplerTarget(GLenum samplerType) {
  // The target depends on the sampler's dimensions, not on its component type, so float, integer
  // and shadow variants share a case.
  switch (samplerType) {
    case GL_SAMPLER_2D:
    case GL_SAMPLER_2D_SHADOW:
    case GL_INT_SAMPLER_2D:
    case GL_UNSIGNED_INT_SAMPLER_2D: return GL_TEXTURE_2D;
    case GL_SAMPLER_3D:
    case GL_INT_SAMPLER_3D:
    case GL_UNSIGNED_INT_SAMPLER_3D: return GL_TEXTURE_3D;
    case GL_SAMPLER_CUBE:
    case GL_SAMPLER_CUBE_SHADOW:
    case GL_INT_SAMPLER_CUBE:
    case GL_UNSIGNED_INT_SAMPLER_CUBE: return GL_TEXTURE_CUBE_MAP;
    case GL_SAMPLER_2D_ARRAY:
    case GL_SAMPLER_2D_ARRAY_SHADOW:
    case GL_INT_SAMPLER_2D_ARRAY:
    case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY: return GL_TEXTURE_2D_ARRAY;
    case GL_SAMPLER_EXTERNAL_OES: return GL_TEXTURE_EXTERNAL_OES;
    // This covers ordinary uniforms such as floats and matrices too: _findSamplers uses 0 to tell
    // them from samplers.
    default: return 0;
  }
}

// The info log of a shader or program object.
std::string _infoLog(GLuint object, bool isProgram) {
  GLint length = 0;
  if (isProgram) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  }
  // A length of 0 means that GL holds no log; callers then leave the log part out of their
  // messages.
  if (length <= 0) return {};
  std::string log(static_cast<std::size_t>(length), '\0');
  GLsizei written = 0;
  if (isProgram) {
    glGetProgramInfoLog(object, length, &written, log.data());
  } else {
    glGetShaderInfoLog(object, length, &written, log.data());
  }
  // The length GL reports includes the terminating null and `written` does not, so this cuts the
  // stray null off the string.
  log.resize(static_cast<std::size_t>(written));
  return log;
}

// Compiles one stage; on failure prints and returns the log and gives 0.
GLuint _compileStage(GLenum type, const char* source, std::string& log) {
  const GLuint shader = glCreateShader(type);
  // No shader object could be made, so `log` stays empty and the caller's exception names the
  // program without a source line.
  if (shader == 0) return 0;
  const std::string text = std::string(kVersionLine) + source;
  const char* texts[] = {text.c_str()};
  glShaderSource(shader, 1, texts, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    log = _infoLog(shader, false);
    if (!log.empty()) {
      std::printf(gpumsg::kCouldNotCompile, type == GL_VERTEX_SHADER ? gpumsg::kVertex : gpumsg::kFragment,
                  log.c_str());
    }
    // A failed stage is deleted here, so a caller that receives 0 has nothing to release.
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// The first non-empty line of `text`, or the first that contains `preferring` (in any case).
std::string _firstLine(const std::string& text, const std::string& preferring) {
  // Just the line is put in lower case, so `preferring` must already be lower case to match.
  auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v;
  };
  std::istringstream lines(text);
  std::string line, first;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (first.empty()) first = line;
    // A matching line wins even when other lines came before it: for "warning: x" followed by
    // "ERROR: y" and the word "error", the second line is returned.
    if (lower(line).find(preferring) != std::string::npos) return line;
  }
  return first;
}

// Lines per included file in the embedded sources: cmake/EmbedShaders.cmake numbers the k-th
// file included into a program from k * kIncludeLineStride + 1, so that the line number alone
// names the file (Mesa reports some errors under source string 0 whatever #line said).
constexpr int kIncludeLineStride = 10000;

// One line of a source as the compiler numbered it.
struct _SourceLine {
  std::string file;  // the file named by the last #line directive's comment; empty before any
  int line = 0;      // the line's number in its own file
  std::string text;  // the line, without leading blanks
};

// The line of `source` that the compiler calls line `compiled`, following #line directives
// of the form "#line N S // file". Without directives the compiler counts the version line put
// in front, so a line's own number is one less than the compiler's.
std::optional<_SourceLine> _findSourceLine(const std::string& source, int compiled) {
  static const std::regex directive(R"(^\s*#\s*line\s+(\d+)(?:\s+(\d+))?\s*(?://\s*(.*\S))?\s*$)");
  std::istringstream lines(source);
  std::string line, file;
  int number = 2;  // the compiler's number of the current line
  // Added to the compiler's number to give the line's own: before any directive the first source
  // line is 2 for the compiler and 2 - 1 = 1 here.
  int ownOffset = -1;
  while (std::getline(lines, line)) {
    std::smatch match;
    // The plain search for "#" spares most lines the much slower regular expression.
    if (line.find("#") != std::string::npos && std::regex_match(line, match, directive)) {
      number = std::stoi(match[1].str());
      const int string = match[2].matched ? std::stoi(match[2].str()) : 0;
      ownOffset = -string * kIncludeLineStride;
      if (match[3].matched) file = match[3].str();
      // The directive gives the number of the line after it, so it must not be counted itself.
      continue;
    }
    if (number == compiled) {
      const auto start = line.find_first_not_of(" \t");
      return _SourceLine{file, number + ownOffset, start == std::string::npos ? std::string() : line.substr(start)};
    }
    ++number;
  }
  // The compiler named a line beyond the source or in a gap between numbered files; the message
  // then goes without a position.
  return std::nullopt;
}

// "<what>: program "name", [FILE ]line N "source text": <log line>", with FILE and N the file
// and its own line (see _findSourceLine). Mesa reports "0:LINE(COLUMN): error: ...", ANGLE
// "ERROR: 0:LINE: ...".
std::string _compileErrorMessage(const char* what, const std::string& name, const std::string& source,
                                 const std::string& log) {
  std::string message = what;
  message += gpumsg::formatted(gpumsg::kOfProgram, name.c_str());
  const std::string logLine = _firstLine(log, "error");
  std::smatch match;
  // The captured group is the line number: 20014 from "0:20014(7): error: ..." and 12 from "ERROR:
  // 0:12: ...". A log line of another form is still quoted at the end, without a source position.
  if (std::regex_search(logLine, match, std::regex(R"((?:^|\s)\d+:(\d+)(?:\(\d+\))?:)"))) {
    if (const auto found = _findSourceLine(source, std::stoi(match[1].str()))) {
      const std::string file = found->file.empty() ? std::string() : found->file + " ";
      message += gpumsg::formatted(gpumsg::kAtSourceLine, file.c_str(), found->line, found->text.c_str());
    }
  }
  if (!logLine.empty()) message += gpumsg::formatted(gpumsg::kLogLine, logLine.c_str());
  return message;
}

// Floats that one attribute value occupies: 1 for float, and the channel count for the OpenCV
// vectors, such as 3 for cv::Vec3f. It sets both the record layout and the size given to
// glVertexAttribPointer, so the two cannot disagree.
template <typename T>
constexpr int _components() {
  if constexpr (std::is_same_v<T, float>) {
    return 1;
  } else {
    return T::channels;
  }
}

// Gives a plain float and a vector the same form, a pointer to _components<T>() consecutive
// floats. The pointer leads into `value` itself and is valid only as long as that lives.
template <typename T>
const float* _floats(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return &value;
  } else {
    return value.val;
  }
}

}  // namespace

// Makes no GL call, so a shader can be constructed before a context exists; errors in the GLSL
// appear at compile. The checks read the members because the parameters have been moved from by
// then.
GLShader::GLShader(std::string vertexSource, std::string fragmentSource, std::string name)
    : name(std::move(name)),
      vertexShaderSource(std::move(vertexSource)),
      fragmentShaderSource(std::move(fragmentSource)) {
  if (vertexShaderSource.empty()) throw std::invalid_argument(gpumsg::kNoVertexSource);
  if (fragmentShaderSource.empty()) throw std::invalid_argument(gpumsg::kNoFragmentSource);
}

GLShader::GLShader(const GLShaderSource& source, std::string name)
    : GLShader(source.vertexSource, source.fragmentSource, std::move(name)) {}

// Objects that were never made are skipped: vertex buffer and array start below 0, and a program
// counts from 1 as GL reserves 0. A shader that never drew therefore deletes nothing. The names
// belong to the context they were made in, which must be current here.
GLShader::~GLShader() {
  if (program > 0) glDeleteProgram(static_cast<GLuint>(program));
  if (vertexBuffer >= 0) {
    const GLuint buffer = static_cast<GLuint>(vertexBuffer);
    glDeleteBuffers(1, &buffer);
  }
  if (vertexArray >= 0) {
    const GLuint array = static_cast<GLuint>(vertexArray);
    glDeleteVertexArrays(1, &array);
  }
  for (const auto& [attribute, buffer] : instanceBuffers) {
    const GLuint glBuffer = static_cast<GLuint>(buffer);
    glDeleteBuffers(1, &glBuffer);
  }
}

// Compiles a single stage and hands the shader object to the caller, who must delete it. On
// failure the result is 0 and the log has been printed but is not returned.
unsigned GLShader::createShader(unsigned type, const char* source) {
  std::string log;
  return _compileStage(type, source, log);
}

// Compiles both stages, links them and lists the program's samplers. `program` receives the new
// name only after a successful link, so after a failure it stays below 1 and the next draw tries
// again. Every failing path deletes the GL objects made up to that point before it throws.
void GLShader::compile() {
  std::string log;
  const GLuint vertex = _compileStage(GL_VERTEX_SHADER, vertexShaderSource.c_str(), log);
  if (vertex == 0) {
    throw std::runtime_error(_compileErrorMessage(gpumsg::kVertexShaderFailed, name, vertexShaderSource, log));
  }
  const GLuint fragment = _compileStage(GL_FRAGMENT_SHADER, fragmentShaderSource.c_str(), log);
  if (fragment == 0) {
    glDeleteShader(vertex);
    throw std::runtime_error(_compileErrorMessage(gpumsg::kFragmentShaderFailed, name, fragmentShaderSource, log));
  }
  vertexShader = static_cast<int>(vertex);
  fragmentShader = static_cast<int>(fragment);
  const GLuint linked = glCreateProgram();
  if (linked == 0) {
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    throw std::runtime_error(gpumsg::kProgramFailed + gpumsg::formatted(gpumsg::kOfProgram, name.c_str()));
  }
  glAttachShader(linked, vertex);
  glAttachShader(linked, fragment);
  glLinkProgram(linked);
  // A shader that is still attached is only marked for deletion, so detaching first lets the
  // deletes below free it at once. The linked program keeps its own executable and no longer needs
  // the stages.
  glDetachShader(linked, vertex);
  glDetachShader(linked, fragment);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint status = GL_FALSE;
  glGetProgramiv(linked, GL_LINK_STATUS, &status);
  if (status != GL_TRUE) {
    std::puts(gpumsg::kCouldNotLink);
    const std::string linkLog = _infoLog(linked, true);
    if (!linkLog.empty()) std::printf(gpumsg::kCouldNotLinkLog, linkLog.c_str());
    glDeleteProgram(linked);
    program = -1;
    std::string message = gpumsg::kLinkFailed + gpumsg::formatted(gpumsg::kOfProgram, name.c_str());
    const std::string logLine = _firstLine(linkLog, "error");
    if (!logLine.empty()) message += gpumsg::formatted(gpumsg::kLogLine, logLine.c_str());
    throw std::runtime_error(message);
  }
  program = static_cast<int>(linked);
  // Reads `program`, so it must follow the assignment above.
  _findSamplers();
}

// Records the type of each active sampler so that _bindTextures can give the ones without a
// texture a unit as well. GL lists only uniforms that the linked program uses, so a sampler that
// is declared but has no effect may be absent.
void GLShader::_findSamplers() {
  samplerUniforms.clear();
  GLint count = 0, maxLength = 0;
  glGetProgramiv(static_cast<GLuint>(program), GL_ACTIVE_UNIFORMS, &count);
  glGetProgramiv(static_cast<GLuint>(program), GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
  // The reported maximum counts the terminating null; at least one character keeps the buffer
  // non-empty for a program without uniforms.
  std::string buffer(static_cast<std::size_t>(std::max(maxLength, 1)), '\0');
  for (GLint i = 0; i < count; ++i) {
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(static_cast<GLuint>(program), static_cast<GLuint>(i), maxLength, &length, &size, &type,
                       buffer.data());
    if (_samplerTarget(type) == 0) continue;
    std::string uniform(buffer.data(), static_cast<std::size_t>(length));
    // An array of one element also comes this way and keeps its reported "name[0]" as the key.
    if (size == 1) {
      samplerUniforms[uniform] = type;
      continue;
    }
    // An array is reported as "name[0]"; give every element its own entry.
    const std::string base = uniform.substr(0, uniform.find('['));
    for (GLint element = 0; element < size; ++element) {
      samplerUniforms[base + "[" + std::to_string(element) + "]"] = type;
    }
  }
}

// Stored in single precision and sent at the next draw. Each value type has its own map and draw
// sends them all, so a given uniform name should keep to one type.
void GLShader::setUniform(const std::string& uniform, double value) { floatUniforms[uniform] = static_cast<float>(value); }

void GLShader::setUniform(const std::string& uniform, int value) { intUniforms[uniform] = value; }

// Booleans share the int map, so setting the same name as an int or as a bool replaces the same
// entry.
void GLShader::setUniform(const std::string& uniform, bool value) { intUniforms[uniform] = value ? 1 : 0; }

void GLShader::setUniform(const std::string& uniform, const cv::Matx33d& m) {
  // GL reads a matrix column by column while cv::Matx stores rows, hence the transpose. A
  // translation of 5 at row 0, column 2 moves from val[2] to val[6], the first entry of GL's third
  // column. Draw must therefore upload with GL_FALSE; transposing there too would undo this.
  matrixUniforms[uniform] = cv::Matx<float, 3, 3>(m.t());
}

// `m` must point to three full rows; they are copied, so the array may go away after the call.
void GLShader::setUniform(const std::string& uniform, const double (*m)[3]) {
  setUniform(uniform, cv::Matx33d(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]));
}

void GLShader::setUniform(const std::string& uniform, const cv::Vec3d& v) { vec3Uniforms[uniform] = cv::Vec3f(v); }

void GLShader::setUniform(const std::string& uniform, const cv::Vec4d& v) { vec4Uniforms[uniform] = cv::Vec4f(v); }

void GLShader::setTextureUniform(const std::string& uniform, std::shared_ptr<GLTexture> texture) {
  // A null texture is reported and ignored, and a texture set earlier under this name stays in
  // use.
  if (!texture) {
    std::printf(gpumsg::kNullTextureUniform, uniform.c_str());
    return;
  }
  textureUniforms[uniform] = std::move(texture);
}

// Keeps a header that shares the caller's pixels, not a copy: changes made to them before the next
// draw show up in the texture. The texture is made in draw, so this can be called without a
// context.
void GLShader::setTextureUniform(const std::string& uniform, const cv::Mat& mat) { matTextureUniforms[uniform] = mat; }

// Looks a name up in GL once and remembers the answer, a missing one included, so the message for
// an unknown uniform is printed once and not at every draw. It needs a linked program. The -1 may
// go straight to glUniform*, which ignores it.
int GLShader::getUniformLocation(const std::string& uniform) {
  auto cached = uniformLocations.find(uniform);
  if (cached != uniformLocations.end()) return cached->second;
  const int location = glGetUniformLocation(static_cast<GLuint>(program), uniform.c_str());
  uniformLocations.emplace(uniform, location);
  if (location < 0) std::printf(gpumsg::kUniformNotFound, uniform.c_str());
  return location;
}

// Cached in the same way as uniform locations. Unlike there, -1 must not reach GL: cast to
// unsigned it becomes a huge index, so both upload methods test for it first.
int GLShader::getAttributeLocation(const std::string& attribute) {
  auto cached = attributeLocations.find(attribute);
  if (cached != attributeLocations.end()) return cached->second;
  const int location = glGetAttribLocation(static_cast<GLuint>(program), attribute.c_str());
  attributeLocations.emplace(attribute, location);
  if (location < 0) std::printf(gpumsg::kAttributeNotFound, attribute.c_str());
  return location;
}

// The values are copied. All vertex attributes, across the four types, must have the same number
// of entries by the time of the draw, or _uploadVertices throws; between draws they may differ
// while a caller replaces them one by one.
void GLShader::setVertexAttributes(const std::string& attribute, const std::vector<float>& values) {
  floatAttributes[attribute] = values;
}

void GLShader::setVertexAttributes(const std::string& attribute, const std::vector<cv::Vec2f>& values) {
  vec2Attributes[attribute] = values;
}

void GLShader::setVertexAttributes(const std::string& attribute, const std::vector<cv::Vec3f>& values) {
  vec3Attributes[attribute] = values;
}

void GLShader::setVertexAttributes(const std::string& attribute, const std::vector<cv::Vec4f>& values) {
  vec4Attributes[attribute] = values;
}

// Narrows the points to floats and stores them with the vec2 attributes, so this overload and the
// cv::Vec2f one replace each other's values for the same name.
void GLShader::setVertexAttributes(const std::string& attribute, const std::vector<cv::Point2d>& points) {
  std::vector<cv::Vec2f> values;
  values.reserve(points.size());
  for (const cv::Point2d& p : points) values.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  vec2Attributes[attribute] = std::move(values);
}

// Instance values are kept apart from vertex values. Once any instance attribute has entries, draw
// switches to an instanced call, with one instance per entry.
void GLShader::setInstanceAttributes(const std::string& attribute, const GLInstanceData<float>& data) {
  floatInstanceAttributes[attribute] = data;
}

void GLShader::setInstanceAttributes(const std::string& attribute, const GLInstanceData<cv::Vec2f>& data) {
  vec2InstanceAttributes[attribute] = data;
}

void GLShader::setInstanceAttributes(const std::string& attribute, const GLInstanceData<cv::Vec3f>& data) {
  vec3InstanceAttributes[attribute] = data;
}

void GLShader::setInstanceAttributes(const std::string& attribute, const GLInstanceData<cv::Vec4f>& data) {
  vec4InstanceAttributes[attribute] = data;
}

void GLShader::_bindTextures() {
  GLint unitLimit = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &unitLimit);
  auto takeUnit = [&](int unit) {
    // Units count from 0, so with a limit of 16 unit 15 is the last one accepted and 16 throws.
    if (unit >= unitLimit) {
      throw std::runtime_error(gpumsg::formatted(gpumsg::kTooManyTextureUnits, name.c_str(), unitLimit));
    }
  };
  // Units are handed out afresh at each draw, textures first and then the empty samplers, so a
  // texture's unit may change when another uniform is added.
  int unit = 0;
  for (const auto& [sampler, texture] : textureUniforms) {
    if (!texture) {
      std::printf(gpumsg::kNullTexture, sampler.c_str());
      continue;
    }
    takeUnit(unit);
    texture->setUnit(unit);
    glUniform1i(getUniformLocation(sampler), unit);
    ++unit;
  }
  // Every declared sampler without a texture gets a unit of its own with nothing bound to
  // its target, so that no two samplers of different types share a unit (GL then refuses the
  // draw) and an unset sampler reads the incomplete texture (0, 0, 0, 1), not a stale one.
  for (const auto& [sampler, type] : samplerUniforms) {
    auto bound = textureUniforms.find(sampler);
    // The lookup uses the full sampler name, so an element of a sampler array counts as set only
    // when its texture was stored under "name[i]".
    if (bound != textureUniforms.end() && bound->second) continue;
    takeUnit(unit);
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    if (const GLenum target = _samplerTarget(type)) glBindTexture(target, 0);
    glUniform1i(glGetUniformLocation(static_cast<GLuint>(program), sampler.c_str()), unit);
    ++unit;
  }
}

// Packs the vertex attributes into one interleaved buffer and returns the number of vertices, 0
// when there are none. The caller must have bound the vertex array and vertexBuffer: the pointers
// set here are recorded in the one and refer to the other. Counting, filling and pointing must
// visit the maps in the same order, because an attribute's place in the record follows from that
// order alone.
int GLShader::_uploadVertices() {
  // Counts, in the order floats, vec2, vec3, vec4, each map by name.
  std::size_t count = 0;
  // A separate flag, since a count of 0 can also come from an empty attribute; an empty one next
  // to a filled one must still throw.
  bool first = true;
  std::size_t floatsPerRecord = 0;
  auto countRecords = [&](const auto& attributes) {
    for (const auto& [attribute, values] : attributes) {
      if (!first && values.size() != count) {
        throw std::domain_error(gpumsg::kUnequalVertexCounts);
      }
      count = values.size();
      first = false;
      floatsPerRecord += _components<typename std::decay_t<decltype(values)>::value_type>();
    }
  };
  countRecords(floatAttributes);
  countRecords(vec2Attributes);
  countRecords(vec3Attributes);
  countRecords(vec4Attributes);

  const std::size_t previousSize = vertexData.size();
  // Counting throws before this point, so unequal attributes leave the previous data as it was.
  vertexData.resize(count * floatsPerRecord);
  std::size_t offset = 0;  // floats into the record
  auto fill = [&](const auto& attributes) {
    for (const auto& [attribute, values] : attributes) {
      constexpr int n = _components<typename std::decay_t<decltype(values)>::value_type>();
      for (std::size_t v = 0; v < count; ++v) {
        const float* source = _floats(values[v]);
        // With one float and one vec2 attribute a record has 3 floats and the vec2 starts at
        // offset 1, so vertex 1 has its vec2 at indices 1 * 3 + 1 = 4 and 5.
        for (int c = 0; c < n; ++c) vertexData[v * floatsPerRecord + offset + static_cast<std::size_t>(c)] = source[c];
      }
      offset += n;
    }
  };
  fill(floatAttributes);
  fill(vec2Attributes);
  fill(vec3Attributes);
  fill(vec4Attributes);

  const GLsizeiptr bytes = static_cast<GLsizeiptr>(vertexData.size() * sizeof(float));
  // Equal size means that the buffer's storage fits and can be overwritten in place. The layout
  // may still differ, as 6 records of 2 floats and 4 of 3 both take 12; that does no harm because
  // the pointers below are set at every draw.
  if (vertexData.size() == previousSize) {
    glBufferSubData(GL_ARRAY_BUFFER, 0, bytes, vertexData.data());
  } else {
    glBufferData(GL_ARRAY_BUFFER, bytes, vertexData.data(), GL_STATIC_DRAW);
  }

  const GLsizei stride = static_cast<GLsizei>(floatsPerRecord * sizeof(float));
  std::size_t byteOffset = 0;
  auto point = [&](const auto& attributes) {
    for (const auto& [attribute, values] : attributes) {
      constexpr int n = _components<typename std::decay_t<decltype(values)>::value_type>();
      const int location = getAttributeLocation(attribute);
      if (location >= 0) {
        glEnableVertexAttribArray(static_cast<GLuint>(location));
        glVertexAttribPointer(static_cast<GLuint>(location), n, GL_FLOAT, GL_FALSE, stride,
                              reinterpret_cast<const void*>(byteOffset));
      }
      // Advances for attributes the program lacks too, as their floats are in the buffer all the
      // same.
      byteOffset += sizeof(float) * n;
    }
  };
  point(floatAttributes);
  point(vec2Attributes);
  point(vec3Attributes);
  point(vec4Attributes);
  return static_cast<int>(count);
}

// Gives each instance attribute a tightly packed buffer of its own, kept by name for later draws
// and deleted by the destructor. Returns the number of entries, which draw uses as the number of
// instances whatever the divisors are. It leaves another buffer bound to GL_ARRAY_BUFFER, so it
// must run after _uploadVertices.
int GLShader::_uploadInstances() {
  std::size_t count = 0;
  bool first = true;
  auto countInstances = [&](const auto& attributes) {
    for (const auto& [attribute, data] : attributes) {
      if (!first && data.values.size() != count) {
        throw std::domain_error(gpumsg::kUnequalInstanceCounts);
      }
      count = data.values.size();
      first = false;
    }
  };
  countInstances(floatInstanceAttributes);
  countInstances(vec2InstanceAttributes);
  countInstances(vec3InstanceAttributes);
  countInstances(vec4InstanceAttributes);

  auto upload = [&](const auto& attributes) {
    for (const auto& [attribute, data] : attributes) {
      constexpr int n = _components<typename std::decay_t<decltype(data.values)>::value_type>();
      auto buffer = instanceBuffers.find(attribute);
      if (buffer == instanceBuffers.end()) {
        GLuint generated = 0;
        glGenBuffers(1, &generated);
        buffer = instanceBuffers.emplace(attribute, static_cast<int>(generated)).first;
      }
      glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer->second));
      glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.values.size() * sizeof(float) * n),
                   data.values.data(), GL_STATIC_DRAW);
      const int location = getAttributeLocation(attribute);
      if (location >= 0) {
        glEnableVertexAttribArray(static_cast<GLuint>(location));
        glVertexAttribPointer(static_cast<GLuint>(location), n, GL_FLOAT, GL_FALSE, 0, nullptr);
        // With divisor 1 the attribute moves to its next value at each instance, with 2 at every
        // second one; 0 would make it advance per vertex.
        glVertexAttribDivisor(static_cast<GLuint>(location), static_cast<GLuint>(data.divisor));
      }
    }
  };
  upload(floatInstanceAttributes);
  upload(vec2InstanceAttributes);
  upload(vec3InstanceAttributes);
  upload(vec4InstanceAttributes);
  return static_cast<int>(count);
}

// Draws with everything set so far, `mode` being a GL primitive type such as GL_TRIANGLES. It does
// not query GL errors, and it leaves the program, vertex array and textures bound.
void GLShader::draw(unsigned mode) {
  if (program < 1) compile();
  // The glUniform* calls below act on the current program, so this must come before them.
  glUseProgram(static_cast<GLuint>(program));

  for (const auto& [sampler, mat] : matTextureUniforms) {
    std::shared_ptr<GLTexture> texture;
    if (mat.dims == 3) {
      texture = GLTextureManager::instance().getTexture3d(mat, sampler);
    } else {
      texture = GLTextureManager::instance().getTexture2d(mat, sampler);
    }
    // A converted Mat replaces any texture of the same name, even one set after the Mat. When no
    // texture comes back, the earlier one remains.
    if (texture) textureUniforms[sampler] = std::move(texture);
  }
  // Each Mat is converted once; later draws reuse the texture now held in textureUniforms. If a
  // conversion throws, the Mats stay listed for the next draw.
  matTextureUniforms.clear();

  for (const auto& [uniform, value] : floatUniforms) glUniform1f(getUniformLocation(uniform), value);
  for (const auto& [uniform, value] : intUniforms) glUniform1i(getUniformLocation(uniform), value);
  for (const auto& [uniform, value] : vec3Uniforms) glUniform3f(getUniformLocation(uniform), value[0], value[1], value[2]);
  for (const auto& [uniform, value] : vec4Uniforms) {
    glUniform4f(getUniformLocation(uniform), value[0], value[1], value[2], value[3]);
  }
  for (const auto& [uniform, value] : matrixUniforms) {
    glUniformMatrix3fv(getUniformLocation(uniform), 1, GL_FALSE, value.val);
  }

  // Has to follow the conversion above, as it binds only what textureUniforms holds.
  _bindTextures();

  // Buffer and vertex array are made together at the first draw, so one test serves for both.
  if (vertexBuffer < 0) {
    GLuint buffer = 0, array = 0;
    glGenBuffers(1, &buffer);
    glGenVertexArrays(1, &array);
    vertexBuffer = static_cast<int>(buffer);
    vertexArray = static_cast<int>(array);
  }
  // The vertex array comes first because the attribute settings made by the two uploads are stored
  // in whichever one is bound.
  glBindVertexArray(static_cast<GLuint>(vertexArray));
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(vertexBuffer));
  const int vertexCount = _uploadVertices();
  const int instanceCount = _uploadInstances();
  // A count of 0 means no instance attributes, or empty ones; the vertices are then drawn once by
  // the plain call, where an instanced call with 0 would draw nothing.
  if (instanceCount > 0) {
    glDrawArraysInstanced(mode, 0, vertexCount, instanceCount);
  } else {
    glDrawArrays(mode, 0, vertexCount);
  }
}

}  // namespace halidor
