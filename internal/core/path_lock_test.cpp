#include "internal/core/path_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelpo::core {
namespace {

// Unlocked, the read-change-write below loses updates almost every run; under the
// lock every append survives.
TEST(PathLock, SerialisesReadChangeWriteOnOnePath) {
  std::string file;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 200; ++i) {
        auto guard = LockPath("/etc/fstab");
        std::string copy = file;
        std::this_thread::yield();
        copy += static_cast<char>('a' + t);
        file = copy;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(file.size(), 8u * 200u);
}

TEST(PathLock, OtherPathsDoNotWait) {
  auto a = LockPath("/etc/fstab");
  std::thread other([] { auto b = LockPath("/etc/exports"); });
  other.join();  // would hang if the paths shared a lock
  auto moved = std::move(a);
}

}  // namespace
}  // namespace kelpo::core
