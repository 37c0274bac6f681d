// storage-migrate-os: copies the running system of a board that boots from a firmware
// partition holding cmdline.txt onto an attached disk (firmware, root and a spare
// partition for a pool), then re-points the copy's cmdline.txt and fstab to the new
// partitions by PARTUUID. The running system is only read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/storage/device_guard.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/fd.h"
#include "internal/core/json_writer.h"

namespace kelpo::storage {

// migratePart is one planned partition of the layout parameter.
struct migratePart {
  int64_t Number = 0;  // given to the boot flag command of the firmware entry
  std::string Role;    // "firmware" gets the boot flag
  std::string Label;   // not used
  std::string FSType;  // "vfat" gives the type hint "fat32", anything else "ext4"
  int64_t StartBytes = 0;
  int64_t SizeBytes = 0;  // not used for the last entry, which runs to the disk's end
};

// migrateLayout is the layout parameter: entries in creation order, firmware first,
// root second, pool third.
struct migrateLayout {
  std::string Device;  // not used
  std::vector<migratePart> Partitions;
};

// MigrateOSResult is the storage-migrate-os result document.
struct MigrateOSResult {
  std::string Device;  // the target without a leading "/dev/"
  std::string RootPartUUID;
  std::string FirmwarePartUUID;
  std::string PoolPartition;  // partition 3 without a leading "/dev/"

  void WriteJSON(core::JsonWriter& w) const;
};

// MigrateOSTask is the storage-migrate-os handler. Parameters: "target_device" (the
// whole disk, trimmed, links resolved) and "layout" (JSON of migrateLayout with three
// entries). Uses the default run policy; a repeated run on a disk that already
// carries the planned labels copies and re-points again without repartitioning, but
// only while the device guard finds nothing of the disk in use. One run at a time
// uses a mount base; another fails at once.
class MigrateOSTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // MountBase, or "/run/kelpo-migrate": the target is mounted at its root and boot
  // subdirectories.
  std::string mountBase() const;
  // RootSrc, or "/".
  std::string rootSrc() const;
  // FirmwareSrc when set, else the first of /boot/firmware and /boot that holds a
  // cmdline.txt.
  [[nodiscard]] core::Result<std::string> firmwareSrc() const;
  // FstabPath, or "/etc/fstab": the device guard's list of file systems in use, and
  // the lock held while the copy's fstab is written.
  std::string fstabPath() const;
  std::shared_ptr<const DeviceGuard> guard() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string MountBase;
  std::string RootSrc;
  std::string FirmwareSrc;
  std::string FstabPath;
  std::shared_ptr<const DeviceGuard> Guard;
  // As DiscoverTask's: "/sys/class/block" and "/run/udev/data" when empty.
  std::string SysClassBlock;
  std::string UdevData;
};

// The steps of the task, for this package and its tests.
namespace internal {

// migrateTarget names the target disk's partitions and where they are mounted.
struct migrateTarget {
  std::string Device;
  std::string Firmware;  // partition 1
  std::string Root;      // partition 2
  std::string Pool;      // partition 3, never formatted
  std::string RootMount;
  std::string BootMount;
  ProbeDirs Probe{};    // for the disk's labels where udev has no record
  std::string Named{};  // the device as the parameter named it, for refusals; "": Device
};

// parseLayout decodes the layout parameter; unknown keys are ignored and null leaves
// a field empty, a value of the wrong type fails.
[[nodiscard]] core::Result<migrateLayout> parseLayout(std::string_view text);

// partName names partition n of device: /dev/sda 1 gives /dev/sda1, /dev/nvme0n1 1
// gives /dev/nvme0n1p1.
std::string partName(std::string_view device, int n);

// firmwareCmdlines lists every non-directory entry named cmdline.txt under dir, in
// lexical walk order, without following symbolic links. The first error met (a
// missing dir included) ends the walk and is returned.
[[nodiscard]] core::Result<std::vector<std::string>> firmwareCmdlines(const std::string& dir);

// firmwareSrcFrom is firmwareSrc over a given list of candidates.
[[nodiscard]] core::Result<std::string> firmwareSrcFrom(const std::string& field,
                                                        const std::vector<std::string>& candidates);

// partedMkpartArgs gives one parted argument list per entry ("-s", device, "mkpart",
// "primary", type, start, end; whole MiB, the last entry to "100%"), each firmware
// entry followed by its boot flag command.
std::vector<std::vector<std::string>> partedMkpartArgs(const std::string& device,
                                                       const migrateLayout& layout);

// partitionAndFormat gives the disk an msdos label, the layout's partitions, a FAT32
// firmware file system on partition 1 and an ext4 root on partition 2. A disk that
// already carries as many partitions as the layout, labelled kelpo-boot and
// kelpo-root, is left as it is; otherwise a disk with a protected or mounted
// partition is refused. before_change runs after those checks, on both paths, and
// its error stops the step before anything changes; `skip` tells the path.
[[nodiscard]] core::Status partitionAndFormat(
    const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
    const migrateLayout& layout, const migrateTarget& target,
    const std::function<core::Status(bool skip)>& before_change);

// releaseTarget unmounts whatever is mounted at the target's mount directories,
// stacked mounts included: a failed earlier run may have left them, and they are this
// task's alone.
[[nodiscard]] core::Status releaseTarget(const core::Context& ctx, const system::Commander& cmd,
                                         const migrateTarget& target);

// mountTarget mounts the root partition, then the firmware partition, creating the
// directories. A directory where the expected partition is already mounted is left
// alone; one where something else is mounted is unmounted first.
[[nodiscard]] core::Status mountTarget(const core::Context& ctx, const system::Commander& cmd,
                                       const core::LogFunc& log, const migrateTarget& target);

// unmountTarget unmounts the boot mount, then the root mount, where mounted.
[[nodiscard]] core::Status unmountTarget(const core::Context& ctx, const system::Commander& cmd,
                                         const core::LogFunc& log, const migrateTarget& target);

// copyOS mirrors the root source (without pseudo and temporary file systems) and the
// firmware source onto the mounts with rsync.
[[nodiscard]] core::Status copyOS(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log, const migrateTarget& target,
                                  const std::string& root_src, const std::string& firmware_src);

// partUUID reads a partition's PARTUUID with blkid.
[[nodiscard]] core::Result<std::string> partUUID(const core::Context& ctx,
                                                 const system::Commander& cmd,
                                                 const std::string& partition);

// repoint rewrites the copy's cmdline.txt files and fstab to the new PARTUUIDs and
// switches off cloud-init's partition growing in the copy. Every path is resolved
// inside the copy, its links taken relative to the copy's root, so that nothing of
// the running system is written; the fstab is written under the lock of fstab_path.
// Files change through cmd's file layer. In a plan, where the copy is only recorded,
// the texts are read from root_src and firmware_src, which the copy would equal, and
// the writes are recorded at the copy's paths.
[[nodiscard]] core::Status repoint(const core::Context& ctx, const system::Commander& cmd,
                                   const core::LogFunc& log, const migrateTarget& target,
                                   const std::string& root_partuuid,
                                   const std::string& firmware_partuuid,
                                   const std::string& fstab_path, const std::string& root_src,
                                   const std::string& firmware_src);

// pathInRoot is the real path of rel inside root, every link of it resolved as if root
// were "/" and never leaving root's file system. Errors read "open ROOT/REL: ...".
[[nodiscard]] core::Result<std::string> pathInRoot(const std::string& root, const std::string& rel);

// openInRootByWalk resolves rel as pathInRoot does, one part at a time in user space,
// where the kernel has no openat2: an O_PATH descriptor, or the errno that stopped it
// (EXDEV for a part on another file system, ELOOP past kMaxLinks links).
inline constexpr int kMaxLinks = 40;
[[nodiscard]] std::expected<core::Fd, int> openInRootByWalk(int root_fd, const std::string& rel);

// rewriteCmdline points the kernel command line at root=PARTUUID=root_partuuid,
// replacing every root= word or appending one; words end up separated by one space.
std::string rewriteCmdline(std::string_view text, std::string_view root_partuuid);

// rewriteFstab gives the live lines mounted at "/" and "/boot/firmware" the new
// PARTUUIDs as their device; every other line stays as it was.
std::string rewriteFstab(std::string_view text, std::string_view root_partuuid,
                         std::string_view firmware_partuuid);

}  // namespace internal

}  // namespace kelpo::storage
