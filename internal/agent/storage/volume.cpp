/*
 * Runs the two storage tasks as a straight line of steps: check the parameters, check that the
 * pool is mounted, walk to the storage directory, change directory and quota, then store a
 * manifest if one was sent. The first step that fails ends the run, and what earlier steps did
 * stays in place. Create makes the directory before it sets the quota, and delete works the other
 * way round. The helpers keep no state of their own: the checked parameters, the paths and the
 * runner from cmd() are handed from step to step, and the file-system type picks the quota tools.
 */
#include "internal/agent/storage/volume.h"

#include <cerrno>

#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "pkg/poolmanifest/manifest.h"

namespace kelpo::storage {

using internal::applyQuota;
using internal::clearQuota;
using internal::hardLimitKiB;
using internal::parseVolumeParams;
using internal::volumeParams;
using internal::writePoolManifest;

namespace {

// The prefix of the errors from the parameter and pool checks. Both tasks share those checks, so
// the text names neither one.
constexpr std::string_view kTask = "storage volume task";

// The ranges and units here are descriptive text; parseVolumeParams does the checking. The upper
// bound in the project_id text has to be kept in step with kMaxProjectID by hand.
const task::ParamTable kCreateParams{
    "storage-create",
    "Creates a storage directory on a pool with a project quota of the given size.",
    task::Effect::kChanges,
    {
        {"pool_id", "ID", "", true, "the pool that holds the storage"},
        {"storage_id", "ID", "", true, "the storage's name, one path element"},
        {"project_id", "int", "", true, "the quota project, from 1 to 4294967294"},
        {"fs_type", "xfs|ext4", "xfs", false, "the pool's file system"},
        {"size_bytes", "int", "", true, "the quota's hard limit in bytes, rounded up to KiB"},
        {"manifest", "JSON", "", false,
         "the pool manifest to store on the pool; empty leaves it unchanged"},
    }};

// There is no size_bytes here: parseVolumeParams reads the size for create alone, so SizeBytes
// stays 0 in a delete.
const task::ParamTable kDeleteParams{
    "storage-delete",
    "Clears a storage's project quota and removes its directory from the pool.",
    task::Effect::kChanges,
    {
        {"pool_id", "ID", "", true, "the pool that holds the storage"},
        {"storage_id", "ID", "", true, "the storage to remove"},
        {"project_id", "int", "", true, "the storage's quota project, from 1 to 4294967294"},
        {"fs_type", "xfs|ext4", "xfs", false, "the pool's file system"},
        {"manifest", "JSON", "", false,
         "the pool manifest to store on the pool; empty leaves it unchanged"},
    }};

// The pool must be its own mounted file system before anything is written under the
// pool path: on the bare directory the storage would land on the root file system,
// without a quota.
core::Status checkPool(const DeviceGuard& guard, const std::string& pool_path,
                       const std::string& type) {
  if (auto st = guard.CheckPoolMount(pool_path, type); !st) {
    return core::Fail(
        core::Finalf("{}: pool {} is not ready: {}", kTask, pool_path, st.error().Message()));
  }
  return {};
}

// A step's error: a link or a non-directory where a storage directory belongs does not
// go away by trying again.
core::Error refusedStep(const core::Error& err, std::string_view step) {
  core::Error wrapped = core::Wrap(err, "{}", step);
  // The test looks at the original errno, so ELOOP and ENOTDIR become final while other failures,
  // such as EIO, are only wrapped.
  return err.IsErrno(ELOOP) || err.IsErrno(ENOTDIR) ? core::Final(wrapped) : wrapped;
}

// A positive decimal integer, or nothing.
std::optional<int64_t> positive(std::string_view text) {
  // Text that does not parse, zero and negative numbers all give the same empty result, so the
  // callers report one message for a missing and for a bad value. " 42 " gives 42; "0" and "-5"
  // give nothing.
  auto n = parseInt64(core::TrimSpace(text));
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

// The storage directory B/P/storages/S.
std::string storageDir(const std::string& pool_path, const std::string& storage_id) {
  // Must name the same directory as storageSteps: the walk uses the steps, while the quota tools
  // and RemoveAll get this path.
  return joinPath(joinPath(pool_path, "storages"), storage_id);
}

// One quota command, with its output dropped and its failure wrapped.
core::Status quotaStep(const core::Context& ctx, const system::Commander& cmd,
                       const std::string& program, const std::vector<std::string>& args,
                       std::string_view what) {
  if (auto st = cmd.Run(ctx, system::discard, program, args); !st) {
    return core::Fail(core::Wrap(st.error(), "{}", what));
  }
  return {};
}

// The steps from the pool root to its storage S, walked without following a link at
// any step, so that a storages directory or a storage that a workload replaced by a
// link cannot lead the task out of the pool.
std::vector<std::string> storageSteps(const std::string& storage_id) {
  return {"storages", storage_id};
}

}  // namespace

core::Result<volumeParams> internal::parseVolumeParams(const task::Params& params,
                                                       bool for_create) {
  const task::ParamTable& table = for_create ? kCreateParams : kDeleteParams;
  volumeParams p;
  // Trimming comes before the empty check, so an ID of blanks counts as missing, and the trimmed
  // form is the one that later goes into the paths.
  p.PoolID = std::string(core::TrimSpace(table.Get(params, "pool_id")));
  p.StorageID = std::string(core::TrimSpace(table.Get(params, "storage_id")));
  if (p.PoolID.empty() || p.StorageID.empty()) {
    return core::Fail(core::Finalf("{}: pool_id and storage_id are required", kTask));
  }
  // Both IDs become path elements under the mount base, so they have to pass checkID before a path
  // is built from them.
  KELPO_RETURN_IF_ERROR(checkID(kTask, "pool_id", p.PoolID));
  KELPO_RETURN_IF_ERROR(checkID(kTask, "storage_id", p.StorageID));
  auto project = positive(table.Get(params, "project_id"));
  if (!project) return core::Fail(core::Finalf("{}: a positive project_id is required", kTask));
  // The value is held in 64 bits, so a number too large for a project ID still arrives intact and
  // can be named in the error: 4294967294 passes, 4294967295 is refused.
  if (*project > kMaxProjectID) {
    return core::Fail(
        core::Finalf("{}: project_id {} is above {}", kTask, *project, kMaxProjectID));
  }
  p.ProjectID = *project;
  // applyQuota and clearQuota treat whatever is not "xfs" as ext4, so the type has to be resolved
  // here before it reaches them.
  auto fs_type = resolveFSType(table.Get(params, "fs_type"));
  if (!fs_type) return core::Fail(fs_type.error());
  p.FSType = *fs_type;
  if (for_create) {
    auto size = positive(kCreateParams.Get(params, "size_bytes"));
    if (!size) return core::Fail(core::Finalf("{}: a positive size_bytes is required", kTask));
    p.SizeBytes = *size;
  }
  return p;
}

// 1048576 bytes give 1024 + 0 = 1024 KiB, 1048577 give 1024 + 1 = 1025, and 1 byte gives 0 + 1 =
// 1. A positive size thus never becomes 0, which the quota tools would take as no limit.
int64_t internal::hardLimitKiB(int64_t size_bytes) {
  // (size + 1023) / 1024 without the overflow near the top of the range.
  return size_bytes / 1024 + (size_bytes % 1024 != 0 ? 1 : 0);
}

// The directory is tied to the project first and the limit set second. The limit belongs to the
// project ID, not to the path, so it caps the directory only through that tie. If the first
// command fails, the second is not run.
core::Status internal::applyQuota(const core::Context& ctx, const system::Commander& cmd,
                                  const std::string& fs_type, const std::string& pool_path,
                                  int64_t project_id, const std::string& dir, int64_t limit_kib) {
  const std::string id = std::to_string(project_id);
  if (fs_type == "xfs") {
    // -x turns on the expert commands, which project and limit both need. The -p option names the
    // directory on the command line, so no entry in the projects file is needed.
    KELPO_RETURN_IF_ERROR(quotaStep(
        ctx, cmd, "xfs_quota", {"-x", "-c", fmt::format("project -s -p {} {}", dir, id), pool_path},
        "xfs_quota project"));
    // The k suffix marks the number as KiB: a size of 1048576 bytes arrives as bhard=1024k.
    return quotaStep(ctx, cmd, "xfs_quota",
                     {"-x", "-c", fmt::format("limit -p bhard={}k {}", limit_kib, id), pool_path},
                     "xfs_quota limit");
  }
  // -R also covers what the directory already holds, and +P makes new files and subdirectories
  // inherit the project, so later writes count against the same limit.
  KELPO_RETURN_IF_ERROR(
      quotaStep(ctx, cmd, "chattr", {"-R", "+P", "-p", id, dir}, "chattr project"));
  // The four numbers are block soft, block hard, inode soft and inode hard. Blocks are in KiB
  // without a suffix, so 1048576 bytes become 0 1024 0 0; a 0 leaves that limit unset.
  return quotaStep(ctx, cmd, "setquota",
                   {"-P", id, "0", std::to_string(limit_kib), "0", "0", pool_path}, "setquota");
}

// Needs no directory, because the limit is stored under the project ID; delete calls this after
// the directory is gone. Zero means unlimited to both tools.
core::Status internal::clearQuota(const core::Context& ctx, const system::Commander& cmd,
                                  const std::string& fs_type, const std::string& pool_path,
                                  int64_t project_id) {
  const std::string id = std::to_string(project_id);
  if (fs_type == "xfs") {
    return quotaStep(ctx, cmd, "xfs_quota",
                     {"-x", "-c", fmt::format("limit -p bhard=0 {}", id), pool_path},
                     "xfs_quota clear");
  }
  return quotaStep(ctx, cmd, "setquota", {"-P", id, "0", "0", "0", "0", pool_path},
                   "setquota clear");
}

core::Status internal::writePoolManifest(const system::Files& fs, const task::ParamTable& table,
                                         const std::string& pool_path, const task::Params& params,
                                         const core::LogFunc& log) {
  const std::string text = table.Get(params, "manifest");
  // An empty manifest returns before the log line, so the log shows an update only when one was
  // stored.
  if (text.empty()) return {};
  // The manifest's own checks and directory first, so that a plan shows them; the
  // write is the manifest's own atomic one.
  KELPO_RETURN_IF_ERROR(poolmanifest::Check(text));
  // Runs after the check, so a manifest that is refused does not lead to a new directory.
  if (auto st = fs.MkdirAll(poolmanifest::Dir(pool_path), 0755); !st) {
    return core::Fail(core::Wrap(st.error(), "manifest: mkdir"));
  }
  // The lambda holds pool_path and text by reference, so it must not be kept beyond this call.
  KELPO_RETURN_IF_ERROR(fs.WriteFileWith(poolmanifest::FilePath(pool_path), text, 0644, [&] {
    return poolmanifest::WriteManifest(pool_path, text);
  }));
  log("pool manifest updated");
  return {};
}

std::string CreateTask::Type() const { return "storage-create"; }

core::Result<std::string> CreateTask::Run(const core::Context& ctx, const task::Params& params,
                                          const core::LogFunc& log) const {
  auto p = parseVolumeParams(params, true);
  if (!p) return core::Fail(p.error());
  const std::string pool_path = joinPath(mountBase(), p->PoolID);
  const std::string dir = storageDir(pool_path, p->StorageID);
  KELPO_RETURN_IF_ERROR(checkPool(*guard(), pool_path, p->FSType));
  log(fmt::format("creating storage dir {}", dir));
  auto runner = cmd();
  // The true argument lets the walk create missing steps with mode 0755. The directory must exist
  // before applyQuota, whose tools are given its path.
  if (auto walked = runner->Fs().WalkBeneath(pool_path, storageSteps(p->StorageID), true, 0755);
      !walked) {
    return core::Fail(refusedStep(walked.error(), "mkdir storage dir"));
  }
  const int64_t kib = hardLimitKiB(p->SizeBytes);
  log(fmt::format("applying project quota {} (hard {} KiB) on {}", p->ProjectID, kib, dir));
  KELPO_RETURN_IF_ERROR(applyQuota(ctx, *runner, p->FSType, pool_path, p->ProjectID, dir, kib));
  // The manifest comes last, so a failed directory or quota step leaves the stored one as it was.
  KELPO_RETURN_IF_ERROR(writePoolManifest(runner->Fs(), kCreateParams, pool_path, params, log));
  log("done");
  return std::string();
}

std::string DeleteTask::Type() const { return "storage-delete"; }

core::Result<std::string> DeleteTask::Run(const core::Context& ctx, const task::Params& params,
                                          const core::LogFunc& log) const {
  auto p = parseVolumeParams(params, false);
  if (!p) return core::Fail(p.error());
  const std::string pool_path = joinPath(mountBase(), p->PoolID);
  const std::string dir = storageDir(pool_path, p->StorageID);
  KELPO_RETURN_IF_ERROR(checkPool(*guard(), pool_path, p->FSType));
  // The limit goes only once the data is gone: a removal that fails leaves a storage
  // that still has its quota.
  log(fmt::format("removing storage dir {}", dir));
  auto runner = cmd();
  const system::Files& fs = runner->Fs();
  // Nothing is created on this walk. A storage that is not there gives a false value rather than
  // an error.
  auto walked = fs.WalkBeneath(pool_path, storageSteps(p->StorageID), false, 0);
  if (!walked) return core::Fail(refusedStep(walked.error(), "remove storage dir"));
  // Only the removal is skipped for a missing storage. The quota is still cleared and the manifest
  // stored, so a repeated run can finish a delete that failed after the removal.
  if (*walked) {
    if (auto st = fs.RemoveAll(dir); !st) {
      return core::Fail(core::Wrap(st.error(), "remove storage dir"));
    }
  }
  log(fmt::format("clearing project quota {} on {}", p->ProjectID, pool_path));
  KELPO_RETURN_IF_ERROR(clearQuota(ctx, *runner, p->FSType, pool_path, p->ProjectID));
  KELPO_RETURN_IF_ERROR(writePoolManifest(fs, kDeleteParams, pool_path, params, log));
  log("done");
  return std::string();
}

}  // namespace kelpo::storage
