#include "internal/core/path_lock.h"

#include <map>

namespace kelpo::core {

PathLock LockPath(const std::string& path) {
  // One mutex per path for the life of the process: the set of files edited this way
  // is small and fixed, so entries are never reclaimed.
  static std::mutex* table_mu = new std::mutex;
  static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard<std::mutex> g(*table_mu);
    auto& slot = (*table)[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  return PathLock(std::move(m));
}

}  // namespace kelpo::core
