#include "internal/agent/storage/pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agent/storage/lsblk.h"
#include "internal/core/fd.h"
#include "internal/core/text.h"

namespace kelpo::storage {
namespace {

// White space as Unicode defines it, beyond ASCII.
bool isUnicodeSpace(int32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool isControl(int32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Runs "command -v NAME" in sh, which answers whether the executable is on the path.
bool haveExecutable(const core::Context& ctx, const system::Commander& cmd, std::string_view name) {
  return cmd.Read(ctx, discard, "sh", {"-c", fmt::format("command -v {}", name)}).has_value();
}

// The packages of the type's executables that are missing, each once, in table order.
std::vector<std::string> missingPackages(const core::Context& ctx, const system::Commander& cmd,
                                         const std::string& type) {
  std::vector<std::string> packages;
  for (const auto& tool : fsTools()) {
    if (tool.Type != type || haveExecutable(ctx, cmd, tool.Executable)) continue;
    if (std::find(packages.begin(), packages.end(), tool.Package) == packages.end()) {
      packages.emplace_back(tool.Package);
    }
  }
  return packages;
}

// The mount id of an entry (not following a final link), and whether the kernel
// gave one; without it the device number tells file systems apart, which misses
// bind mounts of the same one.
struct mountKey {
  uint64_t id = 0;
  bool has_id = false;
  dev_t dev = 0;
  bool operator==(const mountKey& o) const {
    return has_id && o.has_id ? id == o.id : dev == o.dev;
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
// `top`, depth first, with the stack on the heap.
core::Status removeContents(core::Fd root_fd, const mountKey& top, const std::string& shown) {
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
      if (::unlinkat(::dirfd(stack.back().stream.get()), done.name.c_str(), AT_REMOVEDIR) != 0 &&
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
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
        return core::Fail(core::OsError("unlinkat", child, errno));
      }
      continue;
    }
    auto key = mountKeyOf(fd, e->d_name, child);
    if (!key) return core::Fail(key.error());
    // Another file system is mounted here: its contents are not ours to remove.
    if (!(*key == top)) return core::Fail(core::OsError("unlinkat", child, EBUSY));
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

}  // namespace

core::Status checkID(std::string_view task, std::string_view param, std::string_view value) {
  bool ok = !value.empty() && value != "." && value != "..";
  for (size_t i = 0; ok && i < value.size();) {
    const auto [r, n] = core::DecodeRune(value, i);
    ok = r >= 0 && r != '/' && r != '\\' && r != '"' && r != ' ' && !isUnicodeSpace(r) &&
         !isControl(r);
    i += n;
  }
  if (ok) return {};
  return core::Fail(
      core::Finalf("{}: {} {} is not a single path element", task, param, core::Quote(value)));
}

core::Status checkDevice(std::string_view task, std::string_view value) {
  if (value.starts_with('/')) return {};
  return core::Fail(
      core::Finalf("{}: device {} is not an absolute path", task, core::Quote(value)));
}

std::string joinPath(std::string_view base, std::string_view elem) {
  return cleanPath(fmt::format("{}/{}", base, elem));
}

core::Result<std::string> resolveFSType(std::string_view text) {
  if (text.empty()) return std::string("xfs");
  if (text == "xfs" || text == "ext4") return std::string(text);
  return core::Fail(core::Finalf("storage: unsupported filesystem {} (want {} or {})",
                                 core::Quote(text), core::Quote("xfs"), core::Quote("ext4")));
}

const std::vector<fsTool>& fsTools() {
  static const std::vector<fsTool> tools = {
      {"xfs", "mkfs.xfs", "xfsprogs"},
      {"xfs", "xfs_quota", "xfsprogs"},
      {"ext4", "mkfs.ext4", "e2fsprogs"},
      {"ext4", "setquota", "quota"},
  };
  return tools;
}

core::Status ensureFSTools(const core::Context& ctx, const system::Commander& cmd,
                           const std::string& type, const core::LogFunc& log) {
  const std::vector<std::string> packages = missingPackages(ctx, cmd, type);
  if (packages.empty()) return {};
  const std::string joined = core::Join(packages, " ");
  log(fmt::format("installing {} ({} pools need it)", joined, type));
  std::vector<std::string> install = {"install", "-y"};
  install.insert(install.end(), packages.begin(), packages.end());
  if (!cmd.Run(ctx, log, "apt-get", install)) {
    log("install failed, refreshing package lists and retrying");
    if (auto st = cmd.Run(ctx, log, "apt-get", {"update"}); !st) {
      return core::Fail(core::Wrap(st.error(), "apt-get update"));
    }
    if (auto st = cmd.Run(ctx, log, "apt-get", install); !st) {
      return core::Fail(core::Wrap(st.error(), "install {}", joined));
    }
  }
  for (const auto& tool : fsTools()) {
    if (tool.Type != type || haveExecutable(ctx, cmd, tool.Executable)) continue;
    return core::Fail(
        core::Errorf("storage: {} is still missing after installing {} — this node cannot host "
                     "an {} pool",
                     tool.Executable, tool.Package, type));
  }
  return {};
}

core::Status ensureKernelFS(const core::Context& ctx, const system::Commander& cmd,
                            const std::string& type) {
  const std::string script = fmt::format("grep -qw {0} /proc/filesystems || modprobe {0}", type);
  if (cmd.Run(ctx, discard, "sh", {"-c", script})) return {};
  const std::string other = type == "xfs" ? "ext4" : "xfs";
  return core::Fail(core::Errorf(
      "storage: this node's kernel cannot mount {0} (no {0} module); prepare the pool as {1} "
      "instead",
      type, other));
}

core::Status wipeAndFormat(const core::Context& ctx, const system::Commander& cmd,
                           const std::string& device, const std::string& type,
                           const core::LogFunc& log) {
  KELPO_RETURN_IF_ERROR(ensureKernelFS(ctx, cmd, type));
  log(fmt::format("formatting {} as {} (this erases the device)", device, type));
  KELPO_RETURN_IF_ERROR(cmd.Run(ctx, log, "wipefs", {"-a", device}));
  if (type == "xfs") return cmd.Run(ctx, log, "mkfs.xfs", {"-f", device});
  return cmd.Run(ctx, log, "mkfs.ext4", {"-F", "-O", "quota,project", device});
}

core::Result<std::string> deviceUUID(const core::Context& ctx, const system::Commander& cmd,
                                     const std::string& device) {
  system::Captured out = probe(ctx, cmd, "blkid", {"-s", "UUID", "-o", "value", device});
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "blkid"));
  std::string uuid(core::TrimSpace(out.Text));
  if (!out.KnownAfter.empty()) return uuid;
  if (uuid.empty()) {
    return core::Fail(core::Errorf("storage-prepare-pool: no UUID for {} after format", device));
  }
  // It lands in fstab, and the output holds blkid's warnings too.
  if (!isFSUUID(uuid)) {
    return core::Fail(core::Errorf("storage-prepare-pool: blkid gave {} for {}, not a UUID",
                                   core::Quote(uuid), device));
  }
  return uuid;
}

bool isMounted(const core::Context& ctx, const system::Commander& cmd, const std::string& path) {
  system::Captured out = probe(ctx, cmd, "findmnt", {"-rn", "-o", "TARGET", path});
  return out.ok() && !core::TrimSpace(out.Text).empty();
}

core::Result<int64_t> mountCapacity(const core::Context& ctx, const system::Commander& cmd,
                                    const std::string& path) {
  system::Captured out = probe(ctx, cmd, "df", {"-B1", "--output=size", path});
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "df"));
  if (!out.KnownAfter.empty()) return 0;
  const std::vector<std::string> lines = core::SplitLines(out.Text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::vector<std::string> fields = core::Fields(*it);
    if (fields.empty()) continue;
    if (auto n = parseInt64(fields.back()); n) return *n;
  }
  return core::Fail(core::Errorf("storage-prepare-pool: could not parse df output for {}", path));
}

std::string fstabLine(std::string_view uuid, std::string_view mount, std::string_view type) {
  return fmt::format("UUID={} {} {} defaults,prjquota,nofail 0 2", uuid, mount, type);
}

core::Status removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(core::OsError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::OsError("unlinkat", path, errno));
    }
    return {};
  }
  auto top = mountKeyOf(AT_FDCWD, path.c_str(), path);
  if (!top) return core::Fail(top.error());
  const std::string parent = cleanPath(path + "/..");
  auto above = mountKeyOf(AT_FDCWD, parent.c_str(), parent);
  if (!above) return core::Fail(above.error());
  // A file system is still mounted at path itself.
  if (!(*top == *above)) return core::Fail(core::OsError("unlinkat", path, EBUSY));

  core::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return core::Fail(core::OsError("open", path, errno));
  KELPO_RETURN_IF_ERROR(removeContents(std::move(dir), *top, path));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::OsError("unlinkat", path, errno));
  }
  return {};
}

}  // namespace kelpo::storage
