// Tests of the debouncer on a fake clock: a burst of signals gives one notification a
// quiet period after the last, a stream that never falls quiet one every maximum wait,
// and a stop cancels a pending one.
#include "internal/agent/state/debouncer.h"

#include <gtest/gtest.h>

#include "internal/testing/fake_clock.h"

namespace kelpo::state {
namespace {

using namespace std::chrono_literals;
using kelpo::testing::FakeClock;

TEST(DebouncerTest, ABurstNotifiesOnceAQuietPeriodAfterItsLastSignal) {
  auto clock = std::make_shared<FakeClock>();
  debouncer d(500ms, clock);
  for (int i = 0; i < 10; ++i) {
    d.Signal();
    clock->Advance(100ms);
  }
  EXPECT_FALSE(d.C().TryTake()) << "notified inside the burst";
  clock->Advance(399ms);
  EXPECT_FALSE(d.C().TryTake()) << "notified before the quiet period ended";
  clock->Advance(1ms);
  EXPECT_TRUE(d.C().TryTake());
  clock->Advance(10s);
  EXPECT_FALSE(d.C().TryTake()) << "one burst, two notifications";

  // The timer that fired starts again on the next signal.
  d.Signal();
  clock->Advance(500ms);
  EXPECT_TRUE(d.C().TryTake());
}

TEST(DebouncerTest, AStreamThatNeverFallsQuietNotifiesEveryMaximumWait) {
  auto clock = std::make_shared<FakeClock>();
  debouncer d(500ms, clock);
  // A signal every 400 ms: the quiet period never passes. Each notification comes 5 s
  // after the first signal of its burst; the next signal starts the next burst.
  std::chrono::milliseconds since_first = 0ms;
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    while (since_first + 400ms < 5s) {
      d.Signal();
      clock->Advance(400ms);
      since_first += 400ms;
      EXPECT_FALSE(d.C().TryTake()) << "notified " << since_first.count() << " ms into the burst";
    }
    d.Signal();
    clock->Advance(5s - since_first - 1ms);
    EXPECT_FALSE(d.C().TryTake()) << "notified before the maximum wait";
    clock->Advance(1ms);
    EXPECT_TRUE(d.C().TryTake()) << "no notification at the maximum wait";
    clock->Advance(200ms);
    since_first = 0ms;
  }
  // Then quiet: the burst's quiet period ends it, as it would any burst.
  d.Signal();
  clock->Advance(500ms);
  EXPECT_TRUE(d.C().TryTake());
  clock->Advance(10s);
  EXPECT_FALSE(d.C().TryTake()) << "the maximum wait of an ended burst notified";
}

TEST(DebouncerTest, TheMaximumWaitIsNeverShorterThanTheQuietPeriod) {
  auto clock = std::make_shared<FakeClock>();
  debouncer d(8s, clock);
  d.Signal();
  clock->Advance(8s - 1ms);
  EXPECT_FALSE(d.C().TryTake());
  clock->Advance(1ms);
  EXPECT_TRUE(d.C().TryTake());
}

TEST(DebouncerTest, OnePendingNotificationStandsForMany) {
  auto clock = std::make_shared<FakeClock>();
  debouncer d(500ms, clock);
  d.Signal();
  clock->Advance(600ms);
  d.Signal();
  clock->Advance(600ms);
  EXPECT_TRUE(d.C().TryTake());
  EXPECT_FALSE(d.C().TryTake());
}

TEST(DebouncerTest, StopCancelsThePendingFiring) {
  auto clock = std::make_shared<FakeClock>();
  debouncer d(500ms, clock);
  d.Stop();  // before any signal: nothing to stop
  d.Signal();
  d.Stop();
  clock->Advance(1s);
  EXPECT_FALSE(d.C().TryTake());
}

TEST(DebouncerTest, NoQuietPeriodNotifiesAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  for (core::Duration quiet : {core::Duration::zero(), core::Duration(-1s)}) {
    debouncer d(quiet, clock);
    d.Signal();
    d.Signal();
    EXPECT_TRUE(d.C().TryTake());
    EXPECT_FALSE(d.C().TryTake());
    EXPECT_EQ(clock->Pending(), 0u) << "a timer was armed";
  }
}

}  // namespace
}  // namespace kelpo::state
