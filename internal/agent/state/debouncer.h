// debouncer coalesces a burst of change signals into one notification, a quiet period
// after the last signal of the burst.
#pragma once

#include <memory>
#include <mutex>

#include "internal/core/clock.h"
#include "internal/core/waitable.h"

namespace kelpo::state {

// debouncer: Signal may be called from any thread and never blocks; one domain worker
// takes the notifications from C(). The notification queue has one slot, so one
// pending notification stands for any number. The timer is created on the first
// signal and calls fire() from the clock's timer thread.
class debouncer {
 public:
  // A quiet period of zero or less notifies at every signal, without a timer.
  debouncer(core::Duration d, std::shared_ptr<core::TimeSource> clock);
  debouncer(const debouncer&) = delete;
  debouncer& operator=(const debouncer&) = delete;

  // (Re)starts the quiet period; a timer that already fired starts again.
  void Signal();
  core::Notifier& C() { return c_; }
  // Cancels a pending firing.
  void Stop();

 private:
  void fire();

  const core::Duration d_;
  const std::shared_ptr<core::TimeSource> clock_;
  core::Notifier c_;
  std::mutex mu_;
  // Declared last, so that it is destroyed (and a firing in progress finished) before
  // the queue it writes to.
  std::unique_ptr<core::Timer> timer_;
};

}  // namespace kelpo::state
