// GLSL programs that tests and benchmarks register in the shader registry.
#pragma once

namespace halidor::test {

/// Registry name of the pass-through program.
inline constexpr const char* PASS_THROUGH_PROGRAM = "test.passthrough";

/// A main program that draws the source texture unchanged (alpha included) inside the input and the background outside.
// It declares an unused sampler3D, as the conversion programs do, so that it also exercises
// the texture-unit assignment of samplers that have no texture.
inline constexpr const char* PASS_THROUGH_FRAGMENT = R"glsl(
precision highp float;
precision highp sampler2D;
precision highp sampler3D;
in vec2 position;
out vec4 fragColor;
uniform sampler2D sourceTexture;
uniform sampler3D unusedLUT;
uniform bool readUnusedLUT;
uniform mat3 positionToTexturePosition;
uniform vec4 backgroundColor;
void main() {
  vec3 pixel = positionToTexturePosition * vec3(position, 1.0);
  pixel /= pixel.z;
  if (pixel.x < 0.0 || pixel.x > 1.0 || pixel.y < 0.0 || pixel.y > 1.0) {
    fragColor = backgroundColor;
    return;
  }
  fragColor = texture(sourceTexture, pixel.xy);
  if (readUnusedLUT) fragColor += texture(unusedLUT, vec3(0.5));
}
)glsl";

}  // namespace halidor::test
