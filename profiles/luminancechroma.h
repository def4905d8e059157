// A luminance and two chroma coordinates of an RGB triple, and back.
#pragma once

namespace halidor {

// Kept on purpose though nothing in the engine calls them yet: they are part of the library's
// interface, which callers to come may rely on.
/// L = (r + g + b) / 3; out = (L, (r + 1 - L) / 2, (b + 1 - L) / 2).
void rgbToLuminanceChroma(const double* rgb, double* out);
/// The inverse of rgbToLuminanceChroma.
void luminanceChromaToRGB(const double* in, double* out);

}  // namespace halidor
