// The line-oriented system files that the storage tasks edit, /etc/fstab and
// /etc/exports: reading, matching and rewriting them whole. Tasks run concurrently,
// in the agent and in kelpo-task processes, so every read-change-write of one file
// runs under the cross-process core::LockPath of its path, shared with the other
// editors of the same file (the NFS export tasks, the system-settings task); editFile
// is the one way to make such a cycle.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/files.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kelpo::storage {

// readFileOrEmpty gives the file's whole text; a file that does not exist reads as
// the empty text. Other read errors are returned ("open PATH: permission denied").
[[nodiscard]] core::Result<std::string> readFileOrEmpty(const std::string& path);

// writeFileKeepingMode replaces the file's contents: a new file gets mode 0644, an
// existing one keeps its mode, and a symbolic link is written through to its
// target. The new text replaces the old by rename, so that a failure on the way
// (a full disk, a crash) leaves the old text whole rather than a truncated file.
[[nodiscard]] core::Status writeFileKeepingMode(const system::Files& fs, const std::string& path,
                                                std::string_view text);

// The editors below change files only through `fs`, the handler commander's file
// layer, so that a plan records the change.
//
// editFile makes one read-change-write cycle of path under core::LockPath(ctx, path),
// waiting for the lock under ctx: the text as readFileOrEmpty gives it goes to change,
// which returns the new text, or nothing to leave the file unwritten. A read error is
// returned unchanged, and change is not called.
[[nodiscard]] core::Status editFile(
    const core::Context& ctx, const system::Files& fs, const std::string& path,
    const std::function<std::optional<std::string>(const std::string& text)>& change);

// splitKeepingEnd splits text at every "\n", keeping a final empty piece, so that
// joining the pieces with "\n" gives the text back exactly. The pieces point into text.
std::vector<std::string_view> splitKeepingEnd(std::string_view text);

// isBlankOrComment: the trimmed line is empty or begins with "#"; such lines never
// match an entry.
bool isBlankOrComment(std::string_view line);

// appendLine gives text followed by line and "\n", with a "\n" first when text is
// non-empty and does not end with one.
std::string appendLine(std::string text, std::string_view line);

// fstabHasMount: some line that is not blank or comment has at least two fields and
// its second field is exactly the mount path.
bool fstabHasMount(std::string_view text, std::string_view mount);

// ensureFstabEntry appends line unless fstabHasMount already holds (an existing
// entry stays as it is, even when it differs); then nothing is written. It answers
// whether it added the line.
[[nodiscard]] core::Result<bool> ensureFstabEntry(const core::Context& ctx, const system::Files& fs,
                                                  const std::string& path, const std::string& mount,
                                                  const std::string& line);

// removeFstabMount drops every entry whose second field is the mount path, keeping
// every other line, comments and blank lines included, exactly. An empty or missing
// file is left alone; otherwise the file is written even when nothing was dropped.
[[nodiscard]] core::Status removeFstabMount(const core::Context& ctx, const system::Files& fs,
                                            const std::string& path, const std::string& mount);

// removeExport drops every exports line whose first field is the export path and
// answers whether it dropped one; the file is written only then. A missing or empty
// file answers false.
[[nodiscard]] core::Result<bool> removeExport(const core::Context& ctx, const system::Files& fs,
                                              const std::string& exports_path,
                                              const std::string& export_path);

}  // namespace kelpo::storage
