// PathLock serialises the read-change-write cycles and the destructive steps that
// tasks make on one shared file, disk or interface: without it two cycles can both
// read the old text and the later rename loses the earlier change, or two prepares
// can both format one disk. The lock is an advisory flock(2) on a file under the lock
// directory, so tasks of the agent and of any number of kelpo-task processes
// serialise alike, and threads of one process too (each holder opens its own
// descriptor).
#pragma once

#include <string>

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
  // Takes a descriptor on which flock(LOCK_EX) already succeeded.
  explicit PathLock(Fd fd) : fd_(std::move(fd)) {}
  PathLock(PathLock&&) noexcept = default;
  PathLock& operator=(PathLock&&) noexcept = default;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock() = default;

  bool Held() const { return fd_.Valid(); }

 private:
  Fd fd_;
};

// LockPath waits until no other holder, in this process or another, has `path`, and
// returns the guard. Paths are compared as texts, so every editor of one file must
// name it the same way (the handlers use the path field they write through). The wait
// ends with the context's error ("lock PATH: context canceled"). A holder that takes
// two locks takes a disk's before a file's, and never two of one kind, so that no two
// holders can wait on each other.
[[nodiscard]] Result<PathLock> LockPath(const Context& ctx, const std::string& path);

// TryLockPath is LockPath without the wait: a guard that is not Held() when another
// holder has the path now.
[[nodiscard]] Result<PathLock> TryLockPath(const std::string& path);

// LockNamed is LockPath for a lock that names no file, such as one disk
// ("disk-8:16"); `name` holds only letters, digits and "._:-".
[[nodiscard]] Result<PathLock> LockNamed(const Context& ctx, const std::string& name);

}  // namespace kelpo::core
