// Source previews: the decoded picture from which the thumbnail cache makes its stored
// JPEG sizes. A process file's preview is its finished conversion rendered from the
// embedded copy of its first input (long side at most 1080, rendered on the render thread
// at priority 1 while the caller waits); a camera raw file's is its embedded preview, or a
// half-size decode when it has none; any other file is loaded whole at full resolution.
// No orientation, crop or colour change is applied here.
//
// Threads: any thread but the render thread (the thumbnail cache's worker in the engine).
#pragma once

#include <string>

#include "core/image.h"

namespace halidor::storage {

/// Decoded previews of process files and source images; no state.
class ImagePreview {
 public:
  // Despite the name the result is decoded pixels; the caller encodes them. Every failure
  // (unreadable file, failed render or raw decode) gives an empty matrix, never an exception.
  /// The preview of the file at `path`: an Image with an empty matrix when there is none.
  static Image getJPEG(std::string path);
};

}  // namespace halidor::storage
