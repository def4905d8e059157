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

// Symbolic links the kernel follows before it gives up on a path (Linux and macOS agree).
constexpr int kMaxLinkHops = 40;

// The path a chain of symbolic links ends at, followed hop by hop so that a link to a file that
// does not exist yet resolves too (canonical() would fail on it). A relative link is read
// against the folder of the link itself. False for a loop or an unreadable link.
bool _followLinks(fs::path& path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return true;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return false;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return false;
}

}  // namespace

bool writeFileReplacing(const std::string& path, const void* data, std::size_t size, std::string* error) {
  fs::path target(path);
  // A symbolic link stays a link: the file it points to is replaced (or created).
  if (!_followLinks(target)) return _fail(error, std::strerror(ELOOP));
  const std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") return _fail(error, "not a file name");

  struct stat existing {};
  const bool hadFile = ::stat(target.c_str(), &existing) == 0;
  if (hadFile && !S_ISREG(existing.st_mode)) return _fail(error, "not a regular file");
  // Writing in place would fail on a file we may not write, so replacing it must fail too; a
  // file without any write permission bit counts as read-only even for a superuser.
  if (hadFile && ((existing.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
    return _fail(error, std::strerror(EACCES));
  }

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
  // The rename is durable once the folder's entry is on disk too; until then a power loss may
  // bring back the old file (whole, never a mix). The new file is in place either way, so a
  // folder that cannot be synced does not fail the write.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

}  // namespace halidor
