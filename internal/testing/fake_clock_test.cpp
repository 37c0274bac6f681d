// FakeClock: time that moves only on Advance, timers and tickers driven by it, and the
// debouncer and domain worker shapes that the state runner builds on them.
#include "internal/testing/fake_clock.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/waitable.h"

namespace kelpo::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Only stops a broken build from hanging; nothing here should come near it.
constexpr auto kHangGuard = seconds(60);

constexpr core::WallTime kStart = FakeClock::kDefaultStart;

TEST(FakeClockTest, MovesOnlyWhenTold) {
  FakeClock clock;
  core::NowFunc now = clock.NowFunc();
  EXPECT_EQ(clock.Now(), kStart);
  EXPECT_EQ(core::NowOrSystem(now), kStart);

  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.Now(), kStart + milliseconds(1500));
  EXPECT_EQ(now(), kStart + milliseconds(1500));

  const core::WallTime elsewhere = kStart - hours(48);
  clock.Set(elsewhere);
  EXPECT_EQ(now(), elsewhere);
  clock.Advance(seconds(1));
  EXPECT_EQ(clock.Now(), elsewhere + seconds(1));

  FakeClock other(elsewhere);
  EXPECT_EQ(other.Now(), elsewhere);
}

TEST(FakeClockTest, AdvanceRunsDueTimersInTimeOrderAtTheirTimes) {
  FakeClock clock;
  std::vector<std::string> runs;
  auto at = [&](const char* name, milliseconds d) {
    return clock.AfterFunc(d, [&clock, &runs, name] {
      runs.push_back(fmt::format("{} at {}ms", name, (clock.Now() - kStart) / milliseconds(1)));
    });
  };
  auto t300 = at("c", milliseconds(300));
  auto t100 = at("a", milliseconds(100));
  auto t200 = at("b", milliseconds(200));
  auto t100b = at("a2", milliseconds(100));
  auto later = at("later", seconds(1));
  EXPECT_EQ(clock.Pending(), 5u);

  clock.Advance(milliseconds(250));
  EXPECT_THAT(runs, ElementsAre("a at 100ms", "a2 at 100ms", "b at 200ms"));
  EXPECT_EQ(clock.Now(), kStart + milliseconds(250));

  clock.Advance(milliseconds(50));  // a due time is reached inclusively
  EXPECT_THAT(runs, ElementsAre("a at 100ms", "a2 at 100ms", "b at 200ms", "c at 300ms"));
  EXPECT_EQ(clock.Pending(), 1u);
}

TEST(FakeClockTest, TimerArmedByATimerFunctionFiresWithinTheSameAdvance) {
  FakeClock clock;
  std::vector<milliseconds> runs;
  auto record = [&] {
    runs.push_back(std::chrono::duration_cast<milliseconds>(clock.Now() - kStart));
  };
  std::unique_ptr<core::Timer> inner, beyond;
  auto outer = clock.AfterFunc(milliseconds(100), [&] {
    record();
    inner = clock.AfterFunc(milliseconds(50), record);
    beyond = clock.AfterFunc(milliseconds(150), record);
  });
  clock.Advance(milliseconds(200));
  EXPECT_THAT(runs, ElementsAre(milliseconds(100), milliseconds(150)));
  clock.Advance(milliseconds(50));
  EXPECT_THAT(runs, ElementsAre(milliseconds(100), milliseconds(150), milliseconds(250)));
}

TEST(FakeClockTest, TimerResetStopAndDestroy) {
  FakeClock clock;
  int calls = 0;
  auto timer = clock.AfterFunc(milliseconds(100), [&] { ++calls; });

  clock.Advance(milliseconds(50));
  EXPECT_TRUE(timer->Reset(milliseconds(100)));  // replaces the call due at 100ms with 150ms
  EXPECT_EQ(clock.Pending(), 1u);  // a debouncer reset at every signal queues no garbage
  clock.Advance(milliseconds(99));
  EXPECT_EQ(calls, 0);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(calls, 1);
  clock.Advance(hours(1));
  EXPECT_EQ(calls, 1);  // once
  EXPECT_FALSE(timer->Stop());

  EXPECT_FALSE(timer->Reset(milliseconds(10)));  // a timer that fired starts again
  clock.Advance(milliseconds(10));
  EXPECT_EQ(calls, 2);

  timer->Reset(milliseconds(10));
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(hours(1));
  EXPECT_EQ(calls, 2);

  // Due at once, yet still run by the next Advance and never by the arming call.
  EXPECT_FALSE(timer->Reset(-milliseconds(5)));
  EXPECT_EQ(calls, 2);
  clock.Advance(core::Duration::zero());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.Now(), kStart + milliseconds(150) + hours(2) + milliseconds(10));

  timer->Reset(milliseconds(10));
  EXPECT_EQ(clock.Pending(), 1u);
  timer.reset();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(hours(1));
  EXPECT_EQ(calls, 3);
}

TEST(FakeClockTest, SetMovesTheWallClockButNoTimer) {
  FakeClock clock;
  core::WallTime fired_at{};
  auto timer = clock.AfterFunc(seconds(10), [&] { fired_at = clock.Now(); });
  clock.Set(kStart + hours(1));
  clock.Set(kStart - hours(1));
  EXPECT_EQ(fired_at, core::WallTime{});
  clock.Advance(seconds(10));
  EXPECT_EQ(fired_at, kStart - hours(1) + seconds(10));
}

TEST(FakeClockTest, TickerKeepsOneTickOnTheScheduleOfItsStart) {
  FakeClock clock;
  clock.Advance(milliseconds(300));  // the schedule starts with the ticker, not the clock
  auto ticker = clock.NewTicker(seconds(1));
  EXPECT_EQ(clock.Pending(), 1u);

  clock.Advance(milliseconds(999));
  EXPECT_FALSE(ticker->TryTake());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(ticker->TryTake());
  EXPECT_FALSE(ticker->TryTake());

  // Three ticks fall due while none is taken: one is kept, two are dropped.
  clock.Advance(milliseconds(3500));
  EXPECT_TRUE(ticker->TryTake());
  EXPECT_FALSE(ticker->TryTake());
  // The next one keeps the phase of the start: 5 s after it, not 1 s after the backlog.
  clock.Advance(milliseconds(499));
  EXPECT_FALSE(ticker->TryTake());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(ticker->TryTake());

  clock.Advance(seconds(1));
  ticker->Stop();  // drops the untaken tick and ends the ticks
  EXPECT_FALSE(ticker->TryTake());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(seconds(10));
  EXPECT_FALSE(ticker->TryTake());

  auto destroyed = clock.NewTicker(seconds(1));
  destroyed.reset();
  EXPECT_EQ(clock.Pending(), 0u);
}

// After a stall the late calls run at once: a timer sees the time it runs at, and a
// ticker delivers one tick for the whole gap, not a burst, then keeps its phase.
TEST(FakeClockTest, JumpRunsLateCallsAndTheTickerSkipsAhead) {
  FakeClock clock;
  auto ticker = clock.NewTicker(seconds(1));
  core::WallTime timer_ran{};
  bool taken_mid_stall = false;
  auto timer = clock.AfterFunc(milliseconds(2500), [&] {
    timer_ran = clock.Now();
    taken_mid_stall = ticker->TryTake();
  });

  clock.Jump(milliseconds(3500));
  EXPECT_EQ(timer_ran, kStart + milliseconds(3500));
  // The ticker's call for 1 s ran before the timer; catching up 2 s and 3 s as well
  // would have put a second tick in the slot.
  EXPECT_TRUE(taken_mid_stall);
  EXPECT_FALSE(ticker->TryTake());
  clock.Advance(milliseconds(499));
  EXPECT_FALSE(ticker->TryTake());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(ticker->TryTake());
}

// The state runner's debouncer: the first signal creates the timer, each later one
// resets it, so a burst ends in one call a quiet period after its last signal.
class Debouncer {
 public:
  Debouncer(core::TimeSource& clock, core::Duration quiet, std::function<void()> fn)
      : clock_(clock), quiet_(quiet), fn_(std::move(fn)) {}

  void Signal() {
    if (!timer_) {
      timer_ = clock_.AfterFunc(quiet_, fn_);
    } else {
      timer_->Reset(quiet_);
    }
  }

 private:
  core::TimeSource& clock_;
  core::Duration quiet_;
  std::function<void()> fn_;
  std::unique_ptr<core::Timer> timer_;
};

TEST(FakeClockTest, DebouncerCallsOnceAQuietPeriodAfterTheLastSignal) {
  struct Case {
    const char* name;
    int signals;
    milliseconds gap;
    std::vector<milliseconds> calls;  // since the first signal
  };
  const Case cases[] = {
      {"one signal", 1, milliseconds(0), {milliseconds(500)}},
      {"burst 100ms apart", 5, milliseconds(100), {milliseconds(900)}},
      {"just inside the quiet period", 3, milliseconds(499), {milliseconds(1498)}},
      // A signal at the instant the period ends comes after the call.
      {"at the end of the quiet period",
       3,
       milliseconds(500),
       {milliseconds(500), milliseconds(1000), milliseconds(1500)}},
      {"apart", 3, milliseconds(600), {milliseconds(500), milliseconds(1100), milliseconds(1700)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::vector<milliseconds> calls;
    Debouncer debouncer(clock, milliseconds(500), [&] {
      calls.push_back(std::chrono::duration_cast<milliseconds>(clock.Now() - kStart));
    });
    for (int i = 0; i < c.signals; ++i) {
      if (i > 0) clock.Advance(c.gap);
      debouncer.Signal();
    }
    clock.Advance(seconds(10));
    EXPECT_EQ(calls, c.calls);
  }
}

// The state runner's domain worker: whichever comes first of a tick, a notification
// and the end of the context, one at a time. A tick that falls due while the worker is
// busy is served right after; the ticks beyond it are dropped.
TEST(FakeClockTest, WorkerServesTicksNotificationsAndTheEnd) {
  constexpr auto kPeriod = seconds(30);
  FakeClock clock;
  auto ticker = clock.NewTicker(kPeriod);
  core::Notifier queue, progress, busy, release;
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  core::Context guard = core::Context::WithTimeout(ctx, kHangGuard);

  std::mutex mu;
  std::vector<std::string> served;
  auto servedCount = [&] {
    std::lock_guard lock(mu);
    return served.size();
  };
  auto waitServed = [&](size_t n) {
    while (servedCount() < n) {
      if (core::WaitAny(guard, {&progress}) == nullptr) return false;
    }
    return true;
  };

  std::thread worker([&] {
    int ticks = 0;
    while (core::Waitable* fired = core::WaitAny(ctx, {ticker.get(), &queue})) {
      if (fired == ticker.get() && ++ticks == 2) {
        busy.Notify();
        core::WaitAny(guard, {&release});
      }
      {
        std::lock_guard lock(mu);
        served.push_back(fired == &queue ? "notification" : "tick");
      }
      progress.Notify();
    }
    std::lock_guard lock(mu);
    served.push_back("end");
  });

  queue.Notify();
  ASSERT_TRUE(waitServed(1));
  clock.Advance(kPeriod);
  ASSERT_TRUE(waitServed(2));

  clock.Advance(kPeriod);
  ASSERT_EQ(core::WaitAny(guard, {&busy}), &busy);
  clock.Advance(3 * kPeriod);  // three ticks fall due while the worker is busy
  queue.Notify();
  queue.Notify();  // folded into the first
  release.Notify();
  ASSERT_TRUE(waitServed(5));

  ctx.Cancel();
  worker.join();
  std::sort(served.begin() + 3, served.begin() + 5);  // either may be served first
  EXPECT_THAT(served, ElementsAre("notification", "tick", "tick", "notification", "tick", "end"));
  EXPECT_FALSE(ticker->TryTake());
  EXPECT_FALSE(queue.TryTake());
}

TEST(FakeClockTest, TimersAndTickersMayOutliveTheClock) {
  auto clock = std::make_unique<FakeClock>();
  int calls = 0;
  auto timer = clock->AfterFunc(seconds(1), [&] { ++calls; });
  auto ticker = clock->NewTicker(seconds(1));
  core::NowFunc now = clock->NowFunc();
  clock->Advance(milliseconds(500));
  clock.reset();
  EXPECT_EQ(now(), kStart + milliseconds(500));
  EXPECT_TRUE(timer->Reset(seconds(1)));
  EXPECT_TRUE(timer->Stop());
  ticker->Stop();
  EXPECT_EQ(calls, 0);
}

TEST(FakeClockTest, MisuseIsReportedAsAFailure) {
  FakeClock clock;
  EXPECT_NONFATAL_FAILURE(clock.Advance(-seconds(1)), "time only moves forward");
  EXPECT_NONFATAL_FAILURE(clock.Jump(-seconds(1)), "time only moves forward");
  EXPECT_EQ(clock.Now(), kStart);

  auto timer = clock.AfterFunc(seconds(1), [&] { clock.Advance(seconds(1)); });
  EXPECT_NONFATAL_FAILURE(clock.Advance(seconds(1)), "called from a timer function");
  EXPECT_EQ(clock.Now(), kStart + seconds(1));
}

}  // namespace
}  // namespace kelpo::testing
