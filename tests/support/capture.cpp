/*
 * Redirects stdout through GoogleTest's capture while a callback runs, flushing the C++ and C
 * buffers around it and ending the capture even on a throw.
 */
#include "support/capture.h"

#include <cstdio>
#include <iostream>

#include <gtest/gtest.h>

namespace halidor::test {

std::string captureStdout(const std::function<void()>& fn) {
  std::cout.flush();
  fflush(stdout);
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    std::cout.flush();
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::cout.flush();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace halidor::test
