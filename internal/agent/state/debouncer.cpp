/*
 * Turns bursts of Signal calls into single notifications with two timers. With a positive quiet
 * period, each signal restarts quiet_, while longest_ is started by a burst's first signal alone;
 * whichever expires first runs fire, which clears burst_, stops both timers and notifies after
 * releasing mu_.
 */
#include "internal/agent/state/debouncer.h"

#include <algorithm>

namespace kelpo::state {

debouncer::debouncer(core::Duration d, std::shared_ptr<core::TimeSource> clock,
                     core::Duration max_wait, std::function<void()> notify)
    : d_(d),
      max_wait_(std::max(d, max_wait)),
      clock_(std::move(clock)),
      notify_(std::move(notify)) {}

void debouncer::notify() {
  if (notify_) {
    notify_();
  } else {
    c_.Notify();
  }
}

void debouncer::Signal() {
  if (d_ <= core::Duration::zero()) {
    notify();
    return;
  }
  std::lock_guard lock(mu_);
  const bool first = !burst_;
  burst_ = true;
  if (quiet_) {
    quiet_->Reset(d_);
  } else {
    quiet_ = clock_->AfterFunc(d_, [this] { fire(); });
  }
  if (!first) return;
  if (longest_) {
    longest_->Reset(max_wait_);
  } else {
    longest_ = clock_->AfterFunc(max_wait_, [this] { fire(); });
  }
}

void debouncer::fire() {
  {
    // Signal holds mu_ until both timers exist, so neither pointer is null below.
    std::lock_guard lock(mu_);
    if (!burst_) return;
    burst_ = false;
    // The other timer belongs to the burst just ended.
    quiet_->Stop();
    longest_->Stop();
  }
  notify();
}

void debouncer::Stop() {
  std::lock_guard lock(mu_);
  burst_ = false;
  if (quiet_) quiet_->Stop();
  if (longest_) longest_->Stop();
}

}  // namespace kelpo::state
