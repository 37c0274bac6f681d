#include "pkg/secfile/secfile.h"

#include <sys/stat.h>

#include <cerrno>

namespace kelpo::secfile {

core::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return {};
  const core::Error cause = core::OsError("chmod", path, err);
  return core::Fail(core::Wrapf(cause, "secfile: chmod {}: {}", path, cause));
}

core::Status Harden(const std::string& dir, const std::vector<std::string>& names) {
  if (auto st = Chmod(dir, 0700); !st) return st;
  for (const auto& name : names) {
    if (auto st = Chmod(dir + "/" + name, 0600); !st) return st;
  }
  return {};
}

}  // namespace kelpo::secfile
