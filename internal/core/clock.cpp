#include "internal/core/clock.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelpo::core {
namespace detail {

using SteadyTime = TimerScheduler::TimePoint;

// Longer waits are cut to a century, so that adding them to the timeline never overflows.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

Duration clampWait(Duration d) { return std::clamp(d, Duration::zero(), kForever); }

// TimerState is shared by a Timer and the scheduler calls it arms. Each arming gets a
// new generation: a call that the scheduler has already begun but that lost the race
// to Stop or Reset finds another generation and does nothing, so "pending" is decided
// under one lock.
struct TimerState : std::enable_shared_from_this<TimerState> {
  TimerState(std::shared_ptr<TimerScheduler> s, std::function<void()> f)
      : scheduler(std::move(s)), fn(std::move(f)) {}

  const std::shared_ptr<TimerScheduler> scheduler;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;  // read without the lock only by the call that claimed it
  uint64_t entry = 0;        // the pending call's id; 0 when none is pending
  uint64_t generation = 0;
  bool running = false;
  std::thread::id runner;

  // Requires mu.
  bool disarm() {
    if (entry == 0) return false;
    scheduler->Cancel(entry);
    entry = 0;
    ++generation;
    return true;
  }

  // Requires mu.
  void arm(Duration d) {
    uint64_t g = ++generation;
    std::weak_ptr<TimerState> weak = weak_from_this();
    entry = scheduler->Schedule(scheduler->MonotonicNow() + clampWait(d), [weak, g] {
      if (auto s = weak.lock()) s->fire(g);
    });
  }

  void fire(uint64_t g) {
    {
      std::lock_guard lock(mu);
      if (g != generation || entry == 0) return;
      entry = 0;
      running = true;
      runner = std::this_thread::get_id();
    }
    if (fn) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

// TickerState is shared by a Ticker and its scheduled calls. A tick is stored under
// the state's lock, so once Stop or the destructor has run no tick can land.
struct TickerState : std::enable_shared_from_this<TickerState> {
  TickerState(std::shared_ptr<TimerScheduler> s, Duration p, Ticker* t)
      : scheduler(std::move(s)), period(p), ticker(t) {}

  const std::shared_ptr<TimerScheduler> scheduler;
  const Duration period;
  std::mutex mu;
  Ticker* ticker;  // null once stopped
  uint64_t entry = 0;
  uint64_t generation = 0;
  SteadyTime due;

  // Requires mu.
  void arm(SteadyTime when) {
    uint64_t g = ++generation;
    due = when;
    std::weak_ptr<TickerState> weak = weak_from_this();
    entry = scheduler->Schedule(when, [weak, g] {
      if (auto s = weak.lock()) s->fire(g);
    });
  }

  // Requires mu.
  void stop() {
    if (entry != 0) scheduler->Cancel(entry);
    entry = 0;
    ++generation;
    ticker = nullptr;
  }

  void fire(uint64_t g) {
    std::lock_guard lock(mu);
    if (g != generation || ticker == nullptr) return;
    entry = 0;
    ticker->Put();
    // The first tick of the schedule still ahead: when this call came late, the ticks
    // it slept through are dropped rather than delivered in a burst.
    SteadyTime now = scheduler->MonotonicNow();
    int64_t behind = now > due ? (now - due) / period : 0;
    arm(due + (behind + 1) * period);
  }
};

}  // namespace detail

WallTime NowOrSystem(const NowFunc& now) { return now ? now() : std::chrono::system_clock::now(); }

Timer::Timer(std::shared_ptr<TimerScheduler> scheduler, Duration d, std::function<void()> fn)
    : state_(std::make_shared<detail::TimerState>(std::move(scheduler), std::move(fn))) {
  std::lock_guard lock(state_->mu);
  state_->arm(d);
}

Timer::~Timer() {
  std::function<void()> fn;
  {
    std::unique_lock lock(state_->mu);
    state_->disarm();
    // From inside its own function the call cannot be waited for; it ends after this.
    if (state_->running && state_->runner == std::this_thread::get_id()) return;
    state_->cv.wait(lock, [this] { return !state_->running; });
    // The call that just ended may have armed the timer again.
    state_->disarm();
    fn = std::move(state_->fn);
  }
  // fn's captures are released here, on the destroying thread, not later on the timer
  // thread by a call that lost the race.
}

bool Timer::Reset(Duration d) {
  std::lock_guard lock(state_->mu);
  bool was_pending = state_->disarm();
  state_->arm(d);
  return was_pending;
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  return state_->disarm();
}

Ticker::Ticker(std::shared_ptr<TimerScheduler> scheduler, Duration period) {
  if (period <= Duration::zero()) {
    std::fprintf(stderr, "core::Ticker: non-positive period %lld ns\n",
                 static_cast<long long>(period.count()));
    std::abort();
  }
  period = std::min(period, detail::kForever);
  state_ = std::make_shared<detail::TickerState>(std::move(scheduler), period, this);
  std::lock_guard lock(state_->mu);
  state_->arm(state_->scheduler->MonotonicNow() + period);
}

Ticker::~Ticker() {
  std::lock_guard lock(state_->mu);
  state_->stop();
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stop();
  Clear();
}

namespace {

class SystemTimeSource : public TimeSource {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<Timer>(SystemScheduler(), d, std::move(fn));
  }

  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<Ticker>(SystemScheduler(), period);
  }
};

}  // namespace

std::shared_ptr<TimeSource> SystemClock() {
  static auto* instance = new std::shared_ptr<TimeSource>(std::make_shared<SystemTimeSource>());
  return *instance;
}

}  // namespace kelpo::core
