// debouncer coalesces a burst of change signals into one notification, a quiet period
// after the last signal of the burst, or a maximum wait after its first, whichever
// comes first: a steady stream of changes is still collected every maximum wait.
#pragma once

#include <memory>
#include <mutex>

#include "internal/core/clock.h"
#include "internal/core/waitable.h"

namespace kelpo::state {

// The longest a burst of signals holds back its notification, counted from its first
// signal.
inline constexpr core::Duration kDefaultMaxWait = std::chrono::seconds(5);

// debouncer: Signal may be called from any thread and never blocks; one domain worker
// takes the notifications from C(). The notification queue has one slot, so one
// pending notification stands for any number. The timers are created on the first
// signal and call fire() from the clock's timer thread.
class debouncer {
 public:
  // A quiet period of zero or less notifies at every signal, without a timer. The
  // maximum wait is never shorter than the quiet period.
  debouncer(core::Duration d, std::shared_ptr<core::TimeSource> clock,
            core::Duration max_wait = kDefaultMaxWait);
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

  const core::Duration d_;
  const core::Duration max_wait_;
  const std::shared_ptr<core::TimeSource> clock_;
  core::Notifier c_;
  std::mutex mu_;
  bool burst_ = false;  // a signal came that no notification has answered yet
  // Declared last, so that they are destroyed (and a firing in progress finished)
  // before the queue they write to.
  std::unique_ptr<core::Timer> quiet_;
  std::unique_ptr<core::Timer> longest_;
};

}  // namespace kelpo::state
