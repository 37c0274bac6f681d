// The three pool tasks: storage-prepare-pool, storage-teardown-pool and
// storage-erase-disk.
#include <optional>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/task/params.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "pkg/poolmanifest/manifest.h"

namespace kelpo::storage {
namespace {

const task::ParamTable kPrepareParams{
    "storage-prepare-pool",
    "Formats a disk as a storage pool, adds its fstab line and mounts it with project quotas.",
    task::Effect::kChanges,
    {
        {"device", "path", "", true, "the disk or partition to format, such as /dev/sdb"},
        {"pool_id", "ID", "", true,
         "the pool's name, one path element; the pool is mounted at "
         "/var/lib/kelpo/storage/pools/ID"},
        {"fs_type", "xfs|ext4", "xfs", false, "the file system to make"},
    }};

const task::ParamTable kTeardownParams{
    "storage-teardown-pool",
    "Unexports and unmounts a storage pool, removes its fstab line and can wipe its disk.",
    task::Effect::kChanges,
    {
        {"pool_id", "ID", "", true, "the pool to take down"},
        {"wipe", "bool", "false", false,
         "true also wipes the file-system signature from the pool's disk"},
        {"device", "path", "", false, "the pool's disk; required with wipe=true"},
    }};

const task::ParamTable kEraseParams{
    "storage-erase-disk",
    "Erases every partition and signature of a disk that no pool or system uses.",
    task::Effect::kChanges,
    {
        {"device", "path", "", true, "the whole disk to erase, such as /dev/sdb"},
    }};

std::string trimmedParam(const task::ParamTable& table, const task::Params& params,
                         std::string_view key) {
  return std::string(core::TrimSpace(table.Get(params, key)));
}

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The UUID on the pool's fstab line ("UUID=..." as prepare writes it), or "".
core::Result<std::string> fstabUUID(const std::string& fstab, const std::string& mount) {
  // An absent fstab reads as empty text and so leads to "", not to an error; a path that cannot be
  // read as a file still fails.
  auto text = readFileOrEmpty(fstab);
  if (!text) return core::Fail(text.error());
  for (std::string_view line : splitKeepingEnd(*text)) {
    if (isBlankOrComment(line)) continue;
    const auto fields = core::Fields(line);
    // The mount point is compared as plain text. For "UUID=bb /x/p1 xfs ..." and the mount "/x/p1"
    // the result is "bb", the first field after the five characters of "UUID="; the first such
    // line wins.
    if (fields.size() >= 2 && fields[1] == mount && fields[0].starts_with("UUID=")) {
      return fields[0].substr(5);
    }
  }
  // A missing line and a line that names its device in some other way both end here, and the
  // caller cannot tell them apart.
  return std::string();
}

// The file-system UUID that blkid's own probe finds on the device; "" when it finds
// no file system (blkid then fails without a word).
core::Result<std::string> probedUUID(const core::Context& ctx, const system::Commander& cmd,
                                     const std::string& device) {
  system::Captured out = probe(ctx, cmd, "blkid", {"-p", "-s", "UUID", "-o", "value", device});
  if (!out.ok()) {
    if (core::TrimSpace(out.Text).empty()) return std::string();
    return core::Fail(core::Wrap(out.Err.error(), "blkid"));
  }
  return std::string(core::TrimSpace(out.Text));
}

}  // namespace

void PrepareResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("pool_id", PoolID);
  w.Field("device", Device);
  w.Field("fs_type", FSType);
  w.Field("uuid", UUID);
  w.Field("mount_path", MountPath);
  w.Field("capacity_bytes", CapacityBytes);
  // The key is left out, not written as an empty string, when the pool carries no manifest.
  if (!Manifest.empty()) w.Field("manifest", Manifest);
  w.EndObject();
}

std::string PrepareTask::Type() const { return "storage-prepare-pool"; }
std::shared_ptr<const system::Commander> PrepareTask::cmd() const { return system::OrExec(Cmd); }
std::string PrepareTask::mountBase() const { return orDefault(MountBase, kDefaultMountBase); }
std::string PrepareTask::fstabPath() const { return orDefault(FstabPath, kDefaultFstabPath); }
std::shared_ptr<const DeviceGuard> PrepareTask::guard() const { return OrSystemGuard(Guard); }

// The fstab line alone decides whether a pool counts as prepared; the device parameter is not
// compared with it. A true result is what keeps a repeated run from formatting.
core::Result<bool> PrepareTask::alreadyPrepared(const std::string& mount_path) const {
  auto text = readFileOrEmpty(fstabPath());
  if (!text) return core::Fail(text.error());
  return fstabHasMount(*text, mount_path);
}

core::Result<std::string> PrepareTask::Run(const core::Context& ctx, const task::Params& params,
                                           const core::LogFunc& log) const {
  const std::string device = trimmedParam(kPrepareParams, params, "device");
  const std::string pool_id = trimmedParam(kPrepareParams, params, "pool_id");
  if (device.empty() || pool_id.empty()) {
    return core::Fail(core::Finalf("storage-prepare-pool: device and pool_id are required"));
  }
  KELPO_RETURN_IF_ERROR(checkID(Type(), "pool_id", pool_id));
  KELPO_RETURN_IF_ERROR(checkDevice(Type(), device));
  auto type = resolveFSType(kPrepareParams.Get(params, "fs_type"));
  if (!type) return core::Fail(type.error());
  const std::string mount_path = joinPath(mountBase(), pool_id);
  const std::string refused = fmt::format("storage-prepare-pool: refusing to format {}", device);
  auto runner = cmd();

  KELPO_RETURN_IF_ERROR(ensureFSTools(ctx, *runner, *type, log));
  // Held through the fstab line and the mount, so that a second prepare of the disk,
  // here or in another process, finds it a pool and never formats it again.
  auto disk = lockDisk(ctx, *guard(), runner->Fs(), device, Type(), refused);
  if (!disk) return core::Fail(disk.error());
  auto prepared = alreadyPrepared(mount_path);
  if (!prepared) return core::Fail(prepared.error());
  if (*prepared) {
    log(fmt::format("pool {} already prepared (fstab entry present); re-asserting mount", pool_id));
  } else {
    auto target = guard()->CheckDevice(ctx, *runner,
                                       {.Device = disk->Device,
                                        .AllowPartition = true,
                                        .FstabPath = fstabPath(),
                                        .OwnMount = mount_path});
    if (!target) return core::Fail(refusal(refused, target.error()));
    KELPO_RETURN_IF_ERROR(wipeAndFormat(ctx, *runner, *target, *type, log));
  }
  auto uuid = deviceUUID(ctx, *runner, device);
  if (!uuid) return core::Fail(uuid.error());
  log("device UUID " + *uuid);

  if (auto st = runner->Fs().MkdirAll(mount_path, 0755); !st) {
    return core::Fail(core::Wrap(st.error(), "mkdir mount path"));
  }
  auto added = ensureFstabEntry(ctx, runner->Fs(), fstabPath(), mount_path,
                                fstabLine(*uuid, mount_path, *type));
  if (!added) return core::Fail(core::Wrap(added.error(), "update fstab"));
  if (!isMounted(ctx, *runner, mount_path)) {
    log("mounting " + mount_path);
    // The fstab entry supplies the device, type and options.
    if (auto st = runner->Run(ctx, log, "mount", {mount_path}); !st) {
      // A line that never mounted is not a pool: the next run must start afresh,
      // not take it for one already prepared.
      if (*added) (void)removeFstabMount(ctx, runner->Fs(), fstabPath(), mount_path);
      return core::Fail(core::Wrap(st.error(), "mount"));
    }
  }
  // What is mounted there must be a pool the volume tasks can use, whatever an older
  // fstab line or a hand-made mount says: a file system of the type, project quotas on.
  // In a plan the mount is only recorded: what it mounts is known after it.
  if (auto st = runner->KnownAfter({mount_path}).empty()
                    ? guard()->CheckPoolMount(mount_path, *type)
                    : core::Status();
      !st) {
    return core::Fail(
        core::Final(core::Wrap(st.error(), "storage-prepare-pool: pool {} is not ready", pool_id)));
  }
  if (auto st = runner->Fs().MkdirAll(mount_path + "/storages", 0755); !st) {
    return core::Fail(core::Wrap(st.error(), "init storages layout"));
  }
  auto capacity = mountCapacity(ctx, *runner, mount_path);
  if (!capacity) return core::Fail(capacity.error());
  log(fmt::format("pool ready: {} bytes capacity at {}", *capacity, mount_path));

  PrepareResult result{
      pool_id, device, *type, *uuid, mount_path, *capacity, poolmanifest::ReadManifest(mount_path)};
  if (!result.Manifest.empty()) log("pool carries a storage manifest");
  core::JsonWriter w;
  result.WriteJSON(w);
  log("done");
  return w.Take();
}

std::string TeardownTask::Type() const { return "storage-teardown-pool"; }
std::shared_ptr<const system::Commander> TeardownTask::cmd() const { return system::OrExec(Cmd); }
std::string TeardownTask::mountBase() const { return orDefault(MountBase, kDefaultMountBase); }
std::string TeardownTask::fstabPath() const { return orDefault(FstabPath, kDefaultFstabPath); }
std::string TeardownTask::exportsPath() const {
  return orDefault(ExportsPath, kDefaultExportsPath);
}
std::shared_ptr<const DeviceGuard> TeardownTask::guard() const { return OrSystemGuard(Guard); }

core::Result<std::string> TeardownTask::Run(const core::Context& ctx, const task::Params& params,
                                            const core::LogFunc& log) const {
  const std::string pool_id = trimmedParam(kTeardownParams, params, "pool_id");
  if (pool_id.empty()) {
    return core::Fail(core::Finalf("storage-teardown-pool: pool_id is required"));
  }
  KELPO_RETURN_IF_ERROR(checkID(Type(), "pool_id", pool_id));
  const bool wipe = core::ToLower(kTeardownParams.Get(params, "wipe")) == "true";
  const std::string device = trimmedParam(kTeardownParams, params, "device");
  if (wipe) {
    if (device.empty()) {
      return core::Fail(core::Finalf("storage-teardown-pool: device is required to wipe"));
    }
    KELPO_RETURN_IF_ERROR(checkDevice(Type(), device));
  }
  const std::string mount_path = joinPath(mountBase(), pool_id);
  const std::string refused = fmt::format("storage-teardown-pool: refusing to wipe {}", device);
  auto runner = cmd();

  // Which device is the pool's; its line stays until the wipe is done, so that a
  // teardown refused on the way can be finished by a retry.
  auto pool_uuid = fstabUUID(fstabPath(), mount_path);
  if (!pool_uuid) return core::Fail(core::Wrap(pool_uuid.error(), "update fstab"));
  std::optional<DeviceGuard::LockedDisk> disk;
  core::Result<std::string> checked;
  if (wipe) {
    auto locked = lockDisk(ctx, *guard(), runner->Fs(), device, Type(), refused);
    if (!locked) return core::Fail(locked.error());
    disk = std::move(*locked);
    // Everything the wipe needs, checked while nothing has changed yet; only the
    // pool's own mount is allowed, and the exclusive open waits for the unmount.
    checked = wipeTarget(ctx, *runner, disk->Device, mount_path, *pool_uuid, true);
    if (!checked) return core::Fail(refusal(refused, checked.error()));
  }

  auto removed = removeExport(ctx, runner->Fs(), exportsPath(), mount_path);
  if (!removed) return core::Fail(core::Wrap(removed.error(), "update exports"));
  if (*removed) {
    log("removed NFS export for " + mount_path);
    if (auto st = runner->Run(ctx, log, "exportfs", {"-ra"}); !st) {
      return core::Fail(core::Wrap(st.error(), "exportfs"));
    }
  }
  if (isMounted(ctx, *runner, mount_path)) {
    log("unmounting " + mount_path);
    if (auto st = runner->Run(ctx, log, "umount", {mount_path}); !st) {
      return core::Fail(core::Wrap(st.error(), "umount"));
    }
  } else {
    log(mount_path + " is not mounted");
  }
  if (wipe) {
    // In a plan the unmount is only recorded: the check after it would still find the
    // pool mounted, and the one before it, which passed, is what a plan can tell.
    auto target = runner->KnownAfter({mount_path}).empty()
                      ? wipeTarget(ctx, *runner, disk->Device, mount_path, *pool_uuid, false)
                      : checked;
    if (!target) return core::Fail(refusal(refused, target.error()));
    log("wiping filesystem signature on " + device);
    if (auto st = runner->Run(ctx, log, "wipefs", {"-a", *target}); !st) {
      return core::Fail(core::Wrap(st.error(), "wipefs"));
    }
  }
  if (auto st = removeFstabMount(ctx, runner->Fs(), fstabPath(), mount_path); !st) {
    return core::Fail(core::Wrap(st.error(), "update fstab"));
  }
  log("removed fstab entry for " + mount_path);
  // Never into a file system still mounted there: the pool's data stays.
  if (auto st = runner->Fs().RemoveAll(mount_path); !st) {
    return core::Fail(core::Wrap(st.error(), "remove mount dir"));
  }
  log("done");
  return std::string();
}

core::Result<std::string> TeardownTask::wipeTarget(
    const core::Context& ctx, const system::Commander& cmd, const std::string& device,
    const std::string& mount_path, const std::string& pool_uuid, bool before_unmount) const {
  auto target = guard()->CheckDevice(ctx, cmd,
                                     {.Device = device,
                                      .AllowPartition = true,
                                      .FstabPath = fstabPath(),
                                      .OwnMount = mount_path,
                                      .BeforeUnmount = before_unmount});
  if (!target) return target;
  auto uuid = probedUUID(ctx, cmd, *target);
  if (!uuid) return core::Fail(uuid.error());
  // A device with no file system left has nothing of anyone's to lose.
  if (uuid->empty() || (!pool_uuid.empty() && core::ToLower(*uuid) == core::ToLower(pool_uuid))) {
    return target;
  }
  if (pool_uuid.empty()) {
    return core::Fail(core::Errorf("its file system {} is not named by an fstab entry for {}",
                                   *uuid, mount_path));
  }
  return core::Fail(core::Errorf("its file system {} is not the pool's ({})", *uuid, pool_uuid));
}

std::string EraseTask::Type() const { return "storage-erase-disk"; }
std::shared_ptr<const system::Commander> EraseTask::cmd() const { return system::OrExec(Cmd); }
std::string EraseTask::fstabPath() const { return orDefault(FstabPath, kDefaultFstabPath); }
std::shared_ptr<const DeviceGuard> EraseTask::guard() const { return OrSystemGuard(Guard); }

core::Result<std::string> EraseTask::Run(const core::Context& ctx, const task::Params& params,
                                         const core::LogFunc& log) const {
  const std::string device = trimmedParam(kEraseParams, params, "device");
  if (device.empty()) return core::Fail(core::Finalf("storage-erase-disk: device is required"));
  KELPO_RETURN_IF_ERROR(checkDevice(Type(), device));
  const std::string refused = fmt::format("storage-erase-disk: refusing to erase {}", device);
  auto runner = cmd();

  auto disk = lockDisk(ctx, *guard(), runner->Fs(), device, Type(), refused);
  if (!disk) return core::Fail(disk.error());
  auto target =
      guard()->CheckDevice(ctx, *runner, {.Device = disk->Device, .FstabPath = fstabPath()});
  if (!target) return core::Fail(refusal(refused, target.error()));
  log(fmt::format("wiping partition table and filesystem signatures on {}", device));
  if (auto st = runner->Run(ctx, log, "wipefs", {"-a", *target}); !st) {
    return core::Fail(core::Wrap(st.error(), "wipefs"));
  }
  if (auto st = runner->Run(ctx, log, "partprobe", {*target}); !st) {
    return core::Fail(core::Wrap(st.error(), "partprobe"));
  }
  log("done");
  return std::string();
}

}  // namespace kelpo::storage
