// Time as a seam: code that reads the wall clock, waits for a quiet period or runs on a
// period takes a TimeSource (or, for a single reading, a NowFunc), so that tests drive
// it with testing::FakeClock instead of sleeping.
//
// The interface is TimeSource rather than Clock because core::Clock already names the
// steady clock that contexts measure deadlines with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/core/context.h"
#include "internal/core/timer_scheduler.h"
#include "internal/core/waitable.h"

namespace kelpo::core {

using WallTime = std::chrono::system_clock::time_point;

// NowFunc is the type of a handler record's `Now` field; empty means the system clock.
// The handler reads it through an accessor, and a test sets it from a FakeClock:
//
//   core::NowFunc Now;
//   core::WallTime now() const { return core::NowOrSystem(Now); }
using NowFunc = std::function<WallTime()>;

// now(), or the system clock's time when now is empty.
WallTime NowOrSystem(const NowFunc& now);

namespace detail {
struct TimerState;
struct TickerState;
}  // namespace detail

// Timer calls a function once, a duration after it was armed, from its scheduler (the
// system clock's timer thread, or the thread that advances a fake clock), never from
// inside AfterFunc or Reset, so never under the arming caller's locks. Reset and Stop
// are safe from any thread, the function included. Destroying the timer stops it and
// waits for a call in progress on another thread, so the function never outlives what
// it captured: do not destroy a timer while holding a lock that its function takes.
// The function must not throw.
class Timer {
 public:
  // Components get timers from TimeSource::AfterFunc; this is for its implementations.
  Timer(std::shared_ptr<TimerScheduler> scheduler, Duration d, std::function<void()> fn);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Arms the timer to call its function d from now, whether it was pending, had fired
  // or was stopped; true when this replaced a pending call. With d <= 0 the call is due
  // at once, and still made by the scheduler.
  bool Reset(Duration d);
  // Cancels the pending call: true when there was one, which now never runs; false when
  // the function has already been called (it may still be running) or was stopped.
  bool Stop();

 private:
  std::shared_ptr<detail::TimerState> state_;
};

// Ticker signals every period, the first time one period after it starts. It holds one
// tick, like a channel with one slot: a tick that falls due while the last is still
// untaken is dropped, and ticks stay on the schedule of the start (a slow reader sees
// fewer ticks, never a shifted period). Take ticks with WaitAny or TryTake from any
// thread. Destroying the ticker stops it.
class Ticker : public Waitable {
 public:
  // For TimeSource::NewTicker implementations. period must be positive; anything else
  // is a bug and aborts.
  Ticker(std::shared_ptr<TimerScheduler> scheduler, Duration period);
  ~Ticker() override;

  // Ends the ticks and drops an untaken one.
  void Stop();

 private:
  friend struct detail::TickerState;
  std::shared_ptr<detail::TickerState> state_;
};

// TimeSource is the clock that components take: the wall-clock time, one-shot timers
// and tickers. Implementations are safe for use from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The wall-clock time (it may jump, for instance when the system time is set).
  virtual WallTime Now() const = 0;
  // A timer armed to call fn once, d from now, on the time source's timer thread.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A ticker that starts now.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
};

// The real clock: system_clock for Now; timers and tickers measured on the steady clock
// and served by the process's one timer thread, the one that ends contexts at their
// deadlines. Their functions must return quickly, since they delay every other timer.
std::shared_ptr<TimeSource> SystemClock();

}  // namespace kelpo::core
