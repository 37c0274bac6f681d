// PathLock serialises the read-change-write cycles that tasks running at the same
// time make on one shared file (/etc/fstab, /etc/exports): without it two cycles can
// both read the old text and the later rename loses the earlier change.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kelpo::core {

// LockPath blocks until no other holder in this process has `path` and returns the
// guard; the lock is released when the guard is destroyed. Paths are compared as
// texts, so every editor of one file must name it the same way (the handlers use the
// path field they write through). Holders must not take a second path while holding
// one. Safe from any thread.
class PathLock {
 public:
  PathLock(PathLock&&) noexcept = default;
  PathLock& operator=(PathLock&&) noexcept = default;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() = default;

 private:
  friend PathLock LockPath(const std::string& path);
  explicit PathLock(std::shared_ptr<std::mutex> m) : m_(std::move(m)), lock_(*m_) {}
  std::shared_ptr<std::mutex> m_;
  std::unique_lock<std::mutex> lock_;
};

[[nodiscard]] PathLock LockPath(const std::string& path);

}  // namespace kelpo::core
