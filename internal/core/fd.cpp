#include "internal/core/fd.h"

#include <unistd.h>

#include <cerrno>

#include "internal/core/fs.h"

namespace kelpo::core {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void Fd::Reset(int fd) {
  if (fd == fd_) return;
  // Linux releases the descriptor even when close fails (EINTR included), so a retry
  // could close a descriptor another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    if (const int err = InjectedFault("write", path); err != 0) {
      return Fail(OsError("write", path, err));
    }
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace kelpo::core
