// Storages: directories inside a pool, each capped by a file-system project quota
// under the project ID that the control plane assigns. storage-create makes the
// directory and applies the quota, storage-delete removes the directory and then lifts
// the quota; both walk from the pool root without following links, and both may store
// a new copy of the pool manifest sent with them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/agent/storage/pool_fields.h"
#include "internal/agent/task/params.h"
#include "internal/agent/task/task.h"

namespace kelpo::storage {

// CreateTask is the storage-create handler. Like DeleteTask, it works only on a pool
// that is mounted with project quotas. Parameters: "pool_id", "storage_id",
// "project_id", "fs_type", "size_bytes" and "manifest". Uses the default run policy;
// a repeated run sets the same project and limit again.
class CreateTask : public task::Task, public PoolFields {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;
};

// DeleteTask is the storage-delete handler. Parameters as CreateTask's without
// "size_bytes". A storage already gone is no error.
class DeleteTask : public task::Task, public PoolFields {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;
};

// The steps of the two tasks, for this package and its tests.
namespace internal {

// The largest project ID: the quota tools take 32-bit IDs, and 4294967295 means none.
inline constexpr int64_t kMaxProjectID = 4294967294;

// volumeParams are the checked parameters of a storage task.
struct volumeParams {
  std::string PoolID;
  std::string StorageID;
  int64_t ProjectID = 0;
  std::string FSType;     // "xfs" or "ext4"
  int64_t SizeBytes = 0;  // create only
};

// parseVolumeParams checks the parameters in order: both IDs present, the pool and
// storage ID rules, a project_id from 1 to kMaxProjectID, the file-system type, and
// for create a positive size_bytes. The first failure is returned.
[[nodiscard]] core::Result<volumeParams> parseVolumeParams(const task::Params& params,
                                                           bool for_create);

// hardLimitKiB rounds a size in bytes up to whole KiB.
int64_t hardLimitKiB(int64_t size_bytes);

// applyQuota marks dir as project `project_id` and sets the project's hard block
// limit on the pool; clearQuota sets the limits back to none. The tools' output is
// dropped; only a failure reaches the caller.
[[nodiscard]] core::Status applyQuota(const core::Context& ctx, const system::Commander& cmd,
                                      const std::string& fs_type, const std::string& pool_path,
                                      int64_t project_id, const std::string& dir,
                                      int64_t limit_kib);
[[nodiscard]] core::Status clearQuota(const core::Context& ctx, const system::Commander& cmd,
                                      const std::string& fs_type, const std::string& pool_path,
                                      int64_t project_id);

// writePoolManifest stores the "manifest" parameter as the pool's manifest, through
// the file layer fs, when it is non-empty and logs "pool manifest updated".
[[nodiscard]] core::Status writePoolManifest(const system::Files& fs, const task::ParamTable& table,
                                             const std::string& pool_path,
                                             const task::Params& params, const core::LogFunc& log);

}  // namespace internal

}  // namespace kelpo::storage
