// FakeGuard: a storage device guard for task tests that run against a FakeCommander,
// where the devices named (/dev/sdb) are not this machine's. It resolves every path
// to itself, takes no disk lock, passes or refuses as scripted, and records what it
// was asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/storage/device_guard.h"

namespace kelpo::testing {

class FakeGuard : public storage::DeviceGuard {
 public:
  // CheckDevice fails with this reason when it is set.
  std::string Refuse;
  // CheckPoolMount fails with this reason when it is set.
  std::string PoolRefuse;

  core::Result<std::string> Resolve(const std::string& device) const override { return device; }

  // Takes no lock: records the device, in order with the checks (Calls()).
  core::Result<LockedDisk> LockDisk(const core::Context&, const system::Files&,
                                    const std::string& device) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("lock " + device);
    return LockedDisk{core::PathLock(), device};
  }

  core::Result<std::string> CheckDevice(const core::Context&, const system::Commander&,
                                        const storage::DeviceRequest& req) const override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    calls_.push_back("check " + req.Device);
    if (!Refuse.empty()) return core::Fail(core::Error(Refuse));
    return req.Device;
  }

  core::Status CheckPoolMount(const std::string& pool_path,
                              const std::string& fs_type) const override {
    std::lock_guard lock(mu_);
    pools_.push_back(pool_path + " " + fs_type);
    if (!PoolRefuse.empty()) return core::Fail(core::Error(PoolRefuse));
    return {};
  }

  std::vector<storage::DeviceRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "lock DEVICE" per LockDisk and "check DEVICE" per CheckDevice call, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // "POOL_PATH FS_TYPE" per CheckPoolMount call.
  std::vector<std::string> Pools() const {
    std::lock_guard lock(mu_);
    return pools_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<storage::DeviceRequest> requests_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<std::string> pools_;
};

}  // namespace kelpo::testing
