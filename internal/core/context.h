// Cancellation contexts with deadlines, after the usual tree model: a child ends when
// its parent ends, when it is cancelled, or when its deadline passes. Deadlines are
// served by one shared timer thread, never a thread per context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/core/error.h"

namespace kelpo::core {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// OnDoneHandle unregisters its callback when destroyed. If the callback is running
// on another thread at that moment, the destructor waits for it to return, so the
// callback never outlives what it captured.
class [[nodiscard]] OnDoneHandle {
 public:
  OnDoneHandle() = default;
  OnDoneHandle(std::shared_ptr<detail::ContextState> state, uint64_t id);
  OnDoneHandle(OnDoneHandle&& other) noexcept;
  OnDoneHandle& operator=(OnDoneHandle&& other) noexcept;
  OnDoneHandle(const OnDoneHandle&) = delete;
  OnDoneHandle& operator=(const OnDoneHandle&) = delete;
  ~OnDoneHandle();
  void Release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Context is a cheap, copyable handle; all copies share one state. Safe for use
// from any thread. Cancel() ends this context and its children, never its parent.
class Context {
 public:
  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Duration d);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  // Ends the context with "context canceled" (no effect when it has already ended).
  // Cancelling Background is a no-op.
  void Cancel() const;

  // Nothing while the context runs; afterwards the canceled or deadline error.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps until d passes (true) or the context ends (false). d <= 0 returns at
  // once, reporting whether the context still runs.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs cb once when the context ends (at once, on this thread, if it already has).
  // The callback must not block for long; it runs on the thread that ended the context.
  OnDoneHandle OnDone(std::function<void()> cb) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace kelpo::core
