/*
 * Chooses between a set field and its default at every call, storing nothing back.
 */
#include "internal/agent/storage/pool_fields.h"

#include "internal/agent/storage/pool.h"

namespace kelpo::storage {

std::shared_ptr<const system::Commander> PoolFields::cmd() const { return system::OrExec(Cmd); }

std::string PoolFields::mountBase() const {
  // A set base is returned unchanged, trailing slash included.
  return MountBase.empty() ? std::string(kDefaultMountBase) : MountBase;
}

std::shared_ptr<const DeviceGuard> PoolFields::guard() const { return OrSystemGuard(Guard); }

}  // namespace kelpo::storage
