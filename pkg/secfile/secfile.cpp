#include "pkg/secfile/secfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kelpo::secfile {
namespace {

core::Status chmodError(const std::string& path, int err) {
  const core::Error cause = core::OsError("chmod", path, err);
  return core::Fail(core::Wrap(cause, "secfile: chmod {}", path));
}

}  // namespace

core::Status Chmod(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return chmodError(path, errno);
  }
  // The link's target may be shared (a system CA bundle): its mode is not ours to set.
  if (S_ISLNK(st.st_mode)) return {};
  // Nothing to write when the mode is right, so a read-only directory still passes.
  if ((st.st_mode & 07777) == mode) return {};
  // Without following a link that replaced the file since the lstat.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return {};
  return chmodError(path, errno);
}

core::Status Harden(const std::string& dir, const std::vector<std::string>& names) {
  if (auto st = Chmod(dir, 0700); !st) return st;
  for (const auto& name : names) {
    if (auto st = Chmod(dir + "/" + name, 0600); !st) return st;
  }
  return {};
}

}  // namespace kelpo::secfile
