// The fields that every task working inside pools holds: the commander and the base
// directory under which pools are mounted.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/storage/device_guard.h"
#include "internal/agent/system/commander.h"

namespace kelpo::storage {

// PoolFields: Cmd, MountBase and Guard, read through accessors that supply the
// defaults.
class PoolFields {
 public:
  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // MountBase, or "/var/lib/kelpo/storage/pools".
  std::string mountBase() const;
  // Guard, or the guard of the machine's own devices and mounts.
  std::shared_ptr<const DeviceGuard> guard() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string MountBase;
  std::shared_ptr<const DeviceGuard> Guard;
};

}  // namespace kelpo::storage
