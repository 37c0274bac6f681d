// Files: the file layer through which handlers change files, so that a plan can
// record each change instead of making it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"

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

// The system's file layer.
const Files& SystemFiles();

// The pattern of CreateTemporary as its errors show it: the six final "X" as one "*".
std::string TemporaryPatternText(const std::string& pattern);

}  // namespace kelpo::system
