// Fd: the one owner of a file descriptor, so that every way out of a function closes
// what it opened.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::core {

// Fd owns one open descriptor (or none, -1) and closes it when destroyed or reset.
// Move-only; moving leaves the source empty. Errors from the closing close(2) are
// not reported: where they matter (a file just written), close through Release().
// Not for concurrent use.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Release gives up ownership without closing and returns the descriptor.
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Reset closes the descriptor held, if any, and takes `fd`; resetting to the
  // descriptor already held keeps it open.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// WriteAll writes every byte to fd, going on after short writes and EINTR. On failure
// the error names the system call "write", path and errno.
[[nodiscard]] Status WriteAll(int fd, std::string_view bytes, const std::string& path);

}  // namespace kelpo::core
