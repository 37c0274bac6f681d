// Threads with an explicit stack size: the size the thread gets, and a refused thread
// as an error.
#include "internal/core/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <thread>

namespace kelpo::core {
namespace {

using namespace std::chrono_literals;

// A guard against a hung test, not a speed requirement.
constexpr auto kPatience = 20s;

TEST(StartDetachedTest, ThreadGetsTheRequestedStack) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t min = static_cast<std::size_t>(::sysconf(_SC_THREAD_STACK_MIN));
  struct Case {
    std::size_t requested;
    std::size_t want;
  };
  const Case cases[] = {
      {256 * 1024, 256 * 1024},
      {2 * 1024 * 1024, 2 * 1024 * 1024},
      // A part of a page is rounded up to the whole page.
      {256 * 1024 + 1, 256 * 1024 + page},
      // Below the system's minimum (and zero) the minimum is used.
      {0, min},
      {1, min},
  };
  for (const auto& c : cases) {
    std::promise<std::size_t> seen;
    auto status = StartDetached(c.requested, [&seen] { seen.set_value(CurrentStackSize()); });
    ASSERT_TRUE(status.has_value()) << c.requested << ": " << status.error().Message();
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready) << c.requested;
    // glibc may hand the thread the cached stack of an exited one, up to four times the
    // size asked for; never a smaller one.
    const std::size_t size = got.get();
    EXPECT_GE(size, c.want) << c.requested;
    EXPECT_LE(size, 4 * c.want) << c.requested;
  }
}

TEST(StartDetachedTest, RefusedThreadIsAnErrorAndDropsTheFunction) {
  // No address space holds this stack, on any board: seven eighths of all addresses
  // (half of them would still fit in a 32-bit one).
  const std::size_t impossible = std::numeric_limits<std::size_t>::max() / 8 * 7;
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  auto status = StartDetached(impossible, [captured, &ran] { ran = true; });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Kind(), ErrorKind::kOs);
  EXPECT_EQ(status.error().Code(), EAGAIN);
  EXPECT_EQ(status.error().Message(), "resource temporarily unavailable");
  EXPECT_FALSE(ran);
  // The function and its captures were released, not leaked.
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(StartDetachedTest, FunctionAndCapturesAreReleasedWhenTheThreadEnds) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::promise<void> ran;
  ASSERT_TRUE(StartDetached(64 * 1024, [captured = std::move(captured), &ran] {
                ran.set_value();
              }).has_value());
  ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kelpo::core
