// debouncer coalesces a burst of change signals into one notification, a quiet period
// after the last signal of the burst, or a maximum wait after its first, whichever
// comes first: a steady stream of changes is still collected every maximum wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/core/clock.h"
#include "internal/core/waitable.h"

namespace kelpo::state {

// The longest a burst of signals holds back its notification, counted from its first
// signal.
inline constexpr core::Duration kDefaultMaxWait = std::chrono::seconds(5);

// debouncer: Signal may be called from any thread and never blocks. Each notification
// goes to `notify` when one is given, else to C(), from which one worker takes them;
// that queue has one slot, so one pending notification stands for any number. The
// timers are created on the first signal and call fire() from the clock's timer thread
// (an event loop's, for the runner's clock), which also calls notify.
class debouncer {
 public:
  // A quiet period of zero or less notifies at every signal, without a timer. The
  // maximum wait is never shorter than the quiet period.
  debouncer(core::Duration d, std::shared_ptr<core::TimeSource> clock,
            core::Duration max_wait = kDefaultMaxWait, std::function<void()> notify = nullptr);
  debouncer(const debouncer&) = delete;
  debouncer& operator=(const debouncer&) = delete;

  // (Re)starts the quiet period; the first signal of a burst also starts the maximum
  // wait.
  void Signal();
  core::Notifier& C() { return c_; }
  // Cancels a pending firing.
  void Stop();

 private:
  // Ends the burst and notifies; a timer of a burst already ended does nothing.
  void fire();
  // Called without mu_.
  void notify();

  const core::Duration d_;
  const core::Duration max_wait_;
  const std::shared_ptr<core::TimeSource> clock_;
  const std::function<void()> notify_;
  core::Notifier c_;
  std::mutex mu_;
  bool burst_ = false;  // a signal came that no notification has answered yet
  // Declared last, so that they are destroyed (and a firing in progress finished)
  // before the queue they write to.
  std::unique_ptr<core::Timer> quiet_;
  std::unique_ptr<core::Timer> longest_;
};

}  // namespace kelpo::state
