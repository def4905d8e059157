// Captures what a piece of code prints to standard output (printf, puts and std::cout).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace halidor::test {

/// Runs `fn` and returns everything it wrote to stdout.
std::string captureStdout(const std::function<void()>& fn);

/// Number of places where `what` starts in `text` (overlapping ones included).
inline size_t countOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace halidor::test
