// Writing files so that a failure never leaves a half-written file behind.
#pragma once

#include <cstddef>
#include <string>

namespace halidor {

// Renamed over the target once complete, so a failure never leaves a half-written file. A
// symbolic link stays a link: the file at the end of the chain is replaced, or created when the
// link dangles. An existing file keeps its permission bits; one that may not be written (or
// has no write permission bit at all) is refused, as writing in place would have been. On
// false, `error` (when given) says why, and the old file is untouched. Any thread.
/// Replaces the file at `path` with `size` bytes through a temporary file in the same folder.
bool writeFileReplacing(const std::string& path, const void* data, std::size_t size, std::string* error = nullptr);

}  // namespace halidor
