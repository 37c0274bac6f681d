// NFS exports of storage pools: storage-enable-export makes sure the kernel NFS
// server runs, adds the pool's line to /etc/exports and re-exports;
// storage-disable-export removes the line and re-exports. The line format is owned
// here; the removal routine is shared with pool teardown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/storage/pool_fields.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"

namespace kelpo::storage {

// ExportTaskFields are the fields that both export tasks hold, with their accessors.
class ExportTaskFields : public PoolFields {
 public:
  // ExportsPath, or "/etc/exports".
  std::string exportsPath() const;

  std::string ExportsPath;
};

// EnableExportTask is the storage-enable-export handler. Parameters: "pool_id" and
// "subnet" (the client specification, default "10.10.0.0/24"). Uses the default run
// policy; repeated runs keep one line and re-export each time.
class EnableExportTask : public task::Task, public ExportTaskFields {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;
};

// DisableExportTask is the storage-disable-export handler. Parameter: "pool_id".
// Never installs the NFS server; runs nothing when the pool is not exported.
class DisableExportTask : public task::Task, public ExportTaskFields {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;
};

// The steps of the two tasks, for this package and its tests.
namespace internal {

// checkSubnet accepts an empty subnet (the default applies), "*", an IPv4 or IPv6
// address with an optional prefix length, or a host name of labels of letters,
// digits and dashes (none empty, none beginning or ending with a dash); the error,
// final, names the parameter.
[[nodiscard]] core::Status checkSubnet(std::string_view subnet);

// exportLine is "PATH CLIENTS(rw,sync,no_subtree_check,root_squash)".
std::string exportLine(std::string_view path, std::string_view clients);

// exportsHasPath: some line that is not blank or comment has the path as its first
// field; clients and options play no part.
bool exportsHasPath(std::string_view text, std::string_view path);

// ensureExportEntry appends line to the exports file unless the path is exported
// already (an existing line stays as it is) and answers whether it did. The cycle
// runs under the file's path lock.
[[nodiscard]] core::Result<bool> ensureExportEntry(const core::Context& ctx,
                                                   const system::Files& fs,
                                                   const std::string& exports_path,
                                                   const std::string& export_path,
                                                   const std::string& line);

// ensureNFSServer installs nfs-kernel-server when exportfs is not on the search path,
// then enables and starts its unit, on every run.
[[nodiscard]] core::Status ensureNFSServer(const core::Context& ctx, const system::Commander& cmd,
                                           const core::LogFunc& log);

}  // namespace internal

}  // namespace kelpo::storage
