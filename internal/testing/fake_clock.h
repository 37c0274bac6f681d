// FakeClock: a core::TimeSource whose time moves only when the test moves it, so that
// debouncing, tickers and handshake ages are tested without sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/core/clock.h"

namespace kelpo::testing {

// FakeClock stands still until Advance(d), which moves it forward by d and, on the
// calling thread, runs every timer function and stores every ticker tick that falls due
// on the way, in time order, each seeing Now() at its own due time (calls due at the
// same time run in the order they were armed; a tick due while the last is untaken is
// dropped, as with the real ticker). A due time is reached inclusively: a 500 ms timer
// fires within Advance(500ms). A timer armed with d <= 0 fires at the next Advance,
// Advance(0) included. Set(t) moves only the wall-clock reading, as a change of the
// system time would: timers and tickers measure elapsed time and ignore it.
//
// Timers and tickers run the system clock's own code against the fake timeline, so
// their contract is the same. Safe for use from any thread; concurrent Advance and Jump
// calls run one after the other. Either one called from inside a timer function, or
// with a negative d, is reported as a test failure and does nothing. Timers and tickers
// may outlive the clock, and then never fire.
class FakeClock : public core::TimeSource {
 public:
  // 2026-01-01T00:00:00Z.
  static constexpr core::WallTime kDefaultStart{std::chrono::seconds(1'767'225'600)};

  explicit FakeClock(core::WallTime start = kDefaultStart);
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock() override;

  core::WallTime Now() const override;
  std::unique_ptr<core::Timer> AfterFunc(core::Duration d, std::function<void()> fn) override;
  std::unique_ptr<core::Ticker> NewTicker(core::Duration period) override;

  void Advance(core::Duration d);
  // Moves the time forward by d in one step, then runs what fell due on the way, each
  // call seeing the final time: what a process sees after a suspend, or when its timer
  // thread was held up. A ticker delivers one tick for the whole gap.
  void Jump(core::Duration d);
  void Set(core::WallTime t);

  // The timers and tickers armed on this clock: a stopped or destroyed timer leaves it,
  // a running ticker always counts once.
  size_t Pending() const;

  // A NowFunc that reads this clock, for a handler record's Now field. It stays valid
  // after the clock is gone, frozen at its last reading.
  core::NowFunc NowFunc() const;

 private:
  class Timeline;
  std::shared_ptr<Timeline> timeline_;
};

}  // namespace kelpo::testing
