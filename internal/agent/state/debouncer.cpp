/*
 * With a positive d_, each signal pushes one lazily made timer back by d_, so only the burst's end
 * reaches the notifier; mu_ serialises Signal and Stop over timer_.
 */
#include "internal/agent/state/debouncer.h"

namespace kelpo::state {

debouncer::debouncer(core::Duration d, std::shared_ptr<core::TimeSource> clock)
    : d_(d), clock_(std::move(clock)) {}

void debouncer::Signal() {
  std::lock_guard lock(mu_);
  if (d_ <= core::Duration::zero()) {
    c_.Notify();
    return;
  }
  if (timer_) {
    timer_->Reset(d_);
    return;
  }
  timer_ = clock_->AfterFunc(d_, [this] { fire(); });
}

void debouncer::fire() { c_.Notify(); }

void debouncer::Stop() {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
}

}  // namespace kelpo::state
