#include "internal/core/path_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/fs.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::core {
namespace {

// Unlocked, the read-change-write below loses updates almost every run; under the
// lock every append survives.
TEST(PathLock, SerialisesReadChangeWriteOnOnePath) {
  testing::TempDir dir;
  testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  std::string file;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 200; ++i) {
        auto guard = LockPath(Context::Background(), "/etc/fstab");
        ASSERT_TRUE(guard);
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
  testing::TempDir dir;
  testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  auto a = LockPath(Context::Background(), "/etc/fstab");
  std::thread other([] { auto b = LockPath(Context::Background(), "/etc/exports"); });
  other.join();  // would hang if the paths shared a lock
  auto moved = std::move(a);
}

// The cross-process lock: a child process holding the lock keeps the parent out
// until it lets go; threads of one process exclude each other as processes do.
TEST(CrossProcessLock, SerialisesProcessesAndThreads) {
  testing::TempDir dir;
  testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  const std::string log = dir.Join("log");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = LockPath(Context::Background(), "/etc/fstab");
    if (!lock) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    ::usleep(300 * 1000);
    if (!WriteFileAtomic(log, "child", 0600)) ::_exit(4);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    auto lock = LockPath(Context::Background(), "/etc/fstab");
    ASSERT_TRUE(lock) << lock.error().Message();
    // The child wrote before it let go.
    auto text = ReadFile(log);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "child");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 50; ++i) {
        auto lock = LockNamed(Context::Background(), "disk-7:0");
        ASSERT_TRUE(lock);
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 200);
}

TEST(CrossProcessLock, WaitEndsWithTheContext) {
  testing::TempDir dir;
  testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  auto held = LockPath(Context::Background(), "/etc/exports");
  ASSERT_TRUE(held);
  const auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto second = LockPath(ctx, "/etc/exports");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "lock /etc/exports: context deadline exceeded");
  EXPECT_TRUE(second.error().Is(ErrorKind::kDeadlineExceeded));
  // Another path is free meanwhile, and the first is free once its guard is gone.
  EXPECT_TRUE(LockPath(Context::Background(), "/etc/fstab"));
  held = PathLock();
  EXPECT_TRUE(LockPath(Context::Background(), "/etc/exports"));
}

TEST(CrossProcessLock, TryLockAnswersAtOnce) {
  testing::TempDir dir;
  testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  auto held = LockPath(Context::Background(), "/run/kelpo-migrate");
  ASSERT_TRUE(held);
  auto busy = TryLockPath("/run/kelpo-migrate");
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_FALSE(busy->Held());
  held = PathLock();
  auto free = TryLockPath("/run/kelpo-migrate");
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_TRUE(free->Held());
  EXPECT_FALSE(TryLockPath("/run/kelpo-migrate")->Held());
}

// A look (a plan) creates nothing: with no lock file no one holds the lock; with one,
// it shares it with other looks, waits while a changer holds it, and keeps a changer
// waiting while it holds it.
TEST(CrossProcessLock, ALookCreatesNothingAndWaitsForAChanger) {
  testing::TempDir dir;
  testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  const auto look = [](const Context& ctx, const std::string& path) {
    return LockPath(ctx, path, LockUse::kLook);
  };
  {
    auto path = look(Context::Background(), "/etc/fstab");
    auto named = LockNamed(Context::Background(), "disk-7:0", LockUse::kLook);
    auto tried = TryLockPath("/run/kelpo-migrate", LockUse::kLook);
    for (const auto* lock : {&path, &named, &tried}) {
      ASSERT_TRUE(*lock) << lock->error().Message();
      EXPECT_TRUE((*lock)->Held());
    }
    EXPECT_FALSE(dir.Exists("locks"));
    // A move hands the hold on.
    PathLock moved = std::move(*path);
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(path->Held());
  }

  auto changer = LockPath(Context::Background(), "/etc/fstab");
  ASSERT_TRUE(changer);
  const std::string before = dir.Read("locks/path%2Fetc%2Ffstab");
  const auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto waited = look(ctx, "/etc/fstab");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "lock /etc/fstab: context deadline exceeded");
  EXPECT_FALSE(TryLockPath("/etc/fstab", LockUse::kLook)->Held());
  changer = PathLock();

  auto first = look(Context::Background(), "/etc/fstab");
  auto second = TryLockPath("/etc/fstab", LockUse::kLook);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Held() && second->Held()) << "looks share the lock";
  EXPECT_FALSE(TryLockPath("/etc/fstab")->Held()) << "a changer waits for the looks";
  EXPECT_EQ(dir.Read("locks/path%2Fetc%2Ffstab"), before);
}

}  // namespace
}  // namespace kelpo::core
