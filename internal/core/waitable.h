// One-slot signals and a wait for the first of several, for worker loops that serve
// "a tick, a notification or the end of the context, whichever comes first":
//
//   while (core::Waitable* fired = core::WaitAny(ctx, {ticker.get(), &notifier})) {
//     if (fired == &notifier) Refresh(); else Reconcile();
//   }
#pragma once

#include <initializer_list>
#include <mutex>
#include <vector>

#include "internal/core/context.h"

namespace kelpo::core {

namespace detail {
struct Waiter;
class WaiterRegistration;
}  // namespace detail

// Waitable is a one-slot signal: at most one is pending, and any number of signals
// given before it is taken stand for one. Safe for use from any thread. It must outlive
// every WaitAny call that names it.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Takes the pending signal without waiting; false when there was none.
  bool TryTake();

 protected:
  // Stores a signal and wakes the waiters; false when one was pending already.
  bool Put();
  // Drops a pending signal.
  void Clear();

 private:
  friend Waitable* WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources);
  friend class detail::WaiterRegistration;

  std::mutex mu_;
  bool pending_ = false;
  std::vector<detail::Waiter*> waiters_;
};

// Notifier is the one-slot notification queue of a worker: producers call Notify, which
// never blocks, and the worker takes the notification through WaitAny or TryTake.
class Notifier : public Waitable {
 public:
  // Stores a notification; false when one was pending, so this one is folded into it.
  bool Notify() { return Put(); }
};

// WaitAny blocks until one of `sources` holds a signal, takes it and returns that
// source, or returns nullptr once ctx has ended. The context's end wins: a call made
// after it returns nullptr at once and leaves pending signals in place. When several
// sources are ready, any one of them may be served, though repeated calls do not starve
// any of them. Safe to call from several threads on shared sources; each
// signal is taken by one caller. No polling: the caller sleeps until woken.
Waitable* WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources);

}  // namespace kelpo::core
