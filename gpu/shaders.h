// The registry of GLSL programs by name. The sources are compiled into the library from
// gpu/shaders/NAME.glsl (NAME is the registry name with dots turned into underscores) and
// carry no "#version" line; GLShader puts it in front.
//
// Threads: the registry takes no lock. It is filled and read on the render thread (the
// renderer loads it when constructed); tests register their programs on that thread too.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// Program name to GLSL source.
extern std::unordered_map<std::string, std::string> shaderRegistry;
/// Set once glLoadResources has put the built-in programs into the registry.
extern bool glLoadedResources;

/// Puts the built-in programs into the registry, once per process.
// "renderer.legacy", "renderer.color_neg.2023", "renderer.bw_neg.2023", "sharpen", "denoise"
// and "vertex", and the renderer's "denoise.rows", "denoise.interleave", "sharpen.rows" and
// "sharpen.columns", each when its source file is part of the build; an existing entry of the
// same name is replaced. Later calls return at once.
void glLoadResources();

namespace halidor {

/// One GLSL file compiled into the library: its file stem and its text, includes expanded.
struct EmbeddedShader {
  std::string_view stem;
  std::string_view source;
};

/// Every gpu/shaders/*.glsl of the build, sorted by stem.
const std::vector<EmbeddedShader>& embeddedShaders();

/// The source registered under `name`; throws std::runtime_error "Unknown shader program: NAME" when there is none or it is empty.
const std::string& shaderSource(const std::string& name);

/// Loads the built-in programs, then registers (or replaces) `source` under `name`: the way tests and tools add programs.
void registerShaderProgram(const std::string& name, std::string source);

}  // namespace halidor
