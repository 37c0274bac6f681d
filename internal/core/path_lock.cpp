#include "internal/core/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/core/fs.h"

namespace kelpo::core {
namespace {

bool plainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// A path's lock name keeps it readable in a listing of the directory: every byte
// other than a plain one is written %XX, so "/etc/fstab" is "path%2Fetc%2Ffstab".
std::string pathLockName(const std::string& path) {
  std::string name = "path";
  for (const char c : path) {
    if (plainNameChar(c) && c != '%') {
      name += c;
    } else {
      name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return name;
}

Result<PathLock> lockFile(const Context& ctx, const std::string& name, const std::string& shown,
                          LockUse use);

}  // namespace

Result<PathLock> TryLockPath(const std::string& path, LockUse use) {
  // An ended context makes the first refused attempt the answer.
  Context ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  auto lock = lockFile(ended, pathLockName(path), path, use);
  if (!lock && lock.error().Is(ErrorKind::kCanceled)) return PathLock();
  return lock;
}

std::string LockDir() {
  const char* env = std::getenv("KELPO_AGENT_LOCK_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/run/kelpo-agent/locks";
}

Result<PathLock> LockNamed(const Context& ctx, const std::string& name, LockUse use) {
  KELPO_CHECK(!name.empty() && name != "." && name != ".." &&
                  std::all_of(name.begin(), name.end(), plainNameChar),
              "lock name holds only plain characters");
  return lockFile(ctx, name, name, use);
}

Result<PathLock> LockPath(const Context& ctx, const std::string& path, LockUse use) {
  return lockFile(ctx, pathLockName(path), path, use);
}

namespace {

Result<PathLock> lockFile(const Context& ctx, const std::string& name, const std::string& shown,
                          LockUse use) {
  const std::string dir = LockDir();
  const std::string file = dir + "/" + name;
  int opened = -1;
  if (use == LockUse::kLook) {
    // flock needs no write access, so a look waits for a changer through a read-only
    // descriptor.
    opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (opened < 0 && errno == ENOENT) return PathLock::WithoutFile();
  } else {
    // Only root may write the directory, so no other user can plant a link or hold
    // a lock file open that a task would then wait on for ever.
    KELPO_RETURN_IF_ERROR(MkdirAll(dir, 0700));
    opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (opened < 0) return Fail(OsError("open", file, errno));
  Fd fd(opened);
  const int how = use == LockUse::kLook ? LOCK_SH : LOCK_EX;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::flock(fd.Get(), how | LOCK_NB) == 0) return PathLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(OsError("flock", file, errno));
    // flock cannot wait under a context, so the wait polls; the pause grows to 50 ms,
    // a small cost beside the task steps that hold these locks.
    if (!ctx.WaitFor(pause)) {
      return Fail(Wrap(*ctx.Err(), "lock {}", shown));
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

}  // namespace kelpo::core
