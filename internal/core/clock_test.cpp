// The system clock: real timers and tickers on the shared timer thread, and the races
// between arming, stopping, firing and destroying (meant for the sanitizer build).
// Waits here are real but short, and only lower bounds of time are asserted.
#include "internal/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpo::core {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Only stops a broken build from hanging; nothing here should come near it.
constexpr auto kHangGuard = std::chrono::seconds(60);

// Waits for one signal on n; false when the guard ran out.
bool waitFor(Notifier& n) {
  return WaitAny(Context::WithTimeout(Context::Background(), kHangGuard), {&n}) == &n;
}

TEST(NowFuncTest, FallsBackToTheSystemClockWhenEmpty) {
  auto before = std::chrono::system_clock::now();
  WallTime from_empty = NowOrSystem(nullptr);
  WallTime from_system = SystemClock()->Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, from_empty);
  EXPECT_LE(from_empty, from_system);
  EXPECT_LE(from_system, after);

  const WallTime fixed{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(NowOrSystem([fixed] { return fixed; }), fixed);
}

TEST(SystemTimerTest, CallsOnceOnTheTimerThreadAfterTheDuration) {
  Notifier fired;
  std::thread::id on;
  const auto start = SteadyClock::now();
  SteadyClock::time_point at;
  auto timer = SystemClock()->AfterFunc(milliseconds(20), [&] {
    on = std::this_thread::get_id();
    at = SteadyClock::now();
    fired.Notify();
  });
  ASSERT_TRUE(waitFor(fired));
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_GE(at - start, milliseconds(20));
  EXPECT_FALSE(timer->Stop());
}

// The function takes the lock that the caller holds while arming; run on the caller's
// thread, it would deadlock.
TEST(SystemTimerTest, NeverRunsOnTheArmingThreadEvenWhenDue) {
  std::mutex mu;
  Notifier fired;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu);
    timer = SystemClock()->AfterFunc(Duration::zero(), [&] {
      std::lock_guard inner(mu);
      fired.Notify();
    });
  }
  ASSERT_TRUE(waitFor(fired));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(timer->Reset(-milliseconds(1)));
  }
  EXPECT_TRUE(waitFor(fired));
}

TEST(SystemTimerTest, StopCancelsAPendingCallAndResetArmsAgain) {
  std::atomic<int> calls = 0;
  Notifier fired;
  auto timer = SystemClock()->AfterFunc(std::chrono::hours(1), [&] {
    ++calls;
    fired.Notify();
  });
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());

  EXPECT_FALSE(timer->Reset(milliseconds(1)));  // stopped: nothing was pending
  ASSERT_TRUE(waitFor(fired));
  EXPECT_FALSE(timer->Stop());  // already called

  EXPECT_FALSE(timer->Reset(milliseconds(1)));  // a timer that fired starts again
  ASSERT_TRUE(waitFor(fired));
  EXPECT_EQ(calls, 2);

  EXPECT_FALSE(timer->Reset(std::chrono::hours(1)));
  EXPECT_TRUE(timer->Reset(Duration::max()));  // replaces the pending call; never overflows
  EXPECT_TRUE(timer->Stop());
}

TEST(SystemTimerTest, DestroyingReleasesTheFunctionAtOnce) {
  auto captured = std::make_shared<int>(0);
  auto timer = SystemClock()->AfterFunc(std::chrono::hours(1), [captured] { ++*captured; });
  EXPECT_EQ(captured.use_count(), 2);
  timer.reset();
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(*captured, 0);
}

TEST(SystemTimerTest, DestroyingWaitsForACallInProgress) {
  Notifier entered;
  std::atomic<bool> finished = false;
  auto timer = SystemClock()->AfterFunc(Duration::zero(), [&] {
    entered.Notify();
    std::this_thread::sleep_for(milliseconds(20));
    finished = true;
  });
  ASSERT_TRUE(waitFor(entered));
  timer.reset();
  EXPECT_TRUE(finished);
}

TEST(SystemTimerTest, FunctionMayDestroyItsOwnTimer) {
  std::mutex mu;
  std::unique_ptr<Timer> timer;
  Notifier done;
  {
    std::lock_guard lock(mu);
    timer = SystemClock()->AfterFunc(Duration::zero(), [&] {
      std::lock_guard inner(mu);
      timer.reset();
      done.Notify();
    });
  }
  ASSERT_TRUE(waitFor(done));
  std::lock_guard lock(mu);
  EXPECT_EQ(timer, nullptr);
}

// Every arming ends in exactly one way: its call runs, or a Stop or Reset reports that
// it cancelled it. Three threads arm and stop one timer while the timer thread fires it.
TEST(SystemTimerTest, RacingResetAndStopAccountForEveryArming) {
  std::atomic<int> calls = 0, armings = 1, cancelled = 0;
  auto timer = SystemClock()->AfterFunc(microseconds(50), [&] { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        if ((i + t) % 4 == 0) {
          if (timer->Stop()) ++cancelled;
        } else {
          ++armings;
          if (timer->Reset(microseconds(i % 5 * 10))) ++cancelled;
        }
        if (i % 64 == 0) std::this_thread::sleep_for(microseconds(100));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  if (timer->Stop()) ++cancelled;
  timer.reset();  // waits for a call still in progress
  EXPECT_EQ(calls + cancelled, armings);
}

// A function that runs after its timer is gone would touch freed memory here.
TEST(SystemTimerTest, NoCallOutlivesItsTimer) {
  for (int i = 0; i < 2000; ++i) {
    auto counter = std::make_unique<int>(0);
    auto timer = SystemClock()->AfterFunc(microseconds(i % 4 * 5), [p = counter.get()] {
      std::this_thread::yield();
      ++*p;
    });
    // Sweeps the moment of destruction across the timer thread's wake-up.
    std::this_thread::sleep_for(microseconds(i % 50));
    timer.reset();
    counter.reset();
  }
}

TEST(SystemTickerTest, TicksEveryPeriodFromItsStart) {
  constexpr auto kPeriod = milliseconds(10);
  Context ctx = Context::WithTimeout(Context::Background(), kHangGuard);
  const auto start = SteadyClock::now();
  auto ticker = SystemClock()->NewTicker(kPeriod);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(WaitAny(ctx, {ticker.get()}), ticker.get());
    EXPECT_GE(SteadyClock::now() - start, i * kPeriod) << "tick " << i;
  }
}

TEST(SystemTickerTest, StopEndsTheTicks) {
  auto ticker = SystemClock()->NewTicker(milliseconds(1));
  Context guard = Context::WithTimeout(Context::Background(), kHangGuard);
  ASSERT_EQ(WaitAny(guard, {ticker.get()}), ticker.get());
  ticker->Stop();
  Context window = Context::WithTimeout(Context::Background(), milliseconds(30));
  EXPECT_EQ(WaitAny(window, {ticker.get()}), nullptr);
  EXPECT_TRUE(window.Err()->Is(ErrorKind::kDeadlineExceeded));
}

// Tickers destroyed while the timer thread is storing their ticks.
TEST(SystemTickerTest, DestroyingRacesTheTimerThread) {
  for (int i = 0; i < 500; ++i) {
    auto ticker = SystemClock()->NewTicker(microseconds(20));
    if (i % 2 == 0) std::this_thread::sleep_for(microseconds(i % 7 * 10));
    if (i % 3 == 0) ticker->Stop();
    ticker.reset();
  }
}

}  // namespace
}  // namespace kelpo::core
