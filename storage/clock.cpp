/*
 * Turns system-clock and file times into integer milliseconds by one route: the time since the
 * system clock's epoch, its fraction dropped by duration_cast.
 */
#include "storage/clock.h"

#include <chrono>

namespace halidor::storage {

std::int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t fileTimeMilliseconds(std::filesystem::file_time_type time) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(file_clock::to_sys(time).time_since_epoch()).count();
}

}  // namespace halidor::storage
