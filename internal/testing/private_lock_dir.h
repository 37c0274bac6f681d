// PrivateLockDir: the task locks of one test binary in a temporary directory of its
// own, so that handlers run by the tests never create or wait on the machine's lock
// directory (/run/kelpo-agent/locks), nor on a lock that a real task holds there.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::testing {

// PrivateLockDir points KELPO_AGENT_LOCK_DIR at a fresh temporary directory for the
// whole run of the binary. Register it once per test binary, at namespace scope:
//   const auto* const kLocks = ::testing::AddGlobalTestEnvironment(new PrivateLockDir);
// Child processes that a test starts through ChildProcess do not inherit it (that
// strips every KELPO_AGENT_ variable); they are given their own where it matters.
class PrivateLockDir : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace kelpo::testing
