// Tests of the debouncer on a fake clock: a burst of signals gives one notification a
// quiet period after the last, and a stop cancels a pending one.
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
