#include "internal/core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/core/fd.h"

namespace kelpo::core {
namespace {

constexpr size_t kReadChunk = 16384;

Result<std::string> readAll(const std::string& path, bool bounded, size_t max_bytes) {
  // O_NOCTTY: a path that names a terminal must not become our controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[kReadChunk];
  for (;;) {
    size_t want = sizeof buf;
    // One byte past the bound tells a file of exactly max_bytes from a longer one.
    if (bounded) want = std::min(want, max_bytes - out.size() + 1);
    const ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (bounded && out.size() > max_bytes) return Fail(OsError("read", path, EFBIG));
  }
}

// "OP A B: message", the form of the calls that name two paths.
Error twoPathError(std::string_view op, const std::string& from, const std::string& to, int err) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, ErrnoText(err)), ErrorKind::kOs, err);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return readAll(path, false, 0); }

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return readAll(path, true, max_bytes);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(OsError("mkdir", path, errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(OsError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(OsError("mkdir", dir, ENOTDIR));
  return {};
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(OsError("open", dir, errno));
  if (::fsync(fd.Get()) != 0) return Fail(OsError("fsync", dir, errno));
  return {};
}

StagedFile::StagedFile(std::string path, std::string temp, bool no_replace)
    : path_(std::move(path)), temp_(std::move(temp)), no_replace_(no_replace) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      no_replace_(other.no_replace_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    no_replace_ = other.no_replace_;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<StagedFile> StagedFile::Stage(const std::string& path, std::string_view bytes, mode_t mode,
                                     WriteOptions options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Refused here, while nothing of a set has been renamed yet, rather than at the
    // rename.
    if (S_ISDIR(st.st_mode)) return Fail(OsError("open", path, EISDIR));
    if (options.KeepMode) mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Fail(OsError("stat", path, errno));
  }

  // Beside the target, so that the rename stays within one file system; hidden, so
  // that a reader listing the directory does not take it for a finished file.
  std::string temp = DirName(path) + "/." + BaseName(path) + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Fail(OsError("open", temp, errno));
  StagedFile staged(path, temp, options.NoReplace);
  if (::fchmod(fd.Get(), mode) != 0) return Fail(OsError("chmod", temp, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd.Get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", temp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) return Fail(OsError("fsync", temp, errno));
  // close(2) can report a write-back failure of some file systems (NFS).
  if (::close(fd.Release()) != 0) return Fail(OsError("close", temp, errno));
  return staged;
}

Status StagedFile::Commit() {
  if (no_replace_) {
    // link(2) fails with EEXIST where rename(2) would replace.
    if (::link(temp_.c_str(), path_.c_str()) != 0) {
      return Fail(twoPathError("link", temp_, path_, errno));
    }
    ::unlink(temp_.c_str());
  } else if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    return Fail(twoPathError("rename", temp_, path_, errno));
  }
  temp_.clear();
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       WriteOptions options) {
  auto staged = StagedFile::Stage(path, bytes, mode, options);
  if (!staged) return Fail(staged.error());
  if (auto st = staged->Commit(); !st) return st;
  return SyncDir(DirName(path));
}

}  // namespace kelpo::core
