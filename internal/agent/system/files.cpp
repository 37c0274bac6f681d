#include "internal/agent/system/files.h"

#include <unistd.h>

#include <cerrno>

#include "internal/agent/system/commander.h"

namespace kelpo::system {

core::Status Files::WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                                    core::WriteOptions options) const {
  return core::WriteFileAtomic(path, bytes, mode, options);
}

core::Status Files::MkdirAll(const std::string& dir, mode_t mode) const {
  return core::MkdirAll(dir, mode);
}

core::Status Files::RemoveStaleTemporaries(const std::string& path) const {
  return core::RemoveStaleTemporaries(path);
}

core::Status Files::ReplaceWithSymlink(const std::string& target, const std::string& path,
                                       const std::string& temp) const {
  return core::ReplaceWithSymlink(target, path, temp);
}

core::Status Files::Remove(const std::string& path) const {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::OsError("unlinkat", path, errno));
  }
  return {};
}

const Files& SystemFiles() {
  static const Files* files = new Files();
  return *files;
}

std::string Commander::KnownAfter(const std::vector<std::string>&) const { return {}; }

const Files& Commander::Fs() const { return SystemFiles(); }

}  // namespace kelpo::system
