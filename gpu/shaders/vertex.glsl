// Shared vertex program: corners arrive in normalised device coordinates and are passed on
// as `position`, which the fragment programs read as the fragment's device coordinate.
layout(location = 0) in vec2 corner;
out vec2 position;

void main() {
  position = corner;
  gl_Position = vec4(corner, 0.5, 1.0);
}
