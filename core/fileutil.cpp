#include "core/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace halidor {

namespace fs = std::filesystem;

namespace {

bool _writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= std::size_t(written);
  }
  return true;
}

// A hidden name beside `base` for the file being written, cut at a UTF-8 character boundary.
std::string _temporaryName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  std::size_t keep = std::min<std::size_t>(base.size(), 180);
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  std::string name = ".";
  name.append(base, 0, keep);
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter++);
  name += ".tmp";
  return name;
}

bool _fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

bool writeFileReplacing(const std::string& path, const void* data, std::size_t size, std::string* error) {
  fs::path target(path);
  std::error_code ec;
  // A symbolic link stays a link: the file it points to is replaced.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") return _fail(error, "not a file name");

  struct stat existing {};
  const bool hadFile = ::stat(target.c_str(), &existing) == 0;
  if (hadFile && !S_ISREG(existing.st_mode)) return _fail(error, "not a regular file");

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = target.parent_path() / _temporaryName(base);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return _fail(error, std::strerror(errno));
  }
  if (fd < 0) return _fail(error, "no free temporary name");

  bool ok = (!hadFile || ::fchmod(fd, existing.st_mode & 0777) == 0) &&
            _writeAll(fd, static_cast<const std::uint8_t*>(data), size) && ::fsync(fd) == 0;
  int savedErrno = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return _fail(error, savedErrno ? std::strerror(savedErrno) : "write failed");
  }
  return true;
}

}  // namespace halidor
