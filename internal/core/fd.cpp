#include "internal/core/fd.h"

#include <unistd.h>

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

}  // namespace kelpo::core
