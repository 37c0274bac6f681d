// Files: the file layer through which handlers change files, so that a plan can
// record each change instead of making it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"

namespace kelpo::system {

// TempFile is a new file that a handler fills through its descriptor: Fd is empty when
// a plan only recorded the file, whose Path is then the name's pattern.
struct TempFile {
  std::string Path;
  core::Fd Fd;
};

// Files makes each change with the core helpers of the same name; their errors are
// those helpers' errors. A plan's recorder overrides every method. Safe for
// concurrent use.
class Files {
 public:
  virtual ~Files() = default;
  [[nodiscard]] virtual core::Status WriteFileAtomic(const std::string& path,
                                                     std::string_view bytes, mode_t mode,
                                                     core::WriteOptions options = {}) const;
  [[nodiscard]] virtual core::Status MkdirAll(const std::string& dir, mode_t mode) const;
  // Mkdir makes one directory whose parent exists; one that exists is no error.
  // Errors read "mkdir DIR: ...".
  [[nodiscard]] virtual core::Status Mkdir(const std::string& dir, mode_t mode) const;
  [[nodiscard]] virtual core::Status RemoveStaleTemporaries(const std::string& path) const;
  [[nodiscard]] virtual core::Status ReplaceWithSymlink(const std::string& target,
                                                        const std::string& path,
                                                        const std::string& temp) const;
  // WriteInPlace opens path for writing, truncating it, and writes bytes: only for
  // kernel settings under /proc and /sys, which cannot be replaced by rename. Errors
  // read "open PATH: ...", "write PATH: ...", "close PATH: ...".
  [[nodiscard]] virtual core::Status WriteInPlace(const std::string& path,
                                                  std::string_view bytes) const;
  // Chmod sets the permission bits of path ("chmod PATH: ...").
  [[nodiscard]] virtual core::Status Chmod(const std::string& path, mode_t mode) const;
  // Remove unlinks a file that is no directory; a missing one is no error. Errors
  // read "remove PATH: ...".
  [[nodiscard]] virtual core::Status Remove(const std::string& path) const;
  // WriteStaged writes a file, in place, in a directory that other local users may
  // write to (TMPDIR may name /tmp): the name is opened without following a symbolic
  // link, anything that CheckStagedFile refuses is refused before a byte is written,
  // and the file ends with mode 0600 and exactly `bytes`. Errors read "open PATH:
  // ...", "write PATH: ...", or CheckStagedFile's.
  [[nodiscard]] virtual core::Status WriteStaged(const std::string& path,
                                                 std::string_view bytes) const;
  // LockPath, TryLockPath and LockNamed take the task-serialising locks of
  // core/path_lock.h for a change; a plan's recorder takes them as a look, which
  // creates and writes nothing.
  [[nodiscard]] virtual core::Result<core::PathLock> LockPath(const core::Context& ctx,
                                                              const std::string& path) const;
  [[nodiscard]] virtual core::Result<core::PathLock> TryLockPath(const std::string& path) const;
  [[nodiscard]] virtual core::Result<core::PathLock> LockNamed(const core::Context& ctx,
                                                               const std::string& name) const;
  // WalkBeneath goes from the directory root down through `steps`, one path element
  // each, never following a link at any step, so that a link put in the way cannot
  // lead outside root; with `create` each missing step is made (mkdirat, with `mode`).
  // Answers whether the last step exists, which it always does after `create`. A link
  // fails with "open ROOT/STEP: not a directory"; other errors read "open PATH: ..."
  // or "mkdir PATH: ...".
  [[nodiscard]] virtual core::Result<bool> WalkBeneath(const std::string& root,
                                                       const std::vector<std::string>& steps,
                                                       bool create, mode_t mode) const;
  // RemoveAll removes path and everything under it without ever entering another
  // mounted file system: a mount point at path or below it fails with "unlinkat PATH:
  // device or resource busy" and keeps what is mounted there. A missing path is no
  // error. It walks with a stack on the heap and keeps at most a few dozen directories
  // open, so a tree of any depth is removed on a small worker stack.
  [[nodiscard]] virtual core::Status RemoveAll(const std::string& path) const;
  // WriteFileWith makes path hold bytes with mode by calling `writer`, a writer with a
  // protocol of its own (its own temporary name, syncs and error texts) whose result
  // it returns. A plan records the change as a WriteFileAtomic of bytes and mode and
  // never calls writer.
  [[nodiscard]] virtual core::Status WriteFileWith(
      const std::string& path, std::string_view bytes, mode_t mode,
      const std::function<core::Status()>& writer) const;
  // CreateTemporary makes a new file of mode 0600, named by `pattern` with its six
  // final "X" replaced, open for writing. Errors read "open PATTERN: ..." with the Xs
  // as one "*".
  [[nodiscard]] virtual core::Result<TempFile> CreateTemporary(const std::string& pattern) const;
  // ReplaceWithHardLink makes path a second name of the file `existing`: linked as
  // temp, renamed over path, so that path is never missing. Errors read
  // "link EXISTING TEMP: ..." or "rename TEMP PATH: ..."; temp never stays.
  [[nodiscard]] virtual core::Status ReplaceWithHardLink(const std::string& existing,
                                                         const std::string& path,
                                                         const std::string& temp) const;
  // Rename renames from over to ("rename FROM TO: ...").
  [[nodiscard]] virtual core::Status Rename(const std::string& from, const std::string& to) const;
};

// CheckStagedFile refuses, for WriteStaged, a file found at a staged name that is not
// a regular file ("PATH is not a regular file"), has other names ("PATH has N links,
// not 1": the write would land in them) or belongs to another user ("PATH is owned by
// uid U, not by this agent's uid A").
[[nodiscard]] core::Status CheckStagedFile(const std::string& path, const struct stat& st);

// ExistingBeneath counts how many of `steps` exist below root, walked as WalkBeneath
// walks without `create`: it stops at the first missing step, and fails as it does.
[[nodiscard]] core::Result<size_t> ExistingBeneath(const std::string& root,
                                                   const std::vector<std::string>& steps);

// CheckRemoveAll walks what RemoveAll would remove, removing nothing, and fails where
// RemoveAll would refuse: at a file system mounted at path or below it, with the same
// error. A missing path passes.
[[nodiscard]] core::Status CheckRemoveAll(const std::string& path);

// The system's file layer.
const Files& SystemFiles();

// The pattern of CreateTemporary as its errors show it: the six final "X" as one "*".
std::string TemporaryPatternText(const std::string& pattern);

}  // namespace kelpo::system
