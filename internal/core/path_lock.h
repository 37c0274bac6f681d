// PathLock serialises the read-change-write cycles and the destructive steps that
// tasks make on one shared file, disk or interface: without it two cycles can both
// read the old text and the later rename loses the earlier change, or two prepares
// can both format one disk. The lock is an advisory flock(2) on a file under the lock
// directory, so tasks of the agent and of any number of kelpo-task processes
// serialise alike, and threads of one process too (each holder opens its own
// descriptor).
#pragma once

#include <string>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/fd.h"

namespace kelpo::core {

// The lock directory: /run/kelpo-agent/locks, or KELPO_AGENT_LOCK_DIR when set (read
// on every call, so a test can point its processes at a temporary directory).
std::string LockDir();

// PathLock is the guard of one held lock; the lock is released when it is destroyed
// (or when the process ends, however it ends). Move-only.
class PathLock {
 public:
  PathLock() = default;
  // Takes a descriptor on which flock already succeeded.
  explicit PathLock(Fd fd) : fd_(std::move(fd)), held_(fd_.Valid()) {}
  PathLock(PathLock&& other) noexcept
      : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}
  PathLock& operator=(PathLock&& other) noexcept {
    fd_ = std::move(other.fd_);
    held_ = std::exchange(other.held_, false);
    return *this;
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() = default;

  // WithoutFile is the guard a look takes of a lock whose file does not exist: no one
  // holds that lock, and a look creates nothing to hold it by.
  static PathLock WithoutFile() {
    PathLock lock;
    lock.held_ = true;
    return lock;
  }

  bool Held() const { return held_; }

 private:
  Fd fd_;
  bool held_ = false;
};

// LockUse says what the holder does under a lock. kChange: it changes what the lock
// guards, so the lock directory and file are made when missing and the lock is
// exclusive. kLook: it only looks (a plan), so it opens nothing for writing and
// creates nothing: it shares the lock with other looks, waits while a changer holds
// it, and finds a lock whose file does not exist free (a changer would have made it).
enum class LockUse { kChange, kLook };

// LockPath waits until no other holder, in this process or another, has `path` (for a
// look: no changer), and returns the guard. Paths are compared as texts, so every
// editor of one file must name it the same way (the handlers use the path field they
// write through). The wait ends with the context's error ("lock PATH: context
// canceled"). A holder that takes two locks takes a disk's before a file's, and never
// two of one kind, so that no two holders can wait on each other.
[[nodiscard]] Result<PathLock> LockPath(const Context& ctx, const std::string& path,
                                        LockUse use = LockUse::kChange);

// TryLockPath is LockPath without the wait: a guard that is not Held() when another
// holder has the path now.
[[nodiscard]] Result<PathLock> TryLockPath(const std::string& path, LockUse use = LockUse::kChange);

// LockNamed is LockPath for a lock that names no file, such as one disk
// ("disk-8:16"); `name` holds only letters, digits and "._:-".
[[nodiscard]] Result<PathLock> LockNamed(const Context& ctx, const std::string& name,
                                         LockUse use = LockUse::kChange);

}  // namespace kelpo::core
