/*
 * Migrates a running system to another disk: it partitions and formats the disk, mounts the new
 * root and firmware partitions, copies both trees with rsync, and rewrites the copy's boot files
 * to name the new partitions by PARTUUID. Run validates the request, locks the disk and then the
 * mount base, and fills one migrateTarget with the partition names and mount points that the later
 * steps share. The order is fixed: the guard check comes before any erasing, mounting before
 * copying, and copying before repointing, since rsync would put the old boot files back. Files in
 * the copy are looked up through pathInRoot, so that links inside it cannot lead to the running
 * system. In a plan, where the copy does not exist yet, files are read from the sources instead.
 */
#include "internal/agent/storage/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"

namespace kelpo::storage {

using internal::firmwareCmdlines;
using internal::migrateTarget;
using internal::parseLayout;
using internal::partName;

namespace {

constexpr int64_t kMiB = 1048576;

// The end of a partition in whole MiB, rounded toward zero, for any start and size the
// record holds: their true sum, where parted refuses one outside the disk, never a wrapped
// one. No 128-bit integer: 32-bit ARM has none.
std::string endMiB(int64_t start, int64_t size) {
  // The builtin reports overflow instead of wrapping, so sum is used only when it is exact. A
  // start of 1048576 and a size of 536870912 add up to 537919488, which prints as "513MiB".
  int64_t sum = 0;
  if (!__builtin_add_overflow(start, size, &sum)) return fmt::format("{}MiB", sum / kMiB);
  // Both have one sign; each magnitude fits in 64 unsigned bits, their sum may not.
  const bool negative = start < 0;
  // Negating after the cast to unsigned also works for INT64_MIN, whose magnitude of 2^63 has no
  // signed 64-bit form.
  const auto magnitude = [negative](int64_t v) {
    return negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  };
  constexpr auto mib = static_cast<uint64_t>(kMiB);
  const uint64_t a = magnitude(start), b = magnitude(size);
  // Whole MiB and remainders are added apart so that nothing overflows; the two remainders
  // together carry at most 1. With both inputs at INT64_MAX the whole parts give 2^44 - 2 and the
  // remainders carry 1, which is 17592186044415 MiB.
  const uint64_t whole = a / mib + b / mib + (a % mib + b % mib) / mib;
  return fmt::format("{}{}MiB", negative ? "-" : "", whole);
}

const std::vector<std::string> kFirmwareCandidates = {"/boot/firmware", "/boot"};

// Reads key of obj into *out when present and not null; the value must be a string.
core::Status decodeString(const nlohmann::json& obj, const char* key, const std::string& where,
                          std::string* out) {
  auto it = obj.find(key);
  // A missing key and an explicit null both leave *out at the default its owner gave it, and
  // neither is an error.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return core::Fail(
        core::Errorf("{}{}: want a string, got {}", where, key, std::string(it->type_name())));
  }
  *out = it->get<std::string>();
  return {};
}

// As decodeString, for a whole number that fits in 64 bits.
core::Status decodeInt(const nlohmann::json& obj, const char* key, const std::string& where,
                       int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The library stores a parsed non-negative number as unsigned, so the range is checked here
  // before the signed read. 9223372036854775808, one above INT64_MAX, is refused rather than
  // wrapped to a negative value.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return core::Fail(
          core::Errorf("{}{}: {} overflows a 64-bit integer", where, key, it->dump()));
    }
  } else if (!it->is_number_integer()) {
    // A number written with a fraction or exponent, such as 1.0, is a float to the library and is
    // refused as well.
    return core::Fail(
        core::Errorf("{}{}: want an integer, got {}", where, key, std::string(it->type_name())));
  }
  *out = it->get<int64_t>();
  return {};
}

// Reads one array element. The index i only serves the messages: a text in the second element's
// size gives "partitions[1].size_bytes: want an integer, got string".
core::Result<migratePart> decodePart(const nlohmann::json& j, size_t i) {
  migratePart p;
  // A null element becomes a part with default values and still counts toward the number of
  // partitions.
  if (j.is_null()) return p;
  const std::string where = fmt::format("partitions[{}].", i);
  if (!j.is_object()) {
    return core::Fail(
        core::Errorf("partitions[{}]: want an object, got {}", i, std::string(j.type_name())));
  }
  KELPO_RETURN_IF_ERROR(decodeInt(j, "number", where, &p.Number));
  KELPO_RETURN_IF_ERROR(decodeString(j, "role", where, &p.Role));
  KELPO_RETURN_IF_ERROR(decodeString(j, "label", where, &p.Label));
  KELPO_RETURN_IF_ERROR(decodeString(j, "fstype", where, &p.FSType));
  KELPO_RETURN_IF_ERROR(decodeInt(j, "start_bytes", where, &p.StartBytes));
  KELPO_RETURN_IF_ERROR(decodeInt(j, "size_bytes", where, &p.SizeBytes));
  return p;
}

// Appends the cmdline.txt files under path (an entry of kind st) to out.
core::Status walkCmdlines(const std::string& path, const struct stat& st,
                          std::vector<std::string>& out) {
  // The stat data comes from lstat, so a link to a directory is not entered and the recursion
  // cannot run in circles. A link that is itself named cmdline.txt is collected like a file.
  if (!S_ISDIR(st.st_mode)) {
    if (core::BaseName(path) == "cmdline.txt") out.push_back(path);
    return {};
  }
  // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the lstat.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::Fail(core::OsError("open", path, errno));
  DIR* dir = ::fdopendir(fd.Get());
  // When fdopendir fails it does not take over the descriptor, so fd still owns it here.
  if (dir == nullptr) return core::Fail(core::OsError("open", path, errno));
  (void)fd.Release();  // owned by dir now
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call, in the loop too, because storing a name may change it.
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may overwrite errno.
  const int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return core::Fail(core::OsError("readdirent", path, read_err));
  // Directory order is arbitrary; sorting makes the files be found and rewritten in the same order
  // on each run.
  std::sort(names.begin(), names.end());
  // Joins without doubling a slash. repoint relies on this form when it cuts withSlash(boot_read)
  // off the front of the paths found here.
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const auto& name : names) {
    const std::string child = prefix + name;
    struct stat child_st {};
    // An entry that disappears between the listing and this call fails the whole walk; a partial
    // list is not returned.
    if (::lstat(child.c_str(), &child_st) != 0) {
      return core::Fail(core::OsError("lstat", child, errno));
    }
    KELPO_RETURN_IF_ERROR(walkCmdlines(child, child_st, out));
  }
  return {};
}

// "/dev/sda3" becomes "sda3"; a path elsewhere comes back unchanged.
std::string withoutDevPrefix(std::string_view path) {
  if (path.starts_with("/dev/")) path.remove_prefix(5);
  return std::string(path);
}

// rsync copies a directory's contents, not the directory, when the path ends in "/".
std::string withSlash(const std::string& dir) { return dir.ends_with('/') ? dir : dir + "/"; }

// Time allowed to release the target's mounts after a failed copy.
constexpr core::Duration kCleanupTimeout = std::chrono::minutes(1);

// A cloud-init setting that repoint writes into the copy, so that the first boot does not resize
// the partitions made from the layout.
constexpr std::string_view kGrowpartOverride = "growpart: {mode: off}\n";

// Enough for stacked mounts left by failed runs; a directory that stays mounted after
// that many is a fault to report, not to loop on.
constexpr int kMaxStackedMounts = 8;

// The mount bases in use by a migration of this process. Held for a whole run:
// two runs sharing the directories would copy into each other's mounts.
// Whether two device paths name one device (their links followed); the texts when
// either cannot be looked at.
bool sameDevice(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // st_rdev is the device a node stands for, while st_dev would be the file system holding the
  // node. A by-uuid link and /dev/sda2 thus compare equal when they lead to the same partition.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) &&
      S_ISBLK(sb.st_mode)) {
    return sa.st_rdev == sb.st_rdev;
  }
  // Reached for sources that are not block devices, such as "tmpfs", and for the empty text
  // mountSource gives on failure, which equals no partition name.
  return a == b;
}

// The source of the topmost mount at dir, as findmnt names it; "" when it cannot say.
std::string mountSource(const core::Context& ctx, const system::Commander& cmd,
                        const std::string& dir) {
  system::Captured out = probe(ctx, cmd, "findmnt", {"-rn", "-o", "SOURCE", dir});
  if (!out.ok()) return "";
  // Stacked mounts on one directory are listed one per line, and the last line is taken as the top
  // one.
  const auto lines = core::SplitLines(out.Text);
  return lines.empty() ? "" : std::string(core::TrimSpace(lines.back()));
}

// Creates rel (a relative directory path) inside root, each part resolved in root.
// With a copy_root, what is missing in root is made at the same place under
// copy_root instead: in a plan, root is the source the copy would equal.
core::Result<std::string> mkdirInRoot(const system::Files& fs, const std::string& root,
                                      const std::string& rel, const std::string& copy_root = "") {
  // prefix is the path as asked for, relative to root; real is where it lies once links are
  // followed. If etc links to /conf inside the copy, prefix is "etc" while real ends in "conf".
  std::string prefix;
  std::string real = root;
  for (const auto& part : core::Split(rel, '/')) {
    if (part.empty()) continue;
    const std::string next = prefix.empty() ? part : prefix + "/" + part;
    // Each longer prefix is resolved again from root, so a link met on the way is followed inside
    // root.
    auto found = internal::pathInRoot(root, next);
    if (!copy_root.empty()) {
      // Once one part is missing, the deeper ones are missing too, so the calls come parent first.
      // real does not move in this branch and the return value stays root, which is why repoint
      // builds the planned path itself.
      if (!found && found.error().IsErrno(ENOENT)) {
        KELPO_RETURN_IF_ERROR(fs.Mkdir(joinPath(copy_root, next), 0755));
      } else if (!found) {
        return core::Fail(found.error());
      }
      prefix = next;
      continue;
    }
    if (!found && found.error().IsErrno(ENOENT)) {
      // The new directory is made under the resolved parent, not under the asked path, whose links
      // the kernel would follow out of root.
      if (auto made = fs.Mkdir(real + "/" + part, 0755); !made) {
        return core::Fail(core::OsError("mkdir", root + "/" + next, made.error().Code()));
      }
      // Resolved once more after the mkdir, so that real again holds the path the kernel reports.
      found = internal::pathInRoot(root, next);
    }
    if (!found) return core::Fail(found.error());
    real = *found;
    prefix = next;
  }
  return real;
}

}  // namespace

void MigrateOSResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("device", Device);
  w.Field("root_partuuid", RootPartUUID);
  w.Field("firmware_partuuid", FirmwarePartUUID);
  w.Field("pool_partition", PoolPartition);
  w.EndObject();
}

core::Result<migrateLayout> internal::parseLayout(std::string_view text) {
  migrateLayout layout;
  try {
    // Initialised with "=" because braces can make the library wrap the value in a one-element
    // array.
    const nlohmann::json doc = nlohmann::json::parse(text);
    // A null document, or one without partitions, gives a layout with no parts rather than an
    // error. Run turns it down later by its count.
    if (doc.is_null()) return layout;
    if (!doc.is_object()) {
      return core::Fail(
          core::Errorf("layout: want an object, got {}", std::string(doc.type_name())));
    }
    KELPO_RETURN_IF_ERROR(decodeString(doc, "device", "", &layout.Device));
    auto parts = doc.find("partitions");
    if (parts == doc.end() || parts->is_null()) return layout;
    if (!parts->is_array()) {
      return core::Fail(
          core::Errorf("partitions: want an array, got {}", std::string(parts->type_name())));
    }
    for (size_t i = 0; i < parts->size(); ++i) {
      auto part = decodePart((*parts)[i], i);
      if (!part) return core::Fail(part.error());
      layout.Partitions.push_back(std::move(*part));
    }
  } catch (const nlohmann::json::exception& e) {
    // Malformed JSON is reported by exception; it is turned into a failed result here so that
    // callers only have one kind of error to handle.
    return core::Fail(core::Error(e.what()));
  }
  return layout;
}

// Builds the kernel's name for partition n: a "p" separates the number when the disk's name ends
// in a digit. "/dev/sda" and 1 give "/dev/sda1"; "/dev/nvme0n1" and 2 give "/dev/nvme0n1p2".
std::string internal::partName(std::string_view device, int n) {
  while (device.ends_with('/')) device.remove_suffix(1);
  const bool digit = !device.empty() && device.back() >= '0' && device.back() <= '9';
  return fmt::format("{}{}{}", device, digit ? "p" : "", n);
}

// A missing dir is an error, while a dir without such files gives an empty list; callers must tell
// the two apart.
core::Result<std::vector<std::string>> internal::firmwareCmdlines(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::Fail(core::OsError("lstat", dir, errno));
  std::vector<std::string> out;
  KELPO_RETURN_IF_ERROR(walkCmdlines(dir, st, out));
  return out;
}

// A configured directory wins and is returned without being looked at; otherwise the first
// candidate that holds a cmdline.txt is taken.
core::Result<std::string> internal::firmwareSrcFrom(const std::string& field,
                                                    const std::vector<std::string>& candidates) {
  if (!field.empty()) return field;
  for (const auto& dir : candidates) {
    auto found = firmwareCmdlines(dir);
    // A candidate that cannot be read is passed over like an empty one, since not every system has
    // each of these directories.
    if (found && !found->empty()) return dir;
  }
  return core::Fail(core::Errorf(
      "storage-migrate-os: no firmware partition with cmdline.txt found (looked in {}); is the "
      "firmware partition mounted?",
      core::Join(candidates, ", ")));
}

// Turns the layout into parted calls, to be run in the order returned. mkpart takes no number:
// parted numbers the partitions of a fresh table as they are made, so the array order must agree
// with each part's Number, which the set call uses.
std::vector<std::vector<std::string>> internal::partedMkpartArgs(const std::string& device,
                                                                 const migrateLayout& layout) {
  std::vector<std::vector<std::string>> out;
  const size_t n = layout.Partitions.size();
  for (size_t i = 0; i < n; ++i) {
    const migratePart& p = layout.Partitions[i];
    // The last partition takes the rest of the disk whatever size the layout gives it. The others
    // end at a whole MiB: a start of 4194304 and a size of 536870912 give "4MiB" and "516MiB".
    const std::string end = i + 1 == n ? std::string("100%") : endMiB(p.StartBytes, p.SizeBytes);
    // The file system name here only sets the partition's type in the table; the mkfs calls in
    // partitionAndFormat create the file systems.
    out.push_back({"-s", device, "mkpart", "primary", p.FSType == "vfat" ? "fat32" : "ext4",
                   fmt::format("{}MiB", p.StartBytes / kMiB), end});
    // Must follow this partition's own mkpart, as parted can only flag a partition that exists.
    if (p.Role == "firmware") {
      out.push_back({"-s", device, "set", std::to_string(p.Number), "boot", "on"});
    }
  }
  return out;
}

// Puts the new root into a kernel command line. Splitting and joining leave single spaces and one
// line: "quiet root=/dev/mmcblk0p2 rootwait" with the id abcd-02 becomes "quiet
// root=PARTUUID=abcd-02 rootwait".
std::string internal::rewriteCmdline(std::string_view text, std::string_view root_partuuid) {
  const std::string root = fmt::format("root=PARTUUID={}", root_partuuid);
  std::vector<std::string> words = core::Fields(text);
  bool found = false;
  for (auto& word : words) {
    // The "=" keeps rootwait and rootfstype= from matching. Where several root= words exist, each
    // is replaced, so no old one can take effect.
    if (word.starts_with("root=")) {
      word = root;
      found = true;
    }
  }
  // Without a root= word one is added at the end, so even an empty file comes out naming the new
  // root.
  if (!found) words.push_back(root);
  return core::Join(words, " ") + (text.ends_with('\n') ? "\n" : "");
}

// Swaps the device field of the entries for "/" and "/boot/firmware" and passes other lines
// through untouched. "/dev/sda2 / ext4 defaults 0 1" becomes "PARTUUID=<id> / ext4 defaults 0 1";
// in a changed line, runs of spaces or tabs shrink to one space.
std::string internal::rewriteFstab(std::string_view text, std::string_view root_partuuid,
                                   std::string_view firmware_partuuid) {
  std::vector<std::string> lines;
  for (std::string_view line : splitKeepingEnd(text)) {
    std::vector<std::string> fields = core::Fields(line);
    // The size is tested before fields[1] is read, so a line with a single word is kept as it is
    // instead of being read past its end.
    if (isBlankOrComment(line) || fields.size() < 2 ||
        (fields[1] != "/" && fields[1] != "/boot/firmware")) {
      lines.emplace_back(line);
      continue;
    }
    fields[0] = fmt::format("PARTUUID={}", fields[1] == "/" ? root_partuuid : firmware_partuuid);
    lines.push_back(core::Join(fields, " "));
  }
  return core::Join(lines, "\n");
}

namespace {

// Run reads both values through this table and then checks them itself: a blank device, unreadable
// JSON or a partition count other than three ends the task before the disk is locked.
const task::ParamTable kMigrateParams{
    "storage-migrate-os",
    "Copies the running system onto an attached disk and points the boot files at it.",
    task::Effect::kChanges,
    {
        {"target_device", "path", "", true, "the whole disk to partition and copy onto"},
        {"layout", "JSON", "", true,
         "the three partitions to make: a JSON object whose partitions array holds number, "
         "role, fstype, start_bytes and size_bytes of each; role \"firmware\" marks the "
         "boot partition"},
    }};

}  // namespace

std::string MigrateOSTask::Type() const { return "storage-migrate-os"; }

std::shared_ptr<const system::Commander> MigrateOSTask::cmd() const { return system::OrExec(Cmd); }

// An empty field selects the real system's path, here and in rootSrc and fstabPath; a set one
// redirects the task.
std::string MigrateOSTask::mountBase() const {
  return MountBase.empty() ? "/run/kelpo-migrate" : MountBase;
}

std::string MigrateOSTask::rootSrc() const { return RootSrc.empty() ? "/" : RootSrc; }

std::string MigrateOSTask::fstabPath() const {
  return FstabPath.empty() ? "/etc/fstab" : FstabPath;
}

std::shared_ptr<const DeviceGuard> MigrateOSTask::guard() const { return OrSystemGuard(Guard); }

// Run calls this before taking locks, so a firmware partition that is not mounted ends the task
// with the disk untouched.
core::Result<std::string> MigrateOSTask::firmwareSrc() const {
  return internal::firmwareSrcFrom(FirmwareSrc, kFirmwareCandidates);
}

// Ends in one of three ways: the disk is already laid out and is kept, it is refused, or it is
// erased and formatted. before_change runs once on the kept and the erased path, before the first
// write, and its failure stops everything.
core::Status internal::partitionAndFormat(
    const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
    const migrateLayout& layout, const migrateTarget& target,
    const std::function<core::Status(bool skip)>& before_change) {
  const std::string& device = target.Device;
  auto parts = diskPartitions(ctx, cmd, device, target.Probe);
  if (!parts) return core::Fail(parts.error());
  // Before the clobber check: the two labels make these partitions protected.
  const auto labelled = [&](std::string_view label) {
    return std::any_of(parts->begin(), parts->end(),
                       [&](const Partition& p) { return p.Label == label; });
  };
  // The labels come from the two mkfs calls below, root's last, so a run that stopped between them
  // does not count as laid out. This lets a repeated migration go straight to mounting and
  // copying.
  if (parts->size() == layout.Partitions.size() && labelled("kelpo-boot") &&
      labelled("kelpo-root")) {
    KELPO_RETURN_IF_ERROR(before_change(true));
    log(fmt::format("{} already matches the planned layout; skipping partition/format", device));
    return {};
  }
  if (auto [unsafe, reason] = unsafeToClobber(*parts); unsafe) {
    return core::Fail(core::Finalf("storage-migrate-os: refusing to clobber {}: {}",
                                   target.Named.empty() ? device : target.Named, reason));
  }
  KELPO_RETURN_IF_ERROR(before_change(false));

  log(fmt::format("partitioning {} (this erases the SSD)", device));
  // mklabel replaces the whole table, so it has to come before the mkpart calls and after both
  // checks.
  if (auto st = cmd.Run(ctx, log, "parted", {"-s", device, "mklabel", "msdos"}); !st) {
    return core::Fail(core::Wrap(st.error(), "parted mklabel"));
  }
  for (const auto& args : partedMkpartArgs(device, layout)) {
    if (auto st = cmd.Run(ctx, log, "parted", args); !st) {
      return core::Fail(core::Wrap(st.error(), "parted mkpart"));
    }
  }
  // FAT labels hold at most 11 characters; "kelpo-boot" uses 10. The third partition gets no file
  // system here.
  if (auto st = cmd.Run(ctx, log, "mkfs.vfat", {"-F", "32", "-n", "kelpo-boot", target.Firmware});
      !st) {
    return core::Fail(core::Wrap(st.error(), "mkfs.vfat"));
  }
  // -F keeps mkfs.ext4 from asking for confirmation, which nobody could answer in an unattended
  // run.
  if (auto st = cmd.Run(ctx, log, "mkfs.ext4", {"-F", "-L", "kelpo-root", target.Root}); !st) {
    return core::Fail(core::Wrap(st.error(), "mkfs.ext4"));
  }
  return {};
}

// Leaves each partition mounted at its own directory, root first. A directory that already shows
// the right partition is kept, so calling this again does no harm.
core::Status internal::mountTarget(const core::Context& ctx, const system::Commander& cmd,
                                   const core::LogFunc& log, const migrateTarget& target) {
  const std::pair<const std::string&, const std::string&> pairs[] = {
      {target.Root, target.RootMount}, {target.Firmware, target.BootMount}};
  for (const auto& [partition, dir] : pairs) {
    if (auto st = cmd.Fs().MkdirAll(dir, 0755); !st) {
      return core::Fail(core::Wrap(st.error(), "mkdir {}", dir));
    }
    // Only the planned partition may receive the copy: a stale mount of another
    // device there would be overwritten (rsync --delete) and re-pointed.
    bool mounted = isMounted(ctx, cmd, dir);
    for (int i = 0; mounted; ++i) {
      // Leaving the loop here keeps mounted true, and the mount call below is skipped. An unknown
      // source counts as a different device, so that mount is removed rather than written to.
      if (sameDevice(mountSource(ctx, cmd, dir), partition)) break;
      // i counts the umounts done so far: after the eighth, a directory that still holds another
      // device is reported.
      if (i == kMaxStackedMounts) {
        return core::Fail(core::Errorf("storage-migrate-os: {} stays mounted", dir));
      }
      log(fmt::format("unmounting {}, which does not hold {}", dir, partition));
      if (auto st = cmd.Run(ctx, log, "umount", {dir}); !st) {
        return core::Fail(core::Wrap(st.error(), "umount {}", dir));
      }
      // Asked again because an older mount may lie beneath the one just removed.
      mounted = isMounted(ctx, cmd, dir);
    }
    if (mounted) continue;
    log(fmt::format("mounting {} at {}", partition, dir));
    if (auto st = cmd.Run(ctx, log, "mount", {partition, dir}); !st) {
      return core::Fail(core::Wrap(st.error(), "mount {}", partition));
    }
  }
  return {};
}

// Clears both directories of whatever earlier runs left there, however it was stacked, up to eight
// layers each. unmountTarget below differs: it takes off one layer and logs the command.
core::Status internal::releaseTarget(const core::Context& ctx, const system::Commander& cmd,
                                     const migrateTarget& target) {
  for (const std::string& dir : {target.BootMount, target.RootMount}) {
    for (int i = 0; isMounted(ctx, cmd, dir); ++i) {
      if (i == kMaxStackedMounts) {
        return core::Fail(core::Errorf("storage-migrate-os: {} stays mounted", dir));
      }
      if (auto st = cmd.Run(ctx, discard, "umount", {dir}); !st) {
        return core::Fail(core::Wrap(st.error(), "umount {}", dir));
      }
    }
  }
  return {};
}

// Does in user space what pathInRoot asks of openat2: it resolves rel one part at a time as if
// root_fd were "/", and returns an O_PATH descriptor or an errno value. With etc linking to
// "/conf", "etc/fstab" turns into the pending parts "", "conf", "fstab", taken from root again,
// and ends at conf/fstab inside the root.
std::expected<core::Fd, int> internal::openInRootByWalk(int root_fd, const std::string& rel) {
  struct stat root_st {};
  if (::fstat(root_fd, &root_st) != 0) return std::unexpected(errno);
  // The directories walked so far, root first: ".." pops one and never leaves root,
  // without asking the file system where ".." leads.
  std::vector<core::Fd> dirs;
  // A duplicate, so that the list can close its own descriptors while the caller keeps root_fd.
  dirs.emplace_back(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dirs.back()) return std::unexpected(errno);
  std::deque<std::string> pending;
  for (auto& part : core::Split(rel, '/')) pending.emplace_back(part);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." stays where it is, as "/.." does.
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }
    // One part per call, and O_PATH with O_NOFOLLOW opens a link itself, so the kernel does not
    // follow one on its own.
    core::Fd next(::openat(dirs.back().Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(next.Get(), &st) != 0) return std::unexpected(errno);
    // Another device number means a mount was crossed; the error is the one RESOLVE_NO_XDEV gives.
    if (st.st_dev != root_st.st_dev) return std::unexpected(EXDEV);
    if (S_ISLNK(st.st_mode)) {
      // Bounds the walk when links point at each other: kMaxLinks of them are followed and the
      // next one fails.
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      char target[PATH_MAX];
      // An empty path reads the link already opened, so it cannot be exchanged in between. The
      // result has no terminating zero, hence the length.
      const ssize_t n = ::readlinkat(next.Get(), "", target, sizeof target);
      if (n < 0) return std::unexpected(errno);
      // A completely filled buffer may hold a cut-off target, so it is refused.
      if (n == static_cast<ssize_t>(sizeof target)) return std::unexpected(ENAMETOOLONG);
      const std::string_view text(target, static_cast<size_t>(n));
      const auto parts = core::Split(text, '/');
      // The link's parts go ahead of what is left of the path. The link was not pushed onto dirs,
      // so a relative target starts from the directory that holds it.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      // An absolute target starts over from root, so only the first descriptor is kept.
      if (text.starts_with('/')) dirs.resize(1);
      continue;
    }
    // A file may only be the last part. Without this, "etc/fstab/.." would pop the file and
    // succeed, where the kernel fails.
    if (!pending.empty() && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    dirs.push_back(std::move(next));
  }
  // The list still holds the root at least, so a rel of "." returns the root itself.
  return std::move(dirs.back());
}

// Returns the real path of an existing rel inside root, with its links followed as if root were
// "/". The target has to exist; mkdirInRoot uses the ENOENT failure to learn what it must create.
core::Result<std::string> internal::pathInRoot(const std::string& root, const std::string& rel) {
  const std::string shown = joinPath(root, rel);
  core::Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return core::Fail(core::OsError("open", root, errno));
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // Absolute links and ".." stay below root, links of the /proc kind are refused, and so is any
  // step onto another mount.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  core::Fd fd(
      static_cast<int>(::syscall(SYS_openat2, root_fd.Get(), rel.c_str(), &how, sizeof how)));
  // Only a missing system call leads to the walk. Other errors, ENOENT among them, are the answer
  // to the lookup and are passed on.
  if (!fd && errno == ENOSYS) {
    // Kernels before 5.6 (Ubuntu 20.04's among them) and qemu-user lack openat2.
    auto walked = openInRootByWalk(root_fd.Get(), rel);
    if (!walked) return core::Fail(core::OsError("open", shown, walked.error()));
    fd = std::move(*walked);
  }
  if (!fd) return core::Fail(core::OsError("open", shown, errno));
  char buf[PATH_MAX + 1];
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.Get());
  // The kernel's link for an open descriptor gives its absolute path without symbolic links, so
  // writing there reaches the file behind a link. readlink adds no terminating zero, hence the
  // explicit length.
  const ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n < 0) return core::Fail(core::OsError("readlink", proc, errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Takes off one mount per directory and skips those not mounted, which makes it usable after a
// copy that stopped early. The first umount that fails ends it.
core::Status internal::unmountTarget(const core::Context& ctx, const system::Commander& cmd,
                                     const core::LogFunc& log, const migrateTarget& target) {
  for (const std::string& dir : {target.BootMount, target.RootMount}) {
    if (!isMounted(ctx, cmd, dir)) continue;
    if (auto st = cmd.Run(ctx, log, "umount", {dir}); !st) {
      return core::Fail(core::Wrap(st.error(), "umount {}", dir));
    }
  }
  return {};
}

// Mirrors both trees onto the mounted partitions. --delete removes what the source no longer has,
// so a second run brings an older copy up to date.
core::Status internal::copyOS(const core::Context& ctx, const system::Commander& cmd,
                              const core::LogFunc& log, const migrateTarget& target,
                              const std::string& root_src, const std::string& firmware_src) {
  log("copying root filesystem to " + target.RootMount);
  std::vector<std::string> root_args = {"-axHAX",
                                        "--delete",
                                        "--exclude=/boot/firmware/*",
                                        "--exclude=/proc/*",
                                        "--exclude=/sys/*",
                                        "--exclude=/dev/*",
                                        "--exclude=/run/*",
                                        "--exclude=/tmp/*",
                                        "--exclude=/mnt/*",
                                        "--exclude=/media/*",
                                        withSlash(root_src),
                                        withSlash(target.RootMount)};
  if (auto st = cmd.Run(ctx, log, "rsync", root_args); !st) {
    return core::Fail(core::Wrap(st.error(), "rsync root"));
  }
  log("copying firmware partition to " + target.BootMount);
  // FAT stores no owners, Unix modes or links, so only recursion and times are asked for instead
  // of -a. The excluded names are files macOS leaves on removable volumes.
  std::vector<std::string> firmware_args = {"-rt",
                                            "--delete",
                                            "--exclude=.Spotlight-V100",
                                            "--exclude=.fseventsd",
                                            "--exclude=.Trashes",
                                            "--exclude=._*",
                                            withSlash(firmware_src),
                                            withSlash(target.BootMount)};
  if (auto st = cmd.Run(ctx, log, "rsync", firmware_args); !st) {
    return core::Fail(core::Wrap(st.error(), "rsync firmware"));
  }
  return {};
}

// Asks blkid for the bare value. It must run after partitioning, because a new msdos table brings
// a new disk signature, from which the PARTUUIDs are formed.
core::Result<std::string> internal::partUUID(const core::Context& ctx, const system::Commander& cmd,
                                             const std::string& partition) {
  system::Captured out =
      system::probe(ctx, cmd, "blkid", {"-s", "PARTUUID", "-o", "value", partition});
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "blkid {}", partition));
  std::string uuid(core::TrimSpace(out.Text));
  // A successful but empty answer has to stop here, or "root=PARTUUID=" with nothing after it
  // would go into the boot files.
  if (uuid.empty()) {
    return core::Fail(core::Errorf("storage-migrate-os: no PARTUUID for {}", partition));
  }
  return uuid;
}

// Makes the copy boot from its own partitions: each cmdline.txt first, then etc/fstab, then the
// growpart override. The first failure ends it, with the files already written left changed.
core::Status internal::repoint(const core::Context& ctx, const system::Commander& cmd,
                               const core::LogFunc& log, const migrateTarget& target,
                               const std::string& root_partuuid,
                               const std::string& firmware_partuuid, const std::string& fstab_path,
                               const std::string& root_src, const std::string& firmware_src) {
  // A non-empty answer for the boot mount marks a plan. Nothing has been copied then, so the
  // sources are read while the writes still name places in the copy.
  const bool planned = !cmd.KnownAfter({withSlash(target.BootMount)}).empty();
  const std::string boot_read = planned ? cleanPath(firmware_src) : target.BootMount;
  const std::string root_read = planned ? cleanPath(root_src) : target.RootMount;
  // Where a file read at `real` inside `read_root` is written: itself, or in a plan
  // the same place in the copy.
  const auto writeAt = [planned](const std::string& real, const std::string& read_root,
                                 const std::string& copy_root) {
    if (!planned) return real;
    // Swaps one root for the other: "/boot/firmware/cmdline.txt" loses the 15 characters of
    // "/boot/firmware/" and is joined to the copy's boot directory. std::min keeps substr from
    // throwing when real is shorter than the prefix.
    return joinPath(copy_root, real.substr(std::min(real.size(), withSlash(read_root).size())));
  };
  auto cmdlines = firmwareCmdlines(boot_read);
  if (!cmdlines) return core::Fail(core::Wrap(cmdlines.error(), "scan cmdline.txt"));
  // Treated as a failure because a copy with no command line rewritten would not name its new
  // root.
  if (cmdlines->empty()) {
    return core::Fail(core::Errorf("repoint: no cmdline.txt found under {}", boot_read));
  }
  // Each file is resolved inside its copy: an absolute link there points into the
  // copy, not at the running system.
  const std::string boot_prefix = withSlash(boot_read);
  for (const auto& path : *cmdlines) {
    // The prefix is cut off because pathInRoot wants a path relative to the root it is given.
    auto real = pathInRoot(boot_read, path.substr(boot_prefix.size()));
    if (!real) return core::Fail(core::Wrap(real.error(), "read {}", path));
    auto text = core::ReadFile(*real);
    if (!text) return core::Fail(core::Wrap(text.error(), "read {}", path));
    if (auto st = cmd.Fs().WriteFileAtomic(writeAt(*real, boot_read, target.BootMount),
                                           rewriteCmdline(*text, root_partuuid), 0644,
                                           {.KeepMode = true});
        !st) {
      return core::Fail(core::Wrap(st.error(), "write {}", path));
    }
  }

  {
    // The copy's fstab is the running one when the copy is the running system; the
    // guard refuses that, and the lock keeps the rule that one writer edits it.
    auto lock = cmd.Fs().LockPath(ctx, fstab_path);
    // The lock is on the running system's fstab path, not on the copy's file, and is held from the
    // read to the write. The braces end it before the cloud-init step.
    if (!lock) return core::Fail(core::Wrap(lock.error(), "write fstab"));
    auto fstab = pathInRoot(root_read, "etc/fstab");
    if (!fstab) return core::Fail(core::Wrap(fstab.error(), "read fstab"));
    auto text = core::ReadFile(*fstab);
    if (!text) return core::Fail(core::Wrap(text.error(), "read fstab"));
    if (auto st = cmd.Fs().WriteFileAtomic(writeAt(*fstab, root_read, target.RootMount),
                                           rewriteFstab(*text, root_partuuid, firmware_partuuid),
                                           0644, {.KeepMode = true});
        !st) {
      return core::Fail(core::Wrap(st.error(), "write fstab"));
    }
  }

  // The directory may be missing on a system without cloud-init, so it is created part by part. In
  // a plan the value of mkdirInRoot is dropped and the path is joined here.
  auto cloud_dir = [&]() -> core::Result<std::string> {
    if (!planned) return mkdirInRoot(cmd.Fs(), target.RootMount, "etc/cloud/cloud.cfg.d");
    KELPO_RETURN_IF_ERROR(
        mkdirInRoot(cmd.Fs(), root_read, "etc/cloud/cloud.cfg.d", target.RootMount));
    return joinPath(target.RootMount, "etc/cloud/cloud.cfg.d");
  }();
  if (!cloud_dir) return core::Fail(core::Wrap(cloud_dir.error(), "mkdir cloud.cfg.d"));
  // cloud-init merges this directory's files in name order, later ones winning, so the "99-"
  // prefix puts the override after lower-numbered files.
  if (auto st = cmd.Fs().WriteFileAtomic(*cloud_dir + "/99-kelpo-no-growpart.cfg",
                                         kGrowpartOverride, 0644);
      !st) {
    return core::Fail(core::Wrap(st.error(), "write growpart override"));
  }
  log(fmt::format("re-pointed {} cmdline.txt file(s) + fstab to PARTUUID and disabled growpart",
                  cmdlines->size()));
  return {};
}

// Validates first, locks second and changes the disk last, so a bad request has no effect. The
// returned text is the result's JSON.
core::Result<std::string> MigrateOSTask::Run(const core::Context& ctx, const task::Params& params,
                                             const core::LogFunc& log) const {
  const std::string device(core::TrimSpace(kMigrateParams.Get(params, "target_device")));
  if (device.empty()) {
    return core::Fail(core::Finalf("storage-migrate-os: target_device is required"));
  }
  KELPO_RETURN_IF_ERROR(checkDevice("storage-migrate-os", device));
  auto layout = parseLayout(kMigrateParams.Get(params, "layout"));
  if (!layout) {
    return core::Fail(core::Final(core::Wrap(layout.error(), "storage-migrate-os: parse layout")));
  }
  // The count is fixed because partitions 1, 2 and 3 are used below as firmware, root and pool, by
  // position.
  if (layout->Partitions.size() != 3) {
    return core::Fail(core::Finalf("storage-migrate-os: expected a 3-partition layout, got {}",
                                   layout->Partitions.size()));
  }
  auto firmware_src = firmwareSrc();
  if (!firmware_src) return core::Fail(firmware_src.error());
  const std::string refused = fmt::format("storage-migrate-os: refusing to clobber {}", device);
  const auto refuse = [&refused](const core::Error& why) {
    return core::Fail(refusal(refused, why));
  };
  // The disk's lock, held to the end, comes before the lock of the mount directories.
  // Partitions are named after the device node, not after a /dev/disk/by-* link.
  auto disk = lockDisk(ctx, *guard(), cmd()->Fs(), device, Type(), refused);
  if (!disk) return core::Fail(disk.error());
  // The device node behind the given path. partName needs it, since adding a number to a
  // /dev/disk/by-id link would not give a partition's name.
  const std::string resolved = disk->Device;
  const std::string base = cleanPath(mountBase());
  // A try-lock, as the one-run-per-base rule always was: it never waits, so holding it
  // while repoint waits for the fstab lock cannot close a cycle of waits.
  auto claim = cmd()->Fs().TryLockPath(base);
  if (!claim) return core::Fail(core::Wrap(claim.error(), "storage-migrate-os"));
  // A failed lock attempt and a base in use by another run are told apart: the latter succeeds
  // without being held.
  if (!claim->Held()) {
    return core::Fail(core::Errorf("storage-migrate-os: another migration is using {}", base));
  }

  // For /dev/nvme0n1 and the default base this gives /dev/nvme0n1p1 to p3, mounted at
  // /run/kelpo-migrate/boot for the first and /run/kelpo-migrate/root for the second. Named keeps
  // the path as the caller gave it, for messages.
  const migrateTarget target{
      .Device = resolved,
      .Firmware = partName(resolved, 1),
      .Root = partName(resolved, 2),
      .Pool = partName(resolved, 3),
      .RootMount = joinPath(mountBase(), "root"),
      .BootMount = joinPath(mountBase(), "boot"),
      .Probe = {.SysClassBlock = SysClassBlock.empty() ? "/sys/class/block" : SysClassBlock,
                .UdevData = UdevData.empty() ? "/run/udev/data" : UdevData},
      .Named = device,
  };
  auto runner = cmd();
  // On the skip path too: a disk already laid out may be the one the node runs from.
  // Mounts of this task's own directories go first, so that they are not taken for
  // someone else's use of the disk.
  const auto guarded = [&](bool skip) -> core::Status {
    KELPO_RETURN_IF_ERROR(internal::releaseTarget(ctx, *runner, target));
    // On the skip path the disk is known to carry the two kelpo labels, so they must not count
    // against it there.
    auto checked = guard()->CheckDevice(
        ctx, *runner, {.Device = resolved, .IgnoreLabels = skip, .FstabPath = fstabPath()});
    if (!checked) return refuse(checked.error());
    return {};
  };
  // guarded runs inside this call, after the partitions were read and before anything is erased.
  KELPO_RETURN_IF_ERROR(internal::partitionAndFormat(ctx, *runner, log, *layout, target, guarded));
  KELPO_RETURN_IF_ERROR(internal::mountTarget(ctx, *runner, log, target));

  MigrateOSResult result{.Device = withoutDevPrefix(resolved),
                         .RootPartUUID = "",
                         .FirmwarePartUUID = "",
                         .PoolPartition = withoutDevPrefix(target.Pool)};
  // All work done while the partitions are mounted is gathered into one status, so that a failure
  // in any step reaches the same cleanup below.
  auto copied = [&]() -> core::Status {
    KELPO_RETURN_IF_ERROR(internal::copyOS(ctx, *runner, log, target, rootSrc(), *firmware_src));
    auto root_uuid = internal::partUUID(ctx, *runner, target.Root);
    if (!root_uuid) return core::Fail(root_uuid.error());
    auto firmware_uuid = internal::partUUID(ctx, *runner, target.Firmware);
    if (!firmware_uuid) return core::Fail(firmware_uuid.error());
    result.RootPartUUID = *root_uuid;
    result.FirmwarePartUUID = *firmware_uuid;
    return internal::repoint(ctx, *runner, log, target, *root_uuid, *firmware_uuid, fstabPath(),
                             rootSrc(), *firmware_src);
  }();
  if (!copied) {
    // The task's context may be what ended the copy; the mounts are released anyway.
    auto cleanup = core::Context::WithTimeout(core::Context::Background(), kCleanupTimeout);
    (void)internal::unmountTarget(cleanup, *runner, log, target);
    // The copy's own error is returned; a failed unmount during the cleanup does not hide it.
    return core::Fail(copied.error());
  }
  // Here a failed unmount does fail the task: unmounting flushes the copy to the disk, so success
  // is reported only after it.
  KELPO_RETURN_IF_ERROR(internal::unmountTarget(ctx, *runner, log, target));

  core::JsonWriter w;
  result.WriteJSON(w);
  log("done");
  return w.Take();
}

}  // namespace kelpo::storage
