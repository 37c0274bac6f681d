// The three pool tasks: storage-prepare-pool, storage-teardown-pool and
// storage-erase-disk.
#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "pkg/poolmanifest/manifest.h"

namespace kelpo::storage {
namespace {

// White space around a value is dropped, so " /dev/sdb\n" becomes "/dev/sdb" and a value of blanks
// becomes "", which the tasks then treat as missing. The fs_type and wipe parameters are read
// without this helper, so padding counts there.
std::string trimmedParam(const task::Params& params, std::string_view key) {
  return std::string(core::TrimSpace(task::Param(params, key)));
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
  // With -p blkid reads the device itself instead of its cache, which could still describe a file
  // system that is no longer there.
  system::Captured out = capture(ctx, cmd, "blkid", {"-p", "-s", "UUID", "-o", "value", device});
  if (!out.ok()) {
    // A failure that printed something is a real error and must not pass for an empty device,
    // because wipeTarget allows the wipe when the UUID is "".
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

// A first run and a repeated run differ only in the guarded format. Both then read the UUID, make
// sure of the directory, the fstab line and the mount, and measure the capacity, so running the
// task again restores a lost mount without touching the data.
core::Result<std::string> PrepareTask::Run(const core::Context& ctx, const task::Params& params,
                                           const core::LogFunc& log) const {
  const std::string device = trimmedParam(params, "device");
  const std::string pool_id = trimmedParam(params, "pool_id");
  if (device.empty() || pool_id.empty()) {
    return core::Fail(core::Error("storage-prepare-pool: device and pool_id are required"));
  }
  // The ID becomes both a directory name and part of an fstab field: ".." would leave the mount
  // base and a space would split the line.
  KELPO_RETURN_IF_ERROR(checkID(Type(), "pool_id", pool_id));
  KELPO_RETURN_IF_ERROR(checkDevice(Type(), device));
  auto type = resolveFSType(task::Param(params, "fs_type"));
  if (!type) return core::Fail(type.error());
  const std::string mount_path = joinPath(mountBase(), pool_id);
  auto runner = cmd();

  KELPO_RETURN_IF_ERROR(ensureFSTools(ctx, *runner, *type, log));
  auto prepared = alreadyPrepared(mount_path);
  if (!prepared) return core::Fail(prepared.error());
  if (*prepared) {
    log(fmt::format("pool {} already prepared (fstab entry present); re-asserting mount", pool_id));
  } else {
    // The guard is asked before the first destructive command, and the format below works on the
    // path it returns, not on the raw parameter.
    auto target = guard()->CheckDevice(ctx, *runner,
                                       {.Device = device,
                                        .AllowPartition = true,
                                        .FstabPath = fstabPath(),
                                        .OwnMount = mount_path});
    if (!target) {
      return core::Fail(core::Errorf("storage-prepare-pool: refusing to format {}: {}", device,
                                     target.error().Message()));
    }
    KELPO_RETURN_IF_ERROR(wipeAndFormat(ctx, *runner, *target, *type, log));
  }
  // This must follow the format, since mkfs gives the file system a new UUID. On a repeated run it
  // reports what the device holds now.
  auto uuid = deviceUUID(ctx, *runner, device);
  if (!uuid) return core::Fail(uuid.error());
  log("device UUID " + *uuid);

  if (auto st = core::MkdirAll(mount_path, 0755); !st) {
    return core::Fail(core::Wrap(st.error(), "mkdir mount path"));
  }
  // The value in added tells whether this run wrote the line. The mount failure below needs it, so
  // that it takes back its own line but leaves one from an earlier run.
  auto added = ensureFstabEntry(fstabPath(), mount_path, fstabLine(*uuid, mount_path, *type));
  if (!added) return core::Fail(core::Wrap(added.error(), "update fstab"));
  if (!isMounted(ctx, *runner, mount_path)) {
    log("mounting " + mount_path);
    // The fstab entry supplies the device, type and options.
    if (auto st = runner->Run(ctx, log, "mount", {mount_path}); !st) {
      // A line that never mounted is not a pool: the next run must start afresh,
      // not take it for one already prepared.
      if (*added) (void)removeFstabMount(fstabPath(), mount_path);
      return core::Fail(core::Wrap(st.error(), "mount"));
    }
  }
  // Made after the mount so that the directory lands on the pool's file system; made earlier, it
  // would be hidden beneath the mount.
  if (auto st = core::MkdirAll(mount_path + "/storages", 0755); !st) {
    return core::Fail(core::Wrap(st.error(), "init storages layout"));
  }
  // Before the mount, df would report the size of the file system that holds the mount directory.
  auto capacity = mountCapacity(ctx, *runner, mount_path);
  if (!capacity) return core::Fail(capacity.error());
  log(fmt::format("pool ready: {} bytes capacity at {}", *capacity, mount_path));

  // The values are matched to the fields by position, so their order must follow the declaration
  // of PrepareResult. The manifest is read from the mounted pool.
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

// The order matters: the export goes first because the NFS server can keep an exported file system
// busy, then the unmount, the fstab line, the optional wipe and last the directory. A failing step
// ends the run, and what was done before it stays done.
core::Result<std::string> TeardownTask::Run(const core::Context& ctx, const task::Params& params,
                                            const core::LogFunc& log) const {
  const std::string pool_id = trimmedParam(params, "pool_id");
  if (pool_id.empty()) {
    return core::Fail(core::Error("storage-teardown-pool: pool_id is required"));
  }
  KELPO_RETURN_IF_ERROR(checkID(Type(), "pool_id", pool_id));
  // Case is ignored, but nothing else is: "TRUE" asks for a wipe, while "1", "yes" and " true" do
  // not.
  const bool wipe = core::ToLower(task::Param(params, "wipe")) == "true";
  const std::string device = trimmedParam(params, "device");
  // A missing device is reported only when the wipe is reached, after the earlier
  // steps; a device that would be read as an option is refused before anything.
  if (wipe && !device.empty()) KELPO_RETURN_IF_ERROR(checkDevice(Type(), device));
  const std::string mount_path = joinPath(mountBase(), pool_id);
  auto runner = cmd();

  auto removed = removeExport(exportsPath(), mount_path);
  if (!removed) return core::Fail(core::Wrap(removed.error(), "update exports"));
  if (*removed) {
    log("removed NFS export for " + mount_path);
    // The running NFS server is brought in line with the edited file; without a removed entry
    // there is nothing to tell it.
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
  // Which device is the pool's, read before its line goes.
  auto pool_uuid = fstabUUID(fstabPath(), mount_path);
  if (!pool_uuid) return core::Fail(core::Wrap(pool_uuid.error(), "update fstab"));
  if (auto st = removeFstabMount(fstabPath(), mount_path); !st) {
    return core::Fail(core::Wrap(st.error(), "update fstab"));
  }
  log("removed fstab entry for " + mount_path);
  if (wipe) {
    if (device.empty()) {
      return core::Fail(core::Error("storage-teardown-pool: device is required to wipe"));
    }
    // This stands after the unmount because the pool's own mount would otherwise still hold the
    // device.
    auto target = wipeTarget(ctx, *runner, device, mount_path, *pool_uuid);
    if (!target) {
      return core::Fail(core::Errorf("storage-teardown-pool: refusing to wipe {}: {}", device,
                                     target.error().Message()));
    }
    log("wiping filesystem signature on " + device);
    if (auto st = runner->Run(ctx, log, "wipefs", {"-a", *target}); !st) {
      return core::Fail(core::Wrap(st.error(), "wipefs"));
    }
  }
  // Never into a file system still mounted there: the pool's data stays.
  if (auto st = removeAll(mount_path); !st) {
    return core::Fail(core::Wrap(st.error(), "remove mount dir"));
  }
  log("done");
  return std::string();
}

// Two checks must pass: the guard accepts the device, and the file system on it is the pool's or
// absent. The second one catches a mistyped device that is idle but belongs to something else.
core::Result<std::string> TeardownTask::wipeTarget(const core::Context& ctx,
                                                   const system::Commander& cmd,
                                                   const std::string& device,
                                                   const std::string& mount_path,
                                                   const std::string& pool_uuid) const {
  auto target = guard()->CheckDevice(
      ctx, cmd,
      {.Device = device, .AllowPartition = true, .FstabPath = fstabPath(), .OwnMount = mount_path});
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
  const std::string device = trimmedParam(params, "device");
  if (device.empty()) return core::Fail(core::Error("storage-erase-disk: device is required"));
  KELPO_RETURN_IF_ERROR(checkDevice(Type(), device));
  auto runner = cmd();

  // AllowPartition and OwnMount are left at their defaults, unlike in the pool tasks: this task is
  // meant for a whole disk and has no pool whose mount it could name.
  auto target = guard()->CheckDevice(ctx, *runner, {.Device = device, .FstabPath = fstabPath()});
  if (!target) {
    return core::Fail(core::Errorf("storage-erase-disk: refusing to erase {}: {}", device,
                                   target.error().Message()));
  }
  log(fmt::format("wiping partition table and filesystem signatures on {}", device));
  if (auto st = runner->Run(ctx, log, "wipefs", {"-a", *target}); !st) {
    return core::Fail(core::Wrap(st.error(), "wipefs"));
  }
  // The kernel keeps its old view of the partitions until told to read the table again. If this
  // fails, the task reports an error although the signatures are already gone.
  if (auto st = runner->Run(ctx, log, "partprobe", {*target}); !st) {
    return core::Fail(core::Wrap(st.error(), "partprobe"));
  }
  log("done");
  return std::string();
}

}  // namespace kelpo::storage
