// A fresh directory under the test temporary folder, removed with everything in it when
// the object goes out of scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halidor::test {

class TempDir {
 public:
  /// Creates <test tmp>/<prefix>-<pid>-<n>.
  explicit TempDir(const std::string& prefix = "halidor");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of `name` inside the directory (not created).
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  /// Writes `bytes` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::string write(const std::string& name, const std::string& bytes) const;
  /// Number of entries directly inside the directory.
  std::size_t entries() const;

 private:
  std::filesystem::path path_;
};

}  // namespace halidor::test
