/*
 * Implements the context tree as shared states linked by callbacks. Ending a state, by a cancel,
 * its timer or its parent, records the error under the state's lock, wakes the waiters, then runs
 * the registered callbacks one by one with the lock released. A child is such a callback on its
 * parent, so an end travels down the tree on the thread that caused it. The first recorded error
 * stays.
 */
#include "internal/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/timer_scheduler.h"

namespace kelpo::core {
namespace detail {

// DeadlineAfter is now + d, or nothing when that lies beyond any time the process can
// live to see (the sum would overflow the clock, or d exceeds a century).
std::optional<Clock::time_point> DeadlineAfter(Duration d) {
  // About 3.15e18 ns, well inside the 9.22e18 of a signed 64-bit count, which leaves room for the
  // clock's own reading.
  constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);
  if (d >= kForever) return std::nullopt;
  return Clock::now() + d;
}

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  bool cancellable = true;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 0;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  uint64_t timer_id = 0;
  OnDoneHandle parent_link;  // keeps the parent alive and listening

  ~ContextState() {
    // Covers a context dropped while still running; End zeroes timer_id, so an ended one cancels
    // nothing here.
    if (timer_id != 0) SystemScheduler()->Cancel(timer_id);
  }

  void End(const Error& e) {
    std::unique_lock lock(mu);
    if (err || !cancellable) return;
    err = e;
    cv.notify_all();
    // The map is read afresh each round because entries may be unregistered while the lock is
    // released. None can be added meanwhile, since OnDone sees err and calls back directly.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      // Once erased, the call can be found only through running_id, which Unregister waits on.
      callbacks.erase(it);
      lock.unlock();
      fn();
      // Destroyed before relocking: what the callback captured (a child context, say)
      // may unregister from this very state on its way out.
      fn = nullptr;
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    uint64_t t = timer_id;
    timer_id = 0;
    lock.unlock();
    if (t != 0) SystemScheduler()->Cancel(t);
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (auto it = callbacks.find(id); it != callbacks.end()) {
      // Destroyed outside the lock, for the same reason as in End.
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      return;
    }
    // Reached when a callback drops its own handle, or the last reference to the child it has just
    // ended: waiting would then be for this very thread.
    if (running_thread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return running_id != id; });
  }
};

}  // namespace detail

using detail::ContextState;

OnDoneHandle::OnDoneHandle(std::shared_ptr<ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

OnDoneHandle::OnDoneHandle(OnDoneHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

OnDoneHandle& OnDoneHandle::operator=(OnDoneHandle&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

OnDoneHandle::~OnDoneHandle() { Release(); }

void OnDoneHandle::Release() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // Never deleted, so the state still exists while static objects are destroyed at exit.
  static std::shared_ptr<ContextState>* bg = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    return new std::shared_ptr<ContextState>(s);
  }();
  return Context(*bg);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent.Deadline();
  // Background never ends, so there is nothing to listen for and no entry piles up in its map.
  if (!parent.state_->cancellable) return Context(child);
  std::weak_ptr<ContextState> weak = child;
  std::shared_ptr<ContextState> p = parent.state_;
  // If the parent has already ended, OnDone runs this before returning and the child comes back
  // ended. The weak pointer lets an abandoned child go, and its parent_link then removes the
  // callback.
  child->parent_link = parent.OnDone([weak, p] {
    if (auto c = weak.lock()) {
      std::optional<Error> e;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
      }
      c->End(e ? *e : Canceled());
    }
  });
  return Context(child);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  if (deadline == Clock::time_point::max()) return WithCancel(parent);
  Context c = WithCancel(parent);
  {
    std::lock_guard lock(c.state_->mu);
    if (c.state_->err) return c;
    c.state_->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    c.state_->End(DeadlineExceeded());
    return c;
  }
  std::weak_ptr<ContextState> weak = c.state_;
  uint64_t id = SystemScheduler()->Schedule(deadline, [weak] {
    if (auto s = weak.lock()) s->End(DeadlineExceeded());
  });
  std::lock_guard lock(c.state_->mu);
  // The context may have ended between Schedule and this lock; End then saw timer_id 0, so the
  // entry is cancelled here.
  if (c.state_->err) {
    SystemScheduler()->Cancel(id);
  } else {
    c.state_->timer_id = id;
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration d) {
  auto deadline = detail::DeadlineAfter(d);
  if (!deadline) return WithCancel(parent);
  return WithDeadline(parent, *deadline);
}

void Context::Cancel() const { state_->End(Canceled()); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  if (d <= Duration::zero()) return !state_->err;
  auto until = detail::DeadlineAfter(d);
  if (!until) {
    state_->cv.wait(lock, [&] { return state_->err.has_value(); });
    return false;
  }
  // The predicate has the last word, so an end that coincides with the timeout still reports
  // false.
  return !state_->cv.wait_until(lock, *until, [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

OnDoneHandle Context::OnDone(std::function<void()> cb) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    // Unlocked first because cb may lock this state, as the callback in WithCancel does to read
    // err.
    lock.unlock();
    cb();
    return {};
  }
  uint64_t id = ++state_->next_id;
  state_->callbacks.emplace(id, std::move(cb));
  return OnDoneHandle(state_, id);
}

}  // namespace kelpo::core
