/*
 * Copies embedded GLSL texts into a process-wide map keyed by program name and answers lookups
 * from it. Lookups don't trigger the loading: until glLoadResources or registerShaderProgram has
 * run, even a built-in name throws.
 */
#include "gpu/shaders.h"

#include <algorithm>
#include <stdexcept>

#include "gpu/messages.h"

std::unordered_map<std::string, std::string> shaderRegistry;
bool glLoadedResources = false;

namespace {

// The built-in programs by registry name; the last four are the renderer's two-row denoise pass
// and its two-pass sharpen.
constexpr const char* kBuiltInPrograms[] = {"renderer.legacy", "renderer.color_neg.2023", "renderer.bw_neg.2023",
                                            "sharpen",         "denoise",                 "vertex",
                                            "denoise.rows",    "denoise.interleave",      "sharpen.rows",
                                            "sharpen.columns"};

}  // namespace

void glLoadResources() {
  if (glLoadedResources) return;
  const auto& embedded = halidor::embeddedShaders();
  for (const char* name : kBuiltInPrograms) {
    // "renderer.color_neg.2023" is searched for as "renderer_color_neg_2023"; the registry key
    // keeps its dots.
    std::string stem = name;
    std::replace(stem.begin(), stem.end(), '.', '_');
    auto found = std::find_if(embedded.begin(), embedded.end(),
                              [&](const halidor::EmbeddedShader& shader) { return shader.stem == stem; });
    // A name with no embedded source is skipped silently and fails later, when shaderSource is
    // asked for it.
    if (found != embedded.end()) shaderRegistry[name] = std::string(found->source);
  }
  glLoadedResources = true;
}

namespace halidor {

const std::string& shaderSource(const std::string& name) {
  auto found = shaderRegistry.find(name);
  if (found == shaderRegistry.end() || found->second.empty()) {
    throw std::runtime_error(halidor::gpumsg::formatted(halidor::gpumsg::kUnknownProgram, name.c_str()));
  }
  // The reference points into the registry, so registering the name again changes the text its
  // holder sees.
  return found->second;
}

void registerShaderProgram(const std::string& name, std::string source) {
  // Loading comes first because a later first load would overwrite a replacement for a built-in
  // such as "sharpen".
  glLoadResources();
  shaderRegistry[name] = std::move(source);
}

}  // namespace halidor
