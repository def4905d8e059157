// How an input of the image-loader fuzz target reads: the first byte chooses the file name
// (and so the decoder) and half-size decoding, the rest is the file's content. Shared by the
// fuzz target and the tests that replay its findings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halidor::fuzz {

/// The names an input's first byte chooses from (byte % count).
inline constexpr const char* kLoadImageNames[] = {"a.dng", "a.nef", "a.raf", "a.exr",
                                                  "a.jpg", "a.tif", "a.png", "noextension"};
inline constexpr size_t kLoadImageNameCount = sizeof kLoadImageNames / sizeof kLoadImageNames[0];

/// One input, taken apart.
struct LoadImageInput {
  const char* name;
  bool halfSize;
  const uint8_t* data;
  size_t size;
};

/// Takes an input of at least one byte apart.
inline LoadImageInput loadImageInput(const uint8_t* data, size_t size) {
  return {kLoadImageNames[data[0] % kLoadImageNameCount], (data[0] / kLoadImageNameCount) % 2 == 1, data + 1,
          size - 1};
}

}  // namespace halidor::fuzz
