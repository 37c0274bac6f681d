/*
 * Edits line-based tables, fstab and the exports file, as whole texts. Every change goes through
 * editFile, which locks the path, reads the text, hands it to a callback and writes back what the
 * callback returns. The functions that add or remove entries only supply that callback, and they
 * find entries by comparing one whitespace-separated field exactly. Lines that are kept, comments
 * included, are carried over unchanged.
 */
#include "internal/agent/storage/fstab.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"

namespace kelpo::storage {

// Text with N newlines gives N+1 pieces: "a\nb\n" becomes "a", "b" and "". The last empty piece
// lets a join with '\n' restore the final newline. The views point into text, which must outlive
// them.
std::vector<std::string_view> splitKeepingEnd(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

namespace {

// The text without the entries that `drop` matches, and how many went. Blank and
// comment lines are never offered to it.
std::pair<std::string, size_t> dropEntries(
    std::string_view text, const std::function<bool(const std::vector<std::string>&)>& drop) {
  std::string kept;
  size_t dropped = 0;
  // An empty `kept` could not stand in for this flag, since a blank first line leaves it empty
  // too. Dropping b from "a\nb\n" joins "a" and "" to "a\n".
  bool first = true;
  for (std::string_view line : splitKeepingEnd(text)) {
    if (!isBlankOrComment(line) && drop(core::Fields(line))) {
      ++dropped;
      continue;
    }
    if (!first) kept += '\n';
    kept.append(line);
    first = false;
  }
  return {std::move(kept), dropped};
}

// The path to write: a symbolic link's target, so that the link stays a link.
std::string writeTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath allocates its result with malloc when given a null buffer, so it has to be released
  // with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

core::Result<std::string> readFileOrEmpty(const std::string& path) {
  auto text = core::ReadFile(path);
  // Only a missing file counts as empty. Any other read error is passed on; otherwise an
  // unreadable fstab would be replaced by just the new line.
  if (!text && text.error().IsErrno(ENOENT)) return std::string();
  return text;
}

core::Status writeFileKeepingMode(const system::Files& fs, const std::string& path,
                                  std::string_view text) {
  return fs.WriteFileAtomic(writeTarget(path), text, 0644, {.KeepMode = true});
}

core::Status editFile(
    const core::Context& ctx, const system::Files& fs, const std::string& path,
    const std::function<std::optional<std::string>(const std::string& text)>& change) {
  // Taken before the read and held until the return, so that no other editor using this lock can
  // change the file between read and write.
  auto lock = fs.LockPath(ctx, path);
  if (!lock) return core::Fail(lock.error());
  auto text = readFileOrEmpty(path);
  if (!text) return core::Fail(text.error());
  std::optional<std::string> updated = change(*text);
  // No value means leave the file alone; an empty string is a real result and is written.
  if (!updated) return {};
  // Left by an editor killed between its write and its rename; the lock says no
  // editor is writing now.
  KELPO_RETURN_IF_ERROR(fs.RemoveStaleTemporaries(writeTarget(path)));
  return writeFileKeepingMode(fs, path, *updated);
}

bool isBlankOrComment(std::string_view line) {
  const std::string_view t = core::TrimSpace(line);
  return t.empty() || t.front() == '#';
}

std::string appendLine(std::string text, std::string_view line) {
  // Without this, appending "b" to an unterminated "a" would give "ab" instead of two lines.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(line);
  text += '\n';
  return text;
}

bool fstabHasMount(std::string_view text, std::string_view mount) {
  for (std::string_view line : splitKeepingEnd(text)) {
    if (isBlankOrComment(line)) continue;
    const auto fields = core::Fields(line);
    if (fields.size() >= 2 && fields[1] == mount) return true;
  }
  return false;
}

core::Result<bool> ensureFstabEntry(const core::Context& ctx, const system::Files& fs,
                                    const std::string& path, const std::string& mount,
                                    const std::string& line) {
  bool added = false;
  auto st = editFile(ctx, fs, path, [&](const std::string& text) -> std::optional<std::string> {
    // Checked inside the callback, hence under the lock, so two callers cannot both add the same
    // mount.
    if (fstabHasMount(text, mount)) return std::nullopt;
    added = true;
    return appendLine(text, line);
  });
  if (!st) return core::Fail(st.error());
  return added;
}

core::Status removeFstabMount(const core::Context& ctx, const system::Files& fs,
                              const std::string& path, const std::string& mount) {
  return editFile(ctx, fs, path, [&](const std::string& text) -> std::optional<std::string> {
    // A missing file also arrives as empty text, and stopping here avoids creating it.
    if (text.empty()) return std::nullopt;
    return dropEntries(text,
                       [&](const std::vector<std::string>& fields) {
                         return fields.size() >= 2 && fields[1] == mount;
                       })
        .first;
  });
}

core::Result<bool> removeExport(const core::Context& ctx, const system::Files& fs,
                                const std::string& exports_path, const std::string& export_path) {
  bool removed = false;
  auto st =
      editFile(ctx, fs, exports_path, [&](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        auto [kept, dropped] = dropEntries(text, [&](const std::vector<std::string>& fields) {
          return !fields.empty() && fields[0] == export_path;
        });
        // Without a match the file is not rewritten and the caller gets false.
        if (dropped == 0) return std::nullopt;
        removed = true;
        // A structured binding is not moved implicitly on return, so without std::move the text
        // would be copied.
        return std::move(kept);
      });
  if (!st) return core::Fail(st.error());
  return removed;
}

}  // namespace kelpo::storage
