// Times as the stored files keep them: int64 milliseconds since the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <filesystem>

namespace halidor::storage {

/// The system clock now, truncated to whole milliseconds.
std::int64_t nowMilliseconds();

// The file clock's epoch is not the Unix epoch: the time goes through file_clock::to_sys.
/// A file-system time in ms since the Unix epoch, sub-millisecond parts truncated toward zero.
std::int64_t fileTimeMilliseconds(std::filesystem::file_time_type time);

}  // namespace halidor::storage
