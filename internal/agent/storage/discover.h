// storage-discover: the node's whole disks as candidates for storage pools, with
// their identities, partitions, protection and any pool they already hold. The
// storage state producer runs it in-process to build the storage state document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/storage/lsblk.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::storage {

// Result is the storage-discover result document: the devices in lsblk order, JSON
// null when there is none.
struct Result {
  std::vector<Device> Devices;

  void WriteJSON(core::JsonWriter& w) const;
};

// DiscoverTask is the storage-discover handler. It reads no parameter, changes
// nothing on the node and uses the default run policy. Where udev has no record of a
// disk or partition, its file system and labels come from blkid's probe, as the
// device guard's do.
class DiscoverTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // Where disks that udev has no record of are found, for fillFromProbe: SysClassBlock
  // or "/sys/class/block", UdevData or "/run/udev/data".
  ProbeDirs probeDirs() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string SysClassBlock;
  std::string UdevData;
};

}  // namespace kelpo::storage
