// Captures what a piece of code prints to standard output (printf, puts and std::cout).
#pragma once

#include <functional>
#include <string>

namespace halidor::test {

/// Runs `fn` and returns everything it wrote to stdout.
std::string captureStdout(const std::function<void()>& fn);

}  // namespace halidor::test
