#include "internal/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/core/text.h"
#include "internal/core/timer_scheduler.h"

namespace kelpo::testing {

// Timeline is the scheduler behind a FakeClock: a monotonic reading that only Advance
// and Jump move, the wall-clock reading beside it, and the calls armed on them.
class FakeClock::Timeline : public core::TimerScheduler {
 public:
  explicit Timeline(core::WallTime start) : wall_(start) {}

  TimePoint MonotonicNow() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    return list_.Add(when, std::move(fn));
  }

  bool Cancel(uint64_t id) override {
    std::optional<std::function<void()>> removed;
    {
      std::lock_guard lock(mu_);
      removed = list_.Remove(id);
    }
    return removed.has_value();
  }

  core::WallTime WallNow() const {
    std::lock_guard lock(mu_);
    return wall_;
  }

  void SetWall(core::WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return list_.Size();
  }

  // Runs the calls due by now + d in time order; with `late`, time moves to the end
  // first, otherwise to each call's due time before it runs. `op` names the caller in
  // failure reports.
  void Run(const char* op, core::Duration d, bool late) {
    if (d < core::Duration::zero()) {
      ADD_FAILURE() << "FakeClock::" << op << "(" << core::FormatDuration(d)
                    << "): time only moves forward";
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (advancing_ == std::this_thread::get_id()) {
        ADD_FAILURE() << "FakeClock::" << op << " called from a timer function";
        return;
      }
    }
    std::lock_guard serial(run_mu_);
    TimePoint target;
    {
      std::lock_guard lock(mu_);
      advancing_ = std::this_thread::get_id();
      target = mono_ + d;
      if (late) moveTo(target);
    }
    for (;;) {
      std::function<void()> fn;  // destroyed after the lock is released
      {
        std::lock_guard lock(mu_);
        std::optional<TimePoint> first = list_.Earliest();
        if (!first || *first > target) {
          moveTo(target);
          advancing_ = {};
          return;
        }
        // A call armed with a non-positive delay is due in the past: time stays put.
        moveTo(std::max(*first, mono_));
        fn = list_.PopEarliest();
      }
      fn();
    }
  }

 private:
  // Requires mu_.
  void moveTo(TimePoint t) {
    wall_ += std::chrono::duration_cast<core::WallTime::duration>(t - mono_);
    mono_ = t;
  }

  mutable std::mutex mu_;
  TimePoint mono_{};
  core::WallTime wall_;
  core::TimerList list_;
  std::thread::id advancing_;
  std::mutex run_mu_;  // serializes Run calls
};

FakeClock::FakeClock(core::WallTime start) : timeline_(std::make_shared<Timeline>(start)) {}

FakeClock::~FakeClock() = default;

core::WallTime FakeClock::Now() const { return timeline_->WallNow(); }

std::unique_ptr<core::Timer> FakeClock::AfterFunc(core::Duration d, std::function<void()> fn) {
  return std::make_unique<core::Timer>(timeline_, d, std::move(fn));
}

std::unique_ptr<core::Ticker> FakeClock::NewTicker(core::Duration period) {
  return std::make_unique<core::Ticker>(timeline_, period);
}

void FakeClock::Advance(core::Duration d) { timeline_->Run("Advance", d, false); }

void FakeClock::Jump(core::Duration d) { timeline_->Run("Jump", d, true); }

void FakeClock::Set(core::WallTime t) { timeline_->SetWall(t); }

size_t FakeClock::Pending() const { return timeline_->Size(); }

core::NowFunc FakeClock::NowFunc() const {
  return [timeline = timeline_] { return timeline->WallNow(); };
}

}  // namespace kelpo::testing
