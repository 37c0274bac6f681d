// Scheduled callbacks on a monotonic timeline: the process's one timer thread, which
// serves context deadlines and the system clock's timers, and the interface through
// which a test clock drives the same timer and ticker code on a timeline of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

namespace kelpo::core {

// TimerScheduler runs each scheduled function once, at its time or later. Implementations
// are safe for use from any thread and never call a function while holding a lock that
// Schedule or Cancel take, so a function may schedule and cancel freely.
class TimerScheduler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TimerScheduler() = default;

  // The current point of the scheduler's timeline.
  virtual TimePoint MonotonicNow() const = 0;
  // Queues fn to run at `when` (as soon as possible when that has passed); returns an
  // id, never 0. Calls due at the same time run in the order they were scheduled.
  virtual uint64_t Schedule(TimePoint when, std::function<void()> fn) = 0;
  // Removes a call that has not started; true when it was pending and now never runs.
  virtual bool Cancel(uint64_t id) = 0;
};

// The shared timer thread, started on first use and never stopped. Its functions run
// one at a time on that thread, so each must return quickly.
const std::shared_ptr<TimerScheduler>& SystemScheduler();

// TimerList holds scheduled calls in time order for a TimerScheduler implementation.
// Not thread-safe: the owner guards it with its lock, and destroys the functions that
// Remove and PopEarliest hand back after releasing that lock, since what they capture
// may call back into the scheduler on destruction.
class TimerList {
 public:
  using TimePoint = TimerScheduler::TimePoint;

  uint64_t Add(TimePoint when, std::function<void()> fn);
  // The call's function when it was pending, nothing otherwise.
  std::optional<std::function<void()>> Remove(uint64_t id);
  std::optional<TimePoint> Earliest() const;
  // Removes the earliest call (the first added among equals); the list must not be empty.
  std::function<void()> PopEarliest();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using Entries = std::multimap<TimePoint, Entry>;

  Entries entries_;
  std::unordered_map<uint64_t, Entries::iterator> index_;
  uint64_t next_id_ = 0;
};

}  // namespace kelpo::core
