// Writing files so that a failure never leaves a half-written file behind.
#pragma once

#include <cstddef>
#include <string>

namespace halidor {

/// Replaces the file at `path` with `size` bytes through a temporary file in the same folder,
/// renamed over the target once complete. A symbolic link stays a link (the file it points
/// to is replaced) and an existing file keeps its permission bits. On false, `error` (when
/// given) says why, and the old file is untouched. Any thread.
bool writeFileReplacing(const std::string& path, const void* data, std::size_t size, std::string* error = nullptr);

}  // namespace halidor
