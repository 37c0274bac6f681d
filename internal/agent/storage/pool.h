// Storage pools: one whole device with an XFS or ext4 file system mounted through an
// /etc/fstab entry at MOUNT_BASE/POOL_ID. The routines the pool tasks are made of
// (file-system tools, format, UUID, mount test, capacity), the checks of the IDs and
// device paths the control plane sends, and the three tasks: storage-prepare-pool,
// storage-teardown-pool and storage-erase-disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/storage/device_guard.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/log_func.h"

namespace kelpo::storage {

// The default mount base is the base under which discovery recognises pools.
inline constexpr std::string_view kDefaultMountBase = kPoolsBase;
inline constexpr std::string_view kDefaultFstabPath = "/etc/fstab";
inline constexpr std::string_view kDefaultExportsPath = "/etc/exports";

// checkID applies the rule for pool and storage IDs, which become path elements and
// parts of fstab and exports lines: not empty, not "." or "..", and without "/",
// "\" (the escape character of fstab and exports fields), '"' (a quote to the
// exports parser), white space, control characters or invalid UTF-8. The error, final,
// names the task and the parameter:
// `storage-prepare-pool: pool_id "a/b" is not a single path element`.
[[nodiscard]] core::Status checkID(std::string_view task, std::string_view param,
                                   std::string_view value);

// checkDevice refuses a device path that is not absolute: the value is handed to
// wipefs, mkfs and lsblk as an argument, and one starting with "-" would be read
// as an option. `storage-erase-disk: device "sdb" is not an absolute path` (final).
[[nodiscard]] core::Status checkDevice(std::string_view task, std::string_view value);

// joinPath is base/elem, cleaned lexically.
std::string joinPath(std::string_view base, std::string_view elem);

// resolveFSType: "" gives "xfs"; "xfs" and "ext4" (exact) give themselves; anything
// else fails with `storage: unsupported filesystem %q (want "xfs" or "ext4")` (final).
[[nodiscard]] core::Result<std::string> resolveFSType(std::string_view text);

// fsTool is one executable that a pool of a file-system type needs and the apt
// package that provides it.
struct fsTool {
  std::string_view Type;
  std::string_view Executable;
  std::string_view Package;
};

// The tools of every type, in table order.
const std::vector<fsTool>& fsTools();

// ensureFSTools installs the packages of the type's missing executables, each once,
// retrying once after "apt-get update", and checks that they are all there now.
[[nodiscard]] core::Status ensureFSTools(const core::Context& ctx, const system::Commander& cmd,
                                         const std::string& type, const core::LogFunc& log);

// ensureKernelFS makes sure the kernel can mount the type, loading its module if
// needed; the error advises the other type.
[[nodiscard]] core::Status ensureKernelFS(const core::Context& ctx, const system::Commander& cmd,
                                          const std::string& type);

// wipeAndFormat erases every signature on the device and makes a file system of
// the type with project quotas available. Errors are the commander's.
[[nodiscard]] core::Status wipeAndFormat(const core::Context& ctx, const system::Commander& cmd,
                                         const std::string& device, const std::string& type,
                                         const core::LogFunc& log);

// deviceUUID is the file-system UUID that blkid reports for the device.
[[nodiscard]] core::Result<std::string> deviceUUID(const core::Context& ctx,
                                                   const system::Commander& cmd,
                                                   const std::string& device);

// isMounted: findmnt names a mount at exactly this path. A failing findmnt answers
// false.
bool isMounted(const core::Context& ctx, const system::Commander& cmd, const std::string& path);

// mountCapacity is the size in bytes of the file system mounted at path, from df.
[[nodiscard]] core::Result<int64_t> mountCapacity(const core::Context& ctx,
                                                  const system::Commander& cmd,
                                                  const std::string& path);

// fstabLine is a pool's fstab entry: "UUID=%s %s %s defaults,prjquota,nofail 0 2";
// nofail, so that a pool disk that is missing or broken never stops the boot.
std::string fstabLine(std::string_view uuid, std::string_view mount, std::string_view type);

// PrepareResult is the storage-prepare-pool result document.
struct PrepareResult {
  std::string PoolID;
  std::string Device;
  std::string FSType;
  std::string UUID;
  std::string MountPath;
  int64_t CapacityBytes = 0;
  std::string Manifest;  // the pool's manifest text; left out when empty

  void WriteJSON(core::JsonWriter& w) const;
};

// PrepareTask is the storage-prepare-pool handler: parameters "device", "pool_id"
// and "fs_type". Idempotent: a pool whose fstab entry exists is mounted again, not
// formatted again, and is ready only when a file system of the type with project
// quotas is mounted there. The disk's lock is held from before the guard to the end.
// Uses the default run policy.
class PrepareTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // MountBase, or "/var/lib/kelpo/storage/pools".
  std::string mountBase() const;
  // FstabPath, or "/etc/fstab".
  std::string fstabPath() const;
  // Whether the fstab holds an entry for the mount path.
  [[nodiscard]] core::Result<bool> alreadyPrepared(const std::string& mount_path) const;
  // Guard, or the guard of the machine's own devices.
  std::shared_ptr<const DeviceGuard> guard() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string MountBase;
  std::string FstabPath;
  std::shared_ptr<const DeviceGuard> Guard;
};

// TeardownTask is the storage-teardown-pool handler: parameters "pool_id", "wipe"
// and "device". With a wipe, first checks everything the wipe needs under the disk's
// lock; then withdraws the export, unmounts, optionally wipes the device, drops the
// fstab entry and removes the mount directory. A refusal changes nothing that a retry
// would need. Uses the default run policy.
class TeardownTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;
  std::string mountBase() const;
  std::string fstabPath() const;
  // ExportsPath, or "/etc/exports".
  std::string exportsPath() const;
  std::shared_ptr<const DeviceGuard> guard() const;
  // The device to wipe, resolved, once the guard finds it unused and its file system
  // is the pool's (the UUID on the pool's fstab line) or gone; else the reason. Before
  // the unmount, the pool's own mount at mount_path does not count as a use.
  [[nodiscard]] core::Result<std::string> wipeTarget(
      const core::Context& ctx, const system::Commander& cmd, const std::string& device,
      const std::string& mount_path, const std::string& pool_uuid, bool before_unmount) const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string MountBase;
  std::string FstabPath;
  std::string ExportsPath;
  std::shared_ptr<const DeviceGuard> Guard;
};

// EraseTask is the storage-erase-disk handler: parameter "device". Wipes the
// partition table and signatures of a whole disk that the device guard finds unused:
// nothing of it mounted, swap, the running system, protected or named in fstab. Uses
// the default run policy.
class EraseTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;
  std::string fstabPath() const;
  std::shared_ptr<const DeviceGuard> guard() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string FstabPath;  // for the guard; empty means "/etc/fstab"
  std::shared_ptr<const DeviceGuard> Guard;
};

}  // namespace kelpo::storage
