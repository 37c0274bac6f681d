#include "internal/core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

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

std::atomic<FaultHook> faultHook{nullptr};

// faulted: the test hook fails this call; errno then holds its error.
bool faulted(std::string_view op, const std::string& path) {
  const int err = InjectedFault(op, path);
  if (err != 0) errno = err;
  return err != 0;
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
  Fd fd(faulted("open", dir) ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(OsError("open", dir, errno));
  if (faulted("fsync", dir) || ::fsync(fd.Get()) != 0) return Fail(OsError("fsync", dir, errno));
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
  bool exists = false;
  if (::stat(path.c_str(), &st) == 0) {
    // Refused here, while nothing of a set has been renamed yet, rather than at the
    // rename.
    if (S_ISDIR(st.st_mode)) return Fail(OsError("open", path, EISDIR));
    if (options.KeepMode) mode = st.st_mode & 07777;
    exists = true;
  } else if (errno != ENOENT) {
    return Fail(OsError("stat", path, errno));
  }

  // Beside the target, so that the rename stays within one file system; hidden, so
  // that a reader listing the directory does not take it for a finished file.
  std::string temp = DirName(path) + "/." + BaseName(path) + ".tmp-XXXXXX";
  Fd fd(faulted("open", temp) ? -1 : ::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Fail(OsError("open", temp, errno));
  StagedFile staged(path, temp, options.NoReplace);
  // Only an owner that differs is set: file systems without owners (FAT, where boot
  // command lines live) refuse any chown to another one.
  if (options.KeepOwner && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (faulted("chown", temp) || ::fchown(fd.Get(), st.st_uid, st.st_gid) != 0) {
      return Fail(OsError("chown", temp, errno));
    }
  }
  // After the chown, which clears set-id bits.
  if (faulted("chmod", temp) || ::fchmod(fd.Get(), mode) != 0) {
    return Fail(OsError("chmod", temp, errno));
  }
  KELPO_RETURN_IF_ERROR(WriteAll(fd.Get(), bytes, temp));
  if (faulted("fsync", temp) || ::fsync(fd.Get()) != 0) return Fail(OsError("fsync", temp, errno));
  // close(2) can report a write-back failure of some file systems (NFS).
  if (faulted("close", temp) || ::close(fd.Release()) != 0) {
    return Fail(OsError("close", temp, errno));
  }
  return staged;
}

Status StagedFile::Commit() {
  if (no_replace_) {
    // link(2) fails with EEXIST where rename(2) would replace.
    if (faulted("link", path_) || ::link(temp_.c_str(), path_.c_str()) != 0) {
      return Fail(twoPathError("link", temp_, path_, errno));
    }
    ::unlink(temp_.c_str());
  } else if (faulted("rename", path_) || ::rename(temp_.c_str(), path_.c_str()) != 0) {
    return Fail(twoPathError("rename", temp_, path_, errno));
  }
  temp_.clear();
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       WriteOptions options) {
  std::string target = path;
  struct stat st {};
  if (options.FollowLink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (resolved) target = resolved.get();
  }
  auto staged = StagedFile::Stage(target, bytes, mode, options);
  if (!staged) return Fail(staged.error());
  if (auto committed = staged->Commit(); !committed) return committed;
  return SyncDir(DirName(target));
}

Status RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirName(path);
  // Through fmt: GCC 12 at -O3 wrongly sees an overlapping copy (-Wrestrict) in "." + s.
  const std::string prefix = fmt::format(".{}.tmp-", BaseName(path));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return Fail(OsError("open", dir, errno));
  }
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return Fail(OsError("fdopendir", dir, errno));
  const int dfd = fd.Release();  // owned by d from here
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // mkostemp's six characters follow the prefix.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      stale.emplace_back(name);
    }
  }
  Status result;
  for (const auto& name : stale) {
    if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = Fail(OsError("unlinkat", dir + "/" + name, errno));
    }
  }
  ::closedir(d);
  return result;
}

Status ReplaceWithSymlink(const std::string& target, const std::string& path,
                          const std::string& temp) {
  ::unlink(temp.c_str());
  if (faulted("symlink", temp) || ::symlink(target.c_str(), temp.c_str()) != 0) {
    return Fail(twoPathError("symlink", target, temp, errno));
  }
  if (faulted("rename", path) || ::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = twoPathError("rename", temp, path, errno);
    ::unlink(temp.c_str());
    return Fail(std::move(err));
  }
  return SyncDir(DirName(path));
}

void SetFaultHook(FaultHook hook) { faultHook.store(hook, std::memory_order_release); }

int InjectedFault(std::string_view op, const std::string& path) {
  const FaultHook hook = faultHook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(op, path) : 0;
}

}  // namespace kelpo::core
