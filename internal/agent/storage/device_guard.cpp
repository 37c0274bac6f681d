/*
 * Decides whether a block device may be taken over, and checks a mounted pool directory. One path
 * resolves a device, walks its disk, partitions and stacked devices through sysfs, and joins each
 * with the mount, loop, swap and fstab tables by its "major:minor" text. A separate function then
 * turns those facts into the first reason to refuse, or an empty string. Another path takes a
 * named lock on the whole disk, so that work on its partitions is serialised too. Nothing is
 * cached: the facts are gathered again for each check.
 */
#include "internal/agent/storage/device_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/system/capture.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

#ifndef SYS_quotactl_fd
// C library headers older than this system call lack its number. With it defined here the code
// still builds, and the running kernel answers ENOSYS if it has no such call.
#define SYS_quotactl_fd 443
#endif

namespace kelpo::storage {
namespace {

// Bounds for the kernel's tables and for a disk's stack of devices; far above any
// real machine, low enough that a broken /sys cannot make the walk endless.
constexpr size_t kMaxTableBytes = 16 << 20;
constexpr size_t kMaxNodes = 512;
// The disk and its partitions are depth 0, so holders are followed down to depth 16 and a device
// at depth 17 is not added.
constexpr int kMaxHolderDepth = 16;

// Decimal "8:1", the same text that mountinfo and the sysfs dev files use. It is the join key of
// all the tables below, so its form must not change.
std::string majMin(dev_t dev) { return fmt::format("{}:{}", major(dev), minor(dev)); }

// With a null buffer realpath allocates the result itself, hence the deleter that calls free.
core::Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (!r) return core::Fail(core::OsError("realpath", path, errno));
  return std::string(r.get());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Used for labels as well as identifiers, so an fstab entry that differs from the device only in
// case still counts as naming it.
bool equalFold(std::string_view a, std::string_view b) {
  return core::ToLower(a) == core::ToLower(b);
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  // An empty string passes the loop untouched, so it has to be turned down here.
  return !s.empty();
}

// mountinfo and /proc/swaps write a space, tab, newline and backslash as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs four characters, and a first digit of at most 3 keeps the value within one
    // byte: \040 is 0*64 + 4*8 + 0 = 32, a space. A backslash that starts no such escape is copied
    // as it stands.
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount points of every device number in this process's mount namespace, in
// mount order.
std::map<std::string, std::vector<std::string>> mountsByDevice() {
  std::map<std::string, std::vector<std::string>> out;
  auto text = core::ReadFile("/proc/self/mountinfo", kMaxTableBytes);
  if (!text) return out;
  for (const auto& line : core::SplitLines(*text)) {
    const auto f = core::Fields(line);
    // Field 2 is the device number and field 4 the mount point. Unescaping comes after the split;
    // done before, a mount point with a space in it would fall into two fields.
    if (f.size() >= 5) out[f[2]].push_back(unescapeOctal(f[4]));
  }
  return out;
}

std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    // Drops "." and ".." along with hidden entries.
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting keeps the node list, and with it the reason that is
  // reported first, the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The device number that a loop device reads from, when that is a block device: the
// kernel's own record first (it holds even when the backing node was removed), the
// backing file's path where the loop cannot be opened.
std::string loopBacking(const std::string& name) {
  core::Fd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct loop_info64 info {};
  if (fd && ::ioctl(fd.Get(), LOOP_GET_STATUS64, &info) == 0) {
    // A successful ioctl settles the question: zero means that the backing is not a block device,
    // typically a regular file, and the path below is not tried.
    return info.lo_rdevice != 0 ? majMin(static_cast<dev_t>(info.lo_rdevice)) : "";
  }
  auto backing = core::ReadFile("/sys/block/" + name + "/loop/backing_file", 4096);
  if (!backing) return "";
  struct stat st {};
  const std::string path(core::TrimSpace(*backing));
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
  return majMin(st.st_rdev);
}

// The loop devices backed by a block device, by that device's number. Only bound
// loops have a backing_file.
std::map<std::string, std::vector<std::string>> loopsByBacking() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& name : subdirs("/sys/block")) {
    // Testing for backing_file first avoids opening loop devices that are not bound.
    if (!name.starts_with("loop") || !exists("/sys/block/" + name + "/loop/backing_file")) {
      continue;
    }
    if (std::string dev = loopBacking(name); !dev.empty()) out[dev].push_back("/dev/" + name);
  }
  return out;
}

// The device numbers of active swap partitions. Swap files are left out, because stat shows them
// as regular files.
std::vector<std::string> activeSwaps() {
  std::vector<std::string> out;
  auto text = core::ReadFile("/proc/swaps", kMaxTableBytes);
  if (!text) return out;
  const auto lines = core::SplitLines(*text);
  // Starts at 1 because the first line of /proc/swaps is the column header.
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = core::Fields(lines[i]);
    struct stat st {};
    if (!f.empty() && ::stat(unescapeOctal(f[0]).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      out.push_back(majMin(st.st_rdev));
    }
  }
  return out;
}

// The file systems the running system needs, by device number; "/" wins when /boot is
// a plain directory on it.
std::map<std::string, std::string> runningFileSystems() {
  std::map<std::string, std::string> out;
  for (const char* path : {"/", "/boot", "/boot/firmware"}) {
    struct stat st {};
    if (::stat(path, &st) == 0) out.emplace(majMin(st.st_dev), path);
  }
  return out;
}

// blkid's low-level probe, which reads the device itself rather than a udev database
// that a minimal system may not have: the same source as discovery's where udev has
// no record.
core::Status probe(const core::Context& ctx, const system::Commander& cmd, deviceNode& node) {
  auto info = blkidProbe(ctx, cmd, "/dev/" + node.Name);
  // Passed on rather than treated as "no labels": gather stops at the first failed probe, so a
  // disk is never judged with its identifiers unread.
  if (!info) return core::Fail(info.error());
  node.FSType = info->FSType;
  node.UUID = info->UUID;
  node.FSLabel = info->Label;
  node.PartUUID = info->PartUUID;
  node.PartLabel = info->PartLabel;
  return {};
}

// Adds the device at sys (a /sys/devices/.../block/NAME directory) and, below it,
// every device stacked on it.
void addNode(const std::string& sys, bool partition, bool target, bool whole_disk, int depth,
             std::vector<deviceNode>& nodes) {
  if (nodes.size() >= kMaxNodes || depth > kMaxHolderDepth) return;
  deviceNode node;
  node.Name = core::BaseName(sys);
  auto dev = core::ReadFile(sys + "/dev", 64);
  // The file ends in a newline, which must go for the text to equal what majMin prints.
  node.MajMin = dev ? std::string(core::TrimSpace(*dev)) : "";
  node.Partition = partition;
  node.Target = target;
  node.WholeDisk = whole_disk;
  const std::vector<std::string> holders = subdirs(sys + "/holders");
  // Direct holders only. With dm-1 on dm-0 on sda2, sda2 lists /dev/dm-0, and dm-0 gets its own
  // node that lists /dev/dm-1.
  for (const auto& h : holders) node.UsedBy.push_back("/dev/" + h);
  // The node is moved away before the recursion, so a device precedes what is stacked on it and
  // the loop below must use the separate holders list.
  nodes.push_back(std::move(node));
  for (const auto& h : holders) {
    if (auto real = realPath("/sys/class/block/" + h)) {
      // Holders inherit target, so a mount on top of a requested partition counts against it. A
      // device held up by two partitions, such as a mirror, is added once under each.
      addNode(*real, false, target, false, depth + 1, nodes);
    }
  }
}

// Has no fields and only const methods, so one instance can serve all callers.
class systemGuard final : public DeviceGuard {
 public:
  // Follows symlinks, such as the /dev/disk/by-id names, to the real node and insists on a block
  // device. Callers should go on with the returned path, not the one they passed in.
  core::Result<std::string> Resolve(const std::string& device) const override {
    auto real = realPath(device);
    if (!real) return core::Fail(core::Wrap(real.error(), "cannot resolve it"));
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return core::Fail(core::OsError("stat", *real, errno));
    if (!S_ISBLK(st.st_mode)) return core::Fail(core::Errorf("{} is not a block device", *real));
    return real;
  }

  // The lock is named after the whole disk's number: requests for /dev/sda (8:0) and /dev/sda1
  // (8:1) both take "disk-8:0". Failures to identify the disk are marked final, while a lock that
  // cannot be had is returned as it came; lockDisk relies on that difference.
  core::Result<LockedDisk> LockDisk(const core::Context& ctx, const system::Files& fs,
                                    const std::string& device) const override {
    auto resolved = Resolve(device);
    if (!resolved) return core::Fail(core::Final(resolved.error()));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) {
      return core::Fail(core::Final(core::OsError("stat", *resolved, errno)));
    }
    std::string disk = majMin(st.st_rdev);
    const std::string sys = "/sys/dev/block/" + disk;
    if (exists(sys + "/partition")) {
      // The /sys/dev/block entry is a symlink, and the kernel follows it before applying "..", so
      // this reads the dev file of the disk that contains the partition.
      auto parent = core::ReadFile(sys + "/../dev", 64);
      if (!parent) return core::Fail(core::Final(parent.error()));
      disk = std::string(core::TrimSpace(*parent));
    }
    auto lock = fs.LockNamed(ctx, "disk-" + disk);
    if (!lock) return core::Fail(lock.error());
    // The lock moves into the result, so from here on the caller owns it.
    return LockedDisk{std::move(*lock), *resolved};
  }

  // Gathering and judging are kept apart: gather does all the system access, judgeDevice only
  // reads the facts. An error in gathering refuses the device as well.
  core::Result<std::string> CheckDevice(const core::Context& ctx, const system::Commander& cmd,
                                        const DeviceRequest& req) const override {
    auto facts = gather(ctx, cmd, req);
    if (!facts) return core::Fail(facts.error());
    if (std::string why = judgeDevice(*facts, req); !why.empty()) {
      return core::Fail(core::Error(why));
    }
    return facts->Resolved;
  }

  core::Status CheckPoolMount(const std::string& pool_path,
                              const std::string& fs_type) const override {
    // All later checks go through this one descriptor, so they speak of the same directory even if
    // the path is changed meanwhile. O_NOFOLLOW rejects a symlink as the last component.
    core::Fd fd(::open(pool_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return core::Fail(core::OsError("open", pool_path, errno));
    struct statx self {
    }, parent{};
    // At the root of a mount, ".." leads to the directory above it in the parent mount, so the two
    // results differ exactly when something is mounted here.
    if (::statx(fd.Get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &self) != 0 ||
        ::statx(fd.Get(), "..", 0, STATX_MNT_ID, &parent) != 0) {
      return core::Fail(core::OsError("statx", pool_path, errno));
    }
    // Older kernels leave the mask bit unset, and then device numbers are compared instead. Mount
    // ids are preferred because a bind mount within one file system has a new id but the same
    // device number.
    const bool by_id = (self.stx_mask & STATX_MNT_ID) && (parent.stx_mask & STATX_MNT_ID);
    const bool mount_point = by_id ? self.stx_mnt_id != parent.stx_mnt_id
                                   : (self.stx_dev_major != parent.stx_dev_major ||
                                      self.stx_dev_minor != parent.stx_dev_minor);
    if (!mount_point) return core::Fail(core::Errorf("{} is not a mount point", pool_path));
    struct statfs fs {};
    if (::fstatfs(fd.Get(), &fs) != 0) return core::Fail(core::OsError("statfs", pool_path, errno));
    const auto magic = static_cast<unsigned long>(fs.f_type);
    // Anything other than "xfs" is checked as ext4, whose magic number ext2 and ext3 share.
    const bool type_ok = fs_type == "xfs" ? magic == XFS_SUPER_MAGIC : magic == EXT4_SUPER_MAGIC;
    if (!type_ok) {
      return core::Fail(core::Errorf("{} is not an {} file system", pool_path, fs_type));
    }
    // A kernel older than quotactl_fd cannot tell here; the quota tools still can.
    struct if_dqinfo info {};
    if (::syscall(SYS_quotactl_fd, fd.Get(), QCMD(Q_GETINFO, PRJQUOTA), 0, &info) == 0 ||
        errno == ENOSYS) {
      return {};
    }
    if (errno == ESRCH) return core::Fail(core::Errorf("{} has project quotas off", pool_path));
    return core::Fail(
        core::Errorf("{}: reading its project quota state: {}", pool_path, core::ErrnoText(errno)));
  }

 private:
  // The order matters: the nodes must all be collected before the tables are joined to them, and
  // probing fills in the identifiers that the fstab match needs.
  core::Result<deviceFacts> gather(const core::Context& ctx, const system::Commander& cmd,
                                   const DeviceRequest& req) const {
    deviceFacts f;
    auto resolved = Resolve(req.Device);
    if (!resolved) return core::Fail(resolved.error());
    f.Resolved = *resolved;
    f.Block = true;
    struct stat st {};
    if (::stat(f.Resolved.c_str(), &st) != 0) {
      return core::Fail(core::OsError("stat", f.Resolved, errno));
    }
    auto sys = realPath("/sys/dev/block/" + majMin(st.st_rdev));
    if (!sys) return core::Fail(sys.error());
    f.Partition = exists(*sys + "/partition");
    // The resolved sysfs path nests a partition's directory inside its disk's, as in
    // .../block/sda/sda1, so the parent directory is the disk.
    const std::string disk_sys = f.Partition ? core::DirName(*sys) : *sys;
    f.Disk = "/dev/" + core::BaseName(disk_sys);
    // For a partition request the disk itself is no target but still WholeDisk, so a use of the
    // entire disk also blocks its partition.
    addNode(disk_sys, false, !f.Partition, true, 0, f.Nodes);
    for (const auto& name : subdirs(disk_sys)) {
      const std::string child = disk_sys + "/" + name;
      // The disk's directory also holds entries such as queue and holders; only partitions have a
      // "partition" file.
      if (!exists(child + "/partition")) continue;
      // For a whole-disk request every partition is a target. For a partition request only that
      // one is, and its siblings are recorded but not held against it.
      addNode(child, true, !f.Partition || child == *sys, false, 0, f.Nodes);
    }

    const auto mounts = mountsByDevice();
    const auto loops = loopsByBacking();
    const auto swaps = activeSwaps();
    const auto running = runningFileSystems();
    for (auto& node : f.Nodes) {
      KELPO_RETURN_IF_ERROR(probe(ctx, cmd, node));
      if (auto it = mounts.find(node.MajMin); it != mounts.end()) {
        for (const auto& at : it->second) {
          // Only the caller's own mount is excused. If the device is mounted at /pool and /mnt and
          // OwnMount is /pool, MountedAt becomes /mnt and the device is still refused.
          if (req.BeforeUnmount && at == req.OwnMount) continue;
          node.MountedAt = at;
          break;
        }
      }
      if (auto it = loops.find(node.MajMin); it != loops.end()) {
        // Loop devices do not show up in the holders directory of the device behind them, so they
        // are added from their own table.
        node.UsedBy.insert(node.UsedBy.end(), it->second.begin(), it->second.end());
      }
      if (auto it = running.find(node.MajMin); it != running.end()) node.Running = it->second;
      node.Swap = std::find(swaps.begin(), swaps.end(), node.MajMin) != swaps.end();
    }
    if (!req.FstabPath.empty()) {
      auto fstab = readFileOrEmpty(req.FstabPath);
      if (!fstab) return core::Fail(fstab.error());
      for (const auto& line : core::SplitLines(*fstab)) {
        if (isBlankOrComment(line)) continue;
        const auto fields = core::Fields(line);
        // The caller's own entry is expected to name the device and must not count against it.
        if (fields.size() < 2 || fields[1] == req.OwnMount) continue;
        struct stat src {};
        // Zero stands for "no block device at that path", which fstabNames never matches. Tagged
        // sources such as UUID= are not paths and get zero too.
        const dev_t rdev = fields[0].starts_with('/') && ::stat(fields[0].c_str(), &src) == 0 &&
                                   S_ISBLK(src.st_mode)
                               ? src.st_rdev
                               : 0;
        for (auto& node : f.Nodes) {
          // The first matching entry is kept for a node, but one entry may mark several nodes, for
          // instance when they share a label.
          if (node.FstabMount.empty() && fstabNames(fields[0], node, rdev)) {
            node.FstabMount = fields[1];
          }
        }
      }
    }
    // The kernel refuses an exclusive open of a device that is mounted, claimed by a
    // mapping, or a disk with such a partition: the last word on "in use".
    if (!req.BeforeUnmount) {
      core::Fd excl(::open(f.Resolved.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
      if (!excl) f.ExclusiveOpenErrno = errno;
    }
    return f;
  }
};

}  // namespace

// The partition's label takes precedence; the file system's is used only where the partition has
// none.
std::string deviceNode::label() const { return PartLabel.empty() ? FSLabel : PartLabel; }

// A path is compared by device number, so any symlink to the device matches. A tag is compared
// with the probed value, and an empty value never matches, or a bare "UUID=" would name every
// device without one.
bool fstabNames(std::string_view source, const deviceNode& node, dev_t source_rdev) {
  const auto tagged = [&](std::string_view tag, const std::string& value) {
    return source.starts_with(tag) && !value.empty() && equalFold(source.substr(tag.size()), value);
  };
  if (source.starts_with('/')) return source_rdev != 0 && majMin(source_rdev) == node.MajMin;
  return tagged("UUID=", node.UUID) || tagged("PARTUUID=", node.PartUUID) ||
         tagged("LABEL=", node.FSLabel) || tagged("PARTLABEL=", node.PartLabel);
}

// Returns the first reason to refuse, or an empty string if there is none. Within a node the
// running system comes before a plain mount, so the disk under "/" is reported as such and not
// merely as mounted.
std::string judgeDevice(const deviceFacts& facts, const DeviceRequest& req) {
  if (!facts.Block) return fmt::format("{} is not a block device", facts.Resolved);
  if (facts.Partition && !req.AllowPartition) {
    return fmt::format("{} is a partition of {}; a whole disk is required", facts.Resolved,
                       facts.Disk);
  }
  for (const auto& node : facts.Nodes) {
    // Skips sibling partitions of a requested partition and whatever is stacked on them.
    if (!node.Target && !node.WholeDisk) continue;
    const std::string what = node.Partition ? "partition " + node.Name : node.Name;
    if (!node.Running.empty()) {
      return fmt::format("{} holds the running system's {} file system", what, node.Running);
    }
    if (!node.MountedAt.empty()) return fmt::format("{} is mounted at {}", what, node.MountedAt);
    if (node.Swap) return fmt::format("{} is in use as swap", what);
    // IgnoreLabels lifts this one reason; mounts, swap, fstab entries and holders still refuse the
    // device.
    if (!req.IgnoreLabels && isProtectedLabel(node.label())) {
      return fmt::format("it carries protected OS partitions ({} is labelled {})", what,
                         core::Quote(node.label()));
    }
    if (!node.FstabMount.empty()) {
      return fmt::format("{} is named by the fstab entry for {}", what, node.FstabMount);
    }
  }
  // After every reason of the devices themselves, so that a mapping that is mounted
  // is reported as mounted rather than as the user of its partition.
  for (const auto& node : facts.Nodes) {
    // With dm-0 on sda2 mounted at /data, the loop above has already answered "dm-0 is mounted at
    // /data"; only an idle dm-0 gets as far as "partition sda2 is used by /dev/dm-0".
    if ((!node.Target && !node.WholeDisk) || node.UsedBy.empty()) continue;
    const std::string what = node.Partition ? "partition " + node.Name : node.Name;
    return fmt::format("{} is used by {}", what, core::Join(node.UsedBy, ", "));
  }
  // Comes last because it names no user of the device; it catches claims that none of the tables
  // showed.
  if (facts.ExclusiveOpenErrno != 0) {
    return fmt::format("{} is in use (exclusive open: {})", facts.Resolved,
                       core::ErrnoText(facts.ExclusiveOpenErrno));
  }
  return "";
}

// Accepts only the 8-4-4-4-12 form in either case, so a short FAT serial such as 1234-ABCD fails
// on length alone.
bool isFSUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u}) {
    if (s[i] != '-') return false;
  }
  return isHex(s.substr(0, 8)) && isHex(s.substr(9, 4)) && isHex(s.substr(14, 4)) &&
         isHex(s.substr(19, 4)) && isHex(s.substr(24));
}

core::Error refusal(std::string_view prefix, const core::Error& why) {
  // The prefix goes in as an argument, not as the format, so braces in it are harmless to the
  // formatting.
  return core::Final(core::Wrap(why, "{}", prefix));
}

core::Result<DeviceGuard::LockedDisk> lockDisk(const core::Context& ctx, const DeviceGuard& guard,
                                               const system::Files& fs, const std::string& device,
                                               std::string_view task, std::string_view prefix) {
  auto locked = guard.LockDisk(ctx, fs, device);
  if (locked) return locked;
  // A final error means that the device itself was refused and stays final under the prefix. Any
  // other comes from taking the lock and is wrapped with the task, without being made final here.
  if (locked.error().Is(core::ErrorKind::kFinal))
    return core::Fail(refusal(prefix, locked.error()));
  return core::Fail(core::Wrap(locked.error(), "{}", task));
}

std::shared_ptr<const DeviceGuard> SystemGuard() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::shared_ptr<const DeviceGuard> guard = std::make_shared<systemGuard>();
  return guard;
}

// Lets a caller supply its own guard, with null meaning the shared system one.
std::shared_ptr<const DeviceGuard> OrSystemGuard(const std::shared_ptr<const DeviceGuard>& guard) {
  return guard ? guard : SystemGuard();
}

}  // namespace kelpo::storage
