/*
 * Carries out file changes on the real system, partly by handing them to the core helpers and
 * partly by direct system calls whose errno becomes an error naming the operation and the path.
 * The object keeps no state, so the calls depend only on their arguments and on the file system,
 * and one shared instance serves all callers. The methods that open a file themselves hold its
 * descriptor in a core::Fd, so that an early error return still closes it.
 */
#include "internal/agent/system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/agent/system/commander.h"
#include "internal/core/fd.h"

namespace kelpo::system {

core::Status Files::WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                                    core::WriteOptions options) const {
  return core::WriteFileAtomic(path, bytes, mode, options);
}

core::Status Files::MkdirAll(const std::string& dir, mode_t mode) const {
  return core::MkdirAll(dir, mode);
}

core::Status Files::Mkdir(const std::string& dir, mode_t mode) const {
  // An existing directory keeps the mode it has; `mode`, less the umask, applies only to one made
  // here.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return core::Fail(core::OsError("mkdir", dir, errno));
  }
  return {};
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
    return core::Fail(core::OsError("remove", path, errno));
  }
  return {};
}

core::Status Files::WriteInPlace(const std::string& path, std::string_view bytes) const {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) return core::Fail(core::OsError("open", path, errno));
  KELPO_RETURN_IF_ERROR(core::WriteAll(fd.Get(), bytes, path));
  // Release gives up ownership first, so that the number is not closed a second time when fd goes
  // out of scope. The result is checked because some file systems report a failed write only at
  // close.
  if (::close(fd.Release()) != 0) return core::Fail(core::OsError("close", path, errno));
  return {};
}

core::Status Files::Chmod(const std::string& path, mode_t mode) const {
  if (::chmod(path.c_str(), mode) != 0) return core::Fail(core::OsError("chmod", path, errno));
  return {};
}

core::Status CheckStagedFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} is not a regular file", path));
  // A count of 0 is refused too: the name was removed after the open, and the bytes would vanish
  // with the descriptor.
  if (st.st_nlink != 1) {
    return core::Fail(core::Errorf("{} has {} links, not 1", path, st.st_nlink));
  }
  if (st.st_uid != ::geteuid()) {
    return core::Fail(core::Errorf("{} is owned by uid {}, not by this agent's uid {}", path,
                                   st.st_uid, ::geteuid()));
  }
  return {};
}

core::Status Files::WriteStaged(const std::string& path, std::string_view bytes) const {
  // No O_TRUNC: a file planted by someone else must be refused before it is changed.
  // O_NONBLOCK keeps a planted FIFO without a reader from blocking the open.
  core::Fd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return core::Fail(core::OsError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(core::OsError("stat", path, errno));
  // The check uses the fstat of the open descriptor, so it judges the very file written below,
  // even if the name is changed meanwhile.
  KELPO_RETURN_IF_ERROR(CheckStagedFile(path, st));
  // The mode given to open applies only to a file it creates. One left with 0644 is narrowed here,
  // before it holds any of the new bytes.
  if (::fchmod(fd.Get(), 0600) != 0) return core::Fail(core::OsError("chmod", path, errno));
  // Without this, writing 3 bytes over an old file of 10 would leave its last 7 in place.
  if (::ftruncate(fd.Get(), 0) != 0) return core::Fail(core::OsError("truncate", path, errno));
  KELPO_RETURN_IF_ERROR(core::WriteAll(fd.Get(), bytes, path));
  if (::close(fd.Release()) != 0) return core::Fail(core::OsError("close", path, errno));
  return {};
}

core::Result<core::PathLock> Files::LockPath(const core::Context& ctx,
                                             const std::string& path) const {
  return core::LockPath(ctx, path);
}

core::Result<core::PathLock> Files::TryLockPath(const std::string& path) const {
  return core::TryLockPath(path);
}

core::Result<core::PathLock> Files::LockNamed(const core::Context& ctx,
                                              const std::string& name) const {
  return core::LockNamed(ctx, name);
}

// The first three parameters are unused here, so nothing compares them with what `writer` does;
// the caller must keep the two in agreement.
core::Status Files::WriteFileWith(const std::string&, std::string_view, mode_t,
                                  const std::function<core::Status()>& writer) const {
  return writer();
}

std::string TemporaryPatternText(const std::string& pattern) {
  if (!pattern.ends_with("XXXXXX")) return pattern;
  // "/tmp/aXXXXXX" gives "/tmp/a*"; with eight final "X", two stay before the "*".
  return pattern.substr(0, pattern.size() - 6) + "*";
}

core::Result<TempFile> Files::CreateTemporary(const std::string& pattern) const {
  // Path starts as a copy because mkostemp overwrites the "X"s in place; `pattern` stays intact
  // for the error text.
  TempFile file{pattern, {}};
  file.Fd.Reset(::mkostemp(file.Path.data(), O_CLOEXEC));
  if (!file.Fd) {
    return core::Fail(core::OsError("open", TemporaryPatternText(pattern), errno));
  }
  return file;
}

core::Status Files::ReplaceWithHardLink(const std::string& existing, const std::string& path,
                                        const std::string& temp) const {
  ::unlink(temp.c_str());
  // link never replaces an existing name, hence the unlink of a leftover temp before it and the
  // rename after it. Both names must be on the file system of `existing`.
  if (::link(existing.c_str(), temp.c_str()) != 0) {
    return core::Fail(core::OsError("link", existing + " " + temp, errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return core::Fail(core::OsError("rename", temp + " " + path, err));
  }
  return {};
}

core::Status Files::Rename(const std::string& from, const std::string& to) const {
  // An existing file at `to` is replaced in one step; a move to another file system fails with
  // EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return core::Fail(core::OsError("rename", from + " " + to, errno));
  }
  return {};
}

const Files& SystemFiles() {
  // Created once, on first use, and never deleted, so the reference stays valid even for code that
  // runs during static destruction.
  static const Files* files = new Files();
  return *files;
}

std::string Commander::KnownAfter(const std::vector<std::string>&) const { return {}; }

const Files& Commander::Fs() const { return SystemFiles(); }

}  // namespace kelpo::system
