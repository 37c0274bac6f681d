// The guards that stand before every destructive storage step. CheckDevice proves
// that a device path names the disk (or, for a pool, the partition) that is meant and
// that nothing of it is in use, before the first byte of it changes; CheckPoolMount
// proves that a pool path is the pool's own mounted file system before anything is
// written under it. The facts come from the kernel (links, /sys, mountinfo, swaps, an
// exclusive open) and from blkid's low-level probe, which needs no udev; the verdict is
// judgeDevice, a pure function of those facts.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/path_lock.h"

namespace kelpo::storage {

// DeviceRequest is what a destructive step asks of the guard.
struct DeviceRequest {
  std::string Device{};         // as the parameter gave it
  bool AllowPartition = false;  // a pool may live on a partition; erase and migrate take disks
  bool IgnoreLabels = false;    // migration's own kelpo-boot/kelpo-root partitions
  std::string FstabPath{};      // the fstab whose lines name devices in use
  std::string OwnMount{};       // the fstab line for this mount point is the caller's own
  // A check made before the caller unmounts OwnMount itself: a mount of the device
  // there is the caller's own, and the exclusive open, which any mount defeats, is
  // left to the check after the unmount.
  bool BeforeUnmount = false;
};

// deviceNode is one block device of the disk in question: the disk, a partition, or
// a device stacked on them (an LVM or crypt mapping).
struct deviceNode {
  std::string Name{};  // kernel name, sdb1
  std::string MajMin{};
  bool Partition = false;
  bool WholeDisk = false;
  bool Target = false;  // the requested device or below it
  std::string FSType{};
  std::string UUID{};
  std::string PartUUID{};
  std::string FSLabel{};
  std::string PartLabel{};
  std::string MountedAt{};  // a mount point of it, if any
  bool Swap = false;
  std::string Running{};     // "/", "/boot" or "/boot/firmware" when it holds that file system
  std::string FstabMount{};  // the mount point of another fstab line that names it
  // Block devices built on it ("/dev/loop3", "/dev/dm-0"): a loop device backed by
  // it, a holder (a mapping, an md array). They leave no mount and no exclusive claim.
  std::vector<std::string> UsedBy{};

  // The partition label, else the file-system label, as discovery reads them.
  std::string label() const;
};

// deviceFacts is what the guard learnt about a requested device.
struct deviceFacts {
  std::string Resolved{};  // the device node after every link, /dev/sdb1
  bool Block = false;
  bool Partition = false;
  std::string Disk{};  // the whole disk's node, /dev/sdb
  std::vector<deviceNode> Nodes{};
  int ExclusiveOpenErrno = 0;  // 0 when an O_EXCL open of Resolved succeeded
};

// judgeDevice gives the reason to refuse, or "" when the device may be changed. A
// partition is judged with the disk node itself; a disk with all its nodes.
std::string judgeDevice(const deviceFacts& facts, const DeviceRequest& req);

// fstabNames tells whether an fstab source field (UUID=, PARTUUID=, LABEL=,
// PARTLABEL= or a path, resolved to its device number) names the node.
bool fstabNames(std::string_view source, const deviceNode& node, dev_t source_rdev);

// isFSUUID: a file-system UUID as xfs and ext4 make it, 8-4-4-4-12 hexadecimal
// digits; it lands in fstab.
bool isFSUUID(std::string_view s);

// DeviceGuard is the interface of the two guards, so that task tests can replace the
// machine's devices. Implementations are safe from any thread.
class DeviceGuard {
 public:
  virtual ~DeviceGuard() = default;
  // LockedDisk is the held lock of one whole disk and the device path resolved when
  // it was taken, which the caller hands to CheckDevice so that both name one disk.
  struct LockedDisk {
    core::PathLock Lock;
    std::string Device;
  };
  // LockDisk takes the cross-process lock "disk-MAJ:MIN" of the whole disk that device
  // is, or is a partition of, through fs (a plan's takes it without a lock file),
  // waiting under ctx. A device that does not resolve to a block device fails with a
  // final error whose message is the reason.
  [[nodiscard]] virtual core::Result<LockedDisk> LockDisk(const core::Context& ctx,
                                                          const system::Files& fs,
                                                          const std::string& device) const = 0;
  // Resolve follows every link of a device path (/dev/disk/by-id/...) to its node and
  // fails, with the reason as message, when that is not a block device.
  [[nodiscard]] virtual core::Result<std::string> Resolve(const std::string& device) const = 0;
  // CheckDevice gives the resolved node when the request may go ahead; otherwise an
  // error whose message is the reason ("partition sdb1 is mounted at /mnt/x").
  [[nodiscard]] virtual core::Result<std::string> CheckDevice(const core::Context& ctx,
                                                              const system::Commander& cmd,
                                                              const DeviceRequest& req) const = 0;
  // CheckPoolMount succeeds when pool_path is a mount point of a file system of
  // fs_type ("xfs" or "ext4") with project quotas on; the error gives the reason.
  [[nodiscard]] virtual core::Status CheckPoolMount(const std::string& pool_path,
                                                    const std::string& fs_type) const = 0;
};

// refusal is the final error "PREFIX: REASON" for a guard's verdict `why`, such as
// "storage-erase-disk: refusing to erase /dev/sdb: sdb is used by /dev/loop3".
core::Error refusal(std::string_view prefix, const core::Error& why);

// lockDisk is guard.LockDisk with a handler's texts: a device that does not resolve
// is refused as refusal(prefix, ...), an ended wait is "TASK: lock ...: context canceled".
[[nodiscard]] core::Result<DeviceGuard::LockedDisk> lockDisk(
    const core::Context& ctx, const DeviceGuard& guard, const system::Files& fs,
    const std::string& device, std::string_view task, std::string_view prefix);

// SystemGuard judges the machine's own devices and mounts.
std::shared_ptr<const DeviceGuard> SystemGuard();

// OrSystemGuard is guard, or SystemGuard() when it is empty.
std::shared_ptr<const DeviceGuard> OrSystemGuard(const std::shared_ptr<const DeviceGuard>& guard);

}  // namespace kelpo::storage
