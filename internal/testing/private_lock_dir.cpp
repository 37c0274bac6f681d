/*
 * Creates the directory before setting the variable that names it, and undoes both in reverse
 * order.
 */
#include "internal/testing/private_lock_dir.h"

namespace kelpo::testing {

void PrivateLockDir::SetUp() {
  dir_ = std::make_unique<TempDir>();
  env_ = std::make_unique<ScopedEnv>("KELPO_AGENT_LOCK_DIR", dir_->Join("locks"));
}

void PrivateLockDir::TearDown() {
  env_.reset();
  dir_.reset();
}

}  // namespace kelpo::testing
