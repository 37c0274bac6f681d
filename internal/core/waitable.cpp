#include "internal/core/waitable.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace kelpo::core {
namespace detail {

// Waiter is the sleep of one WaitAny call. Sources wake it while holding their own
// lock, and the registration leaves them under that lock, so a waiter is never woken
// after its call has returned.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }

  void Sleep() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return woken; });
    woken = false;
  }
};

// WaiterRegistration puts a waiter on every source's list for its lifetime.
class WaiterRegistration {
 public:
  WaiterRegistration(Waiter& waiter, std::initializer_list<Waitable*> sources)
      : waiter_(waiter), sources_(sources) {
    for (Waitable* s : sources_) {
      std::lock_guard lock(s->mu_);
      s->waiters_.push_back(&waiter_);
    }
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

  ~WaiterRegistration() {
    for (Waitable* s : sources_) {
      std::lock_guard lock(s->mu_);
      s->waiters_.erase(std::find(s->waiters_.begin(), s->waiters_.end(), &waiter_));
    }
  }

 private:
  Waiter& waiter_;
  std::initializer_list<Waitable*> sources_;
};

}  // namespace detail

bool Waitable::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool Waitable::Put() {
  std::lock_guard lock(mu_);
  if (pending_) return false;
  pending_ = true;
  for (detail::Waiter* w : waiters_) w->Wake();
  return true;
}

void Waitable::Clear() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

Waitable* WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources) {
  // Each call on a thread starts its scan one source further on, so a source that is
  // always ready cannot keep the others waiting.
  thread_local size_t rotation = 0;
  const size_t start = rotation++;
  auto take = [&]() -> Waitable* {
    for (size_t i = 0; i < sources.size(); ++i) {
      Waitable* s = sources.begin()[(start + i) % sources.size()];
      if (s->TryTake()) return s;
    }
    return nullptr;
  };

  if (ctx.Done()) return nullptr;
  if (Waitable* s = take()) return s;

  detail::Waiter waiter;
  detail::WaiterRegistration registration(waiter, sources);
  OnDoneHandle on_done = ctx.OnDone([&waiter] { waiter.Wake(); });
  for (;;) {
    // Registered before looking, so a signal given after a look wakes the sleep below.
    if (ctx.Done()) return nullptr;
    if (Waitable* s = take()) return s;
    waiter.Sleep();
  }
}

}  // namespace kelpo::core
