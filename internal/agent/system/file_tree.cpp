// The file layer's walks of directory trees: down through single path elements
// without following links, and the removal of a tree that never enters another
// mounted file system.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/agent/system/files.h"
#include "internal/core/fd.h"

namespace kelpo::system {
namespace {

// The mount id of an entry (not following a final link), and whether the kernel
// gave one; without it the device number tells file systems apart, which misses
// bind mounts of the same one.
struct mountKey {
  uint64_t id = 0;
  bool has_id = false;
  dev_t dev = 0;
  // Another device is always another mount; the mount id also tells a bind mount of
  // the same file system apart, where the kernel gives one (an emulator may pass the
  // mask on and leave the id zero, so the device is compared too).
  bool operator==(const mountKey& o) const {
    return dev == o.dev && (!has_id || !o.has_id || id == o.id);
  }
};

core::Result<mountKey> mountKeyOf(int dirfd, const char* name, const std::string& shown) {
  struct statx stx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) {
    return core::Fail(core::OsError("statx", shown, errno));
  }
  mountKey k;
  k.has_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  k.id = stx.stx_mnt_id;
  k.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  return k;
}

// How many directories of the walk stay open at once. Deeper ones are closed and
// opened again, checked to be the same directory, when the walk comes back to them.
constexpr size_t kOpenDirs = 32;

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirStream = std::unique_ptr<DIR, dirCloser>;

// One directory on the walk's stack: its name in its parent, its identity, and its
// stream while open.
struct dirFrame {
  std::string name;
  std::string shown;
  dev_t dev = 0;
  ino_t ino = 0;
  dirStream stream{};
};

// Opens name in the directory parent_fd as a directory stream, without following a
// link; with a known identity, only when it is still that directory.
core::Result<dirStream> openDir(int parent_fd, const dirFrame& f, bool check) {
  core::Fd fd(::openat(parent_fd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::Fail(core::OsError("openat", f.shown, errno));
  if (check) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return core::Fail(core::OsError("fstat", f.shown, errno));
    if (st.st_dev != f.dev || st.st_ino != f.ino) {
      return core::Fail(core::Errorf("remove {}: directory replaced during the removal", f.shown));
    }
  }
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return core::Fail(core::OsError("fdopendir", f.shown, errno));
  (void)fd.Release();  // owned by d from here
  return dirStream(d);
}

// Opens the stream of stack[i] again, walking down from the nearest open frame above
// it. Only the last kOpenDirs frames of the walk stay open, the ones the climb back
// needs next; the others are closed again as soon as the next one is open, so that
// the bound holds on the way back as on the way down.
core::Status reopen(std::vector<dirFrame>& stack, size_t i) {
  size_t open = i;
  while (!stack[open].stream) --open;  // the root frame never closes
  for (size_t j = open + 1; j <= i; ++j) {
    auto d = openDir(::dirfd(stack[j - 1].stream.get()), stack[j], true);
    if (!d) return core::Fail(d.error());
    stack[j].stream = std::move(*d);
    if (j - 1 > 0 && j - 1 + kOpenDirs <= i) stack[j - 1].stream.reset();
  }
  return {};
}

// Removes the entries of the directory `root` (open as root_fd), which is on mount
// `top`, depth first, with the stack on the heap. A dry walk removes nothing and
// fails where the removal would meet another file system, a file bind-mounted
// included.
core::Status removeContents(core::Fd root_fd, const mountKey& top, const std::string& shown,
                            bool dry) {
  std::vector<dirFrame> stack;
  {
    dirFrame root{.name = ".", .shown = shown};
    DIR* d = ::fdopendir(root_fd.Get());
    if (d == nullptr) return core::Fail(core::OsError("fdopendir", shown, errno));
    (void)root_fd.Release();
    root.stream.reset(d);
    stack.push_back(std::move(root));
  }
  while (!stack.empty()) {
    if (!stack.back().stream) KELPO_RETURN_IF_ERROR(reopen(stack, stack.size() - 1));
    DIR* d = stack.back().stream.get();
    const int fd = ::dirfd(d);
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return core::Fail(core::OsError("readdirent", stack.back().shown, errno));
      // Done with this directory: remove it from its parent, unless it is the root,
      // which the caller removes.
      dirFrame done = std::move(stack.back());
      stack.pop_back();
      done.stream.reset();
      if (stack.empty()) break;
      if (!stack.back().stream) KELPO_RETURN_IF_ERROR(reopen(stack, stack.size() - 1));
      if (!dry &&
          ::unlinkat(::dirfd(stack.back().stream.get()), done.name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        return core::Fail(core::OsError("unlinkat", done.shown, errno));
      }
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = fmt::format("{}/{}", stack.back().shown, name);
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return core::Fail(core::OsError("fstatat", child, errno));
    }
    if (!S_ISDIR(st.st_mode) && !dry) {
      if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
        return core::Fail(core::OsError("unlinkat", child, errno));
      }
      continue;
    }
    auto key = mountKeyOf(fd, e->d_name, child);
    if (!key) return core::Fail(key.error());
    // Another file system is mounted here: its contents are not ours to remove.
    if (!(*key == top)) return core::Fail(core::OsError("unlinkat", child, EBUSY));
    if (!S_ISDIR(st.st_mode)) continue;
    dirFrame next{.name = std::string(name), .shown = child, .dev = st.st_dev, .ino = st.st_ino};
    auto sub = openDir(fd, next, true);
    if (!sub) return core::Fail(sub.error());
    next.stream = std::move(*sub);
    stack.push_back(std::move(next));
    // Keep the number of open directories bounded; the root stays open to come back to.
    if (stack.size() > kOpenDirs + 1) stack[stack.size() - 1 - kOpenDirs].stream.reset();
  }
  return {};
}

// Walks root/steps... as WalkBeneath describes; the answer is the number of steps
// that exist (all of them with `create`).
core::Result<size_t> walkBeneath(const std::string& root, const std::vector<std::string>& steps,
                                 bool create, mode_t mode) {
  core::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::Fail(core::OsError("open", root, errno));
  std::string shown = root;
  for (size_t i = 0; i < steps.size(); ++i) {
    shown += "/" + steps[i];
    if (create && ::mkdirat(fd.Get(), steps[i].c_str(), mode) != 0 && errno != EEXIST) {
      return core::Fail(core::OsError("mkdir", shown, errno));
    }
    core::Fd next(
        ::openat(fd.Get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT && !create) return i;
      return core::Fail(core::OsError("open", shown, errno));
    }
    fd = std::move(next);
  }
  return steps.size();
}

// RemoveAll, or with `dry` its walk alone.
core::Status removeAll(const std::string& path, bool dry) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::OsError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode) && !dry) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::OsError("unlinkat", path, errno));
    }
    return {};
  }
  auto top = mountKeyOf(AT_FDCWD, path.c_str(), path);
  if (!top) return core::Fail(top.error());
  // A directory's parent as the kernel finds it, named as the path shows it.
  const std::string parent = S_ISDIR(st.st_mode) ? path + "/.." : core::DirName(path);
  auto above = mountKeyOf(AT_FDCWD, parent.c_str(), core::DirName(path));
  if (!above) return core::Fail(above.error());
  // A file system is still mounted at path itself.
  if (!(*top == *above)) return core::Fail(core::OsError("unlinkat", path, EBUSY));
  if (!S_ISDIR(st.st_mode)) return {};

  core::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return core::Fail(core::OsError("open", path, errno));
  KELPO_RETURN_IF_ERROR(removeContents(std::move(dir), *top, path, dry));
  if (!dry && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::OsError("unlinkat", path, errno));
  }
  return {};
}

}  // namespace

core::Result<bool> Files::WalkBeneath(const std::string& root,
                                      const std::vector<std::string>& steps, bool create,
                                      mode_t mode) const {
  auto walked = walkBeneath(root, steps, create, mode);
  if (!walked) return core::Fail(walked.error());
  return *walked == steps.size();
}

core::Status Files::RemoveAll(const std::string& path) const { return removeAll(path, false); }

core::Result<size_t> ExistingBeneath(const std::string& root,
                                     const std::vector<std::string>& steps) {
  return walkBeneath(root, steps, false, 0);
}

core::Status CheckRemoveAll(const std::string& path) { return removeAll(path, true); }

}  // namespace kelpo::system
