/*
 * Judges manifest text by decoding it into a record, and moves the text itself to and from disk.
 * Parse hands the decoded document to readManifest, which walks it with one small reader per JSON
 * type and stops at the first mismatch. The record is never turned back into text: WriteManifest
 * and ReadManifest use it as a verdict and carry the original bytes. The rename in WriteManifest
 * publishes the content, so everything that can spoil the file comes before it.
 */
#include "pkg/poolmanifest/manifest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/core/fd.h"
#include "internal/core/fs.h"

namespace kelpo::poolmanifest {
namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is
// the useful part.
std::string jsonErrorText(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // Copies, because the view points into the exception's own buffer, which the result outlives.
  return std::string(what);
}

core::Error typeError(const std::string& key, const char* want, const json& got) {
  return core::Errorf("{}: want {}, got {}", key, want, got.type_name());
}

// Each reader leaves its field alone for a missing key or a null value.
core::Status readString(const json& obj, const char* key, const std::string& where,
                        std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return core::Fail(typeError(where + key, "a string", *it));
  out = it->get<std::string>();
  return {};
}

core::Status readInt(const json& obj, const char* key, const std::string& where, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser keeps non-negative integers as unsigned, and get<int64_t> would wrap silently:
  // 9223372036854775808 would come out negative. Literals too large even for uint64_t are parsed
  // as floating point and fail the integer check below.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return core::Fail(core::Errorf("{}{}: {} overflows a 64-bit integer", where, key, it->dump()));
  }
  if (!it->is_number_integer()) return core::Fail(typeError(where + key, "an integer", *it));
  out = it->get<int64_t>();
  return {};
}

core::Status readBool(const json& obj, const char* key, const std::string& where, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return core::Fail(typeError(where + key, "a boolean", *it));
  out = it->get<bool>();
  return {};
}

core::Status readStorage(const json& v, const std::string& where, Storage& s) {
  // A null element is accepted and still takes its place in Storages, with default fields.
  if (v.is_null()) return {};
  if (!v.is_object()) return core::Fail(typeError(where, "an object", v));
  const std::string prefix = where + ".";
  KELPO_RETURN_IF_ERROR(readString(v, "id", prefix, s.ID));
  KELPO_RETURN_IF_ERROR(readString(v, "name", prefix, s.Name));
  KELPO_RETURN_IF_ERROR(readInt(v, "size_bytes", prefix, s.SizeBytes));
  KELPO_RETURN_IF_ERROR(readString(v, "tier", prefix, s.Tier));
  KELPO_RETURN_IF_ERROR(readString(v, "access_mode", prefix, s.AccessMode));
  KELPO_RETURN_IF_ERROR(readInt(v, "project_id", prefix, s.ProjectID));
  return {};
}

core::Status readManifest(const json& doc, Manifest& m) {
  // A bare null is a manifest with nothing in it, as a null field is an empty one.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return core::Fail(typeError("manifest", "an object", doc));
  KELPO_RETURN_IF_ERROR(readInt(doc, "version", "", m.Version));
  KELPO_RETURN_IF_ERROR(readString(doc, "pool_id", "", m.PoolID));
  KELPO_RETURN_IF_ERROR(readBool(doc, "nfs_exported", "", m.NFSExported));
  auto it = doc.find("storages");
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return core::Fail(typeError("storages", "an array", *it));
  for (size_t i = 0; i < it->size(); ++i) {
    // Fresh for each element: the readers skip absent keys, so a reused record would carry values
    // over from the previous storage.
    Storage s;
    KELPO_RETURN_IF_ERROR(readStorage((*it)[i], fmt::format("storages[{}]", i), s));
    m.Storages.push_back(std::move(s));
  }
  return {};
}

// Removes the temporary on every way out unless it has been renamed into place.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    // An empty path_ means the file was renamed and there is nothing to remove.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  void Renamed() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string Dir(const std::string& pool_path) { return pool_path + "/.kelpo"; }

std::string FilePath(const std::string& pool_path) { return Dir(pool_path) + "/storages.json"; }

core::Result<Manifest> Parse(std::string_view text) {
  Manifest m;
  try {
    // A type mismatch returns through the Status; only the library's own failures, such as a
    // syntax error, reach the catch.
    const json doc = json::parse(text);
    KELPO_RETURN_IF_ERROR(readManifest(doc, m));
  } catch (const json::exception& e) {
    return core::Fail(core::Error(jsonErrorText(e)));
  }
  return m;
}

core::Status Check(std::string_view text) {
  if (auto m = Parse(text); !m)
    return core::Fail(core::Wrap(m.error(), "manifest: not valid JSON"));
  return {};
}

core::Status WriteManifest(const std::string& pool_path, std::string_view text) {
  // Must precede Check, since the parser rejects empty input.
  if (text.empty()) return {};
  KELPO_RETURN_IF_ERROR(Check(text));

  const std::string dir = Dir(pool_path);
  if (auto st = core::MkdirAll(dir, 0755); !st) {
    return core::Fail(core::Wrap(st.error(), "manifest: mkdir"));
  }
  // Sits in the target's directory because rename cannot cross file systems. mkostemp overwrites
  // the X's in place, so from then on temp holds the real name.
  std::string temp = dir + "/storages.json.XXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  core::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    return core::Fail(core::Wrap(core::OsError("open", temp, errno), "manifest: temp file"));
  }
  // Created only once mkostemp has succeeded, so it never unlinks a name this call does not own.
  TempName name(temp);

  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd.Get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Wrap(core::OsError("write", temp, errno), "manifest: write"));
    }
    // A write may be short: if 4096 of 5000 bytes are taken, the next pass asks for the remaining
    // 904.
    off += static_cast<size_t>(n);
  }
  // Without this before the rename, a power loss could leave the final name on missing or partial
  // data.
  if (::fsync(fd.Get()) != 0) {
    return core::Fail(core::Wrap(core::OsError("fsync", temp, errno), "manifest: sync"));
  }
  // Release gives up ownership first, so the descriptor number is not closed a second time by fd's
  // destructor.
  if (::close(fd.Release()) != 0) {
    return core::Fail(core::Wrap(core::OsError("close", temp, errno), "manifest: close"));
  }
  // chmod(2) is not subject to the umask.
  if (::chmod(temp.c_str(), 0644) != 0) {
    return core::Fail(core::Wrap(core::OsError("chmod", temp, errno), "manifest: chmod"));
  }
  const std::string target = FilePath(pool_path);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved at once, as building the message may change errno.
    const int err = errno;
    return core::Fail(
        core::Wrap(core::Error(fmt::format("rename {} {}: {}", temp, target, core::ErrnoText(err)),
                               core::ErrorKind::kOs, err),
                   "manifest: rename"));
  }
  name.Renamed();
  // The new manifest is in place and complete; syncing the directory only makes the
  // rename survive a power loss sooner, so its failure is not the write's.
  (void)core::SyncDir(dir);
  return {};
}

std::string ReadManifest(const std::string& pool_path) {
  auto text = core::ReadFile(FilePath(pool_path), kMaxManifestBytes);
  if (!text) return {};
  auto m = Parse(*text);
  // A missing version stays 0, so "{}" parses yet yields the empty text here.
  if (!m || m->Version != kVersion) return {};
  return std::move(*text);
}

}  // namespace kelpo::poolmanifest
