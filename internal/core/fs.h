// File-system helpers whose errors carry the operation and path, as in
// "open /var/lib/kelpo-agent/ca.pem: no such file or directory": whole-file reads,
// directory creation, and atomic replacement of a file (a temporary beside it, synced,
// then renamed over it) in one step or staged for several files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::core {

// ReadFile reads a whole file; errors read "open PATH: ..." or "read PATH: ...".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// ReadFile with a bound reads at most max_bytes + 1 bytes, so a device or an endless
// file cannot exhaust memory. A file longer than max_bytes fails with
// "read PATH: file too large" (err.IsErrno(EFBIG)); nothing of it is returned.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// MkdirAll creates dir and its missing parents with `mode`; directories that exist keep
// their mode. A path that exists but is no directory fails with "mkdir DIR: not a
// directory".
[[nodiscard]] Status MkdirAll(const std::string& dir, mode_t mode);

// DirName is path up to its last slash ("." without one, "/" for a top-level entry);
// BaseName is what follows that slash.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// SyncDir makes the entries of dir (a rename into it, say) durable. Errors read
// "open DIR: ..." or "fsync DIR: ...".
[[nodiscard]] Status SyncDir(const std::string& dir);

struct WriteOptions {
  // Give the file the permission bits of the target it replaces (links followed), and
  // `mode` only when there is none.
  bool KeepMode = false;
  // Give the file the owner and group of the target it replaces (links followed).
  bool KeepOwner = false;
  // A symbolic link at the path is written through: its target is replaced and the
  // link stays (WriteFileAtomic only).
  bool FollowLink = false;
  // Never replace a target: the commit links the temporary into place and fails with
  // "link TEMP PATH: file exists" when something is there, even if it appeared after
  // Stage.
  bool NoReplace = false;
};

// StagedFile is a written and synced temporary beside its target, the first half of
// an atomic write: stage every file of a set, then commit them in order, so that a
// failure while writing leaves every target as it was. A StagedFile destroyed
// without a successful Commit removes its temporary. Move-only; not for concurrent
// use.
class StagedFile {
 public:
  // Stage writes bytes to a new temporary "DIR/.NAME.tmp-XXXXXX" (created exclusively,
  // close-on-exec), sets its mode (not subject to the umask), syncs and closes it. A
  // target that is a directory fails here with "open PATH: is a directory", before
  // anything is renamed. Other errors: "stat PATH: ...", then "open TEMP: ...",
  // "chmod TEMP: ...", "write TEMP: ...", "fsync TEMP: ...", "close TEMP: ...".
  [[nodiscard]] static Result<StagedFile> Stage(const std::string& path, std::string_view bytes,
                                                mode_t mode, WriteOptions options = {});

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Commit renames the temporary over the target ("rename TEMP PATH: ..."), or links
  // it into place under NoReplace. It does not sync the directory: call SyncDir once
  // after the last commit of a set. Committing twice is a bug.
  [[nodiscard]] Status Commit();

  const std::string& Path() const { return path_; }
  // The temporary's path; empty once committed.
  const std::string& TempPath() const { return temp_; }

 private:
  StagedFile(std::string path, std::string temp, bool no_replace);
  void discard();

  std::string path_;
  std::string temp_;  // empty once committed or moved from
  bool no_replace_ = false;
};

// WriteFileAtomic replaces (or, under NoReplace, creates) path with bytes so that a
// reader or a crash sees the old content or the new, never a mix: Stage, Commit, then
// SyncDir of the file's directory. The errors are those of the three steps; when only
// the final directory sync fails, the new file is already in place.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                                     WriteOptions options = {});

// RemoveStaleTemporaries removes the temporaries that Stage leaves beside path
// ("DIR/.NAME.tmp-XXXXXX", regular files only) when a process is killed between
// staging and commit; nothing else is touched. A live writer's temporary looks the
// same, so only a caller that holds path's lock, which every writer of path takes,
// may call it. A missing directory is no error; others read "open DIR: ..." or
// "unlinkat DIR/.NAME.tmp-...: ...".
[[nodiscard]] Status RemoveStaleTemporaries(const std::string& path);

// ReplaceWithSymlink points path at target by a symbolic link made at temp (a name
// beside path; a leftover there is removed first) and renamed over path, then syncs
// path's directory, so that a reader or a crash finds the old link or the new one.
// Errors: "symlink TARGET TEMP: ...", "rename TEMP PATH: ..." (temp removed), then
// those of SyncDir, when the new link is already in place.
[[nodiscard]] Status ReplaceWithSymlink(const std::string& target, const std::string& path,
                                        const std::string& temp);

// FaultHook lets a test fail the system calls by which this layer and WriteAll change
// files: when set, it is asked before each of them with the operation's name ("open",
// "chmod", "chown", "write", "fsync", "close", "rename", "link", "symlink") and the
// path, and a non-zero errno it returns fails that call as the system would have.
// Tests only: set it while no other thread writes files.
using FaultHook = int (*)(std::string_view op, const std::string& path);
void SetFaultHook(FaultHook hook);
// InjectedFault is the hook's answer, 0 when no hook is set.
int InjectedFault(std::string_view op, const std::string& path);

}  // namespace kelpo::core
