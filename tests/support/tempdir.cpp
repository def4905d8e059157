/*
 * Gives each object its own directory on disk, emptied at construction and deleted with its
 * contents at destruction.
 */
#include "support/tempdir.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace halidor::test {

// The pid separates concurrent processes and the atomic counter objects within one; remove_all
// clears leftovers under a reused pid.
TempDir::TempDir(const std::string& prefix) {
  static std::atomic<int> n{0};
  path_ = fs::path(testing::TempDir()) / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  return write(name, std::string(bytes.begin(), bytes.end()));
}

// Replaces an existing file; the temporary stream closes, flushing the bytes, before the path is
// returned.
std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  const std::string path = (path_ / name).string();
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

// Walks the directory anew on each call, so files made by other code count too.
std::size_t TempDir::entries() const {
  return std::size_t(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
}

}  // namespace halidor::test
