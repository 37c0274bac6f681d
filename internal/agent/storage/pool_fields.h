// The fields that every task working inside pools holds: the commander and the base
// directory under which pools are mounted.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/system/commander.h"

namespace kelpo::storage {

// PoolFields: Cmd and MountBase, read through accessors that supply the defaults.
class PoolFields {
 public:
  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // MountBase, or "/var/lib/kelpo/storage/pools".
  std::string mountBase() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string MountBase;
};

}  // namespace kelpo::storage
