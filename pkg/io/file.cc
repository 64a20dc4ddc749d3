#include "pkg/io/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace varndb::io {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// A new file beside the path, named after it, the process and a count.
int createTemp(const std::string& path, mode_t mode, std::string& tmp) {
  static std::atomic<unsigned> count{0};
  for (int tries = 0; tries < 100; ++tries) {
    tmp = fmt::format("{}.tmp{}-{}", path, ::getpid(), count++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

Error writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Moves the file to the path without replacing what is there. Where the file
// system cannot rename so, a hard link does the same.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Makes the rename itself last: the directory entry goes to disk too.
void syncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Error WriteFileWhole(const std::string& path, std::string_view text, mode_t mode,
                     Existing existing) {
  if (existing == Existing::Keep && ::access(path.c_str(), F_OK) == 0) {
    return sysError("open", path, EEXIST);
  }
  std::string tmp;
  const int fd = createTemp(path, mode, tmp);
  if (fd < 0) return sysError("open", path, errno);
  Error err = writeAll(fd, text, path);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", path, errno);
  if (!err) {
    const int moved = existing == Existing::Keep ? moveNoReplace(tmp, path)
                                                 : ::rename(tmp.c_str(), path.c_str());
    if (moved != 0) err = sysError(errno == EEXIST ? "open" : "rename", path, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  syncDirectoryOf(path);
  return {};
}

}  // namespace varndb::io
