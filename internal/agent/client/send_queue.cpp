#include "internal/agent/client/send_queue.h"

#include <algorithm>
#include <utility>

namespace kelpo::client {

SendQueue::SendQueue(std::size_t capacity)
    : capacity_(capacity), wake_slack_(std::max<std::size_t>(1, capacity / 4)) {}

bool SendQueue::Push(v1::ConnectRequest msg, const core::Context& ctx, uint64_t tag) {
  return push(std::span(&msg, 1), ctx, tag) == 1;
}

std::size_t SendQueue::PushAll(std::span<v1::ConnectRequest> msgs, const core::Context& ctx) {
  return push(msgs, ctx, 0);
}

std::size_t SendQueue::push(std::span<v1::ConnectRequest> msgs, const core::Context& ctx,
                            uint64_t tag) {
  std::size_t done = 0;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) done = fillLocked(msgs, 0, tag);
    if (done == msgs.size()) return done;
  }
  // Wait in line, and let the context's end wake this producer. The callback takes
  // the lock so that its notification cannot slip between a check and the wait; it is
  // registered before the lock is taken, since it runs at once on an ended context.
  waiter self;
  auto wake = ctx.OnDone([this, &self] {
    std::lock_guard lock(mu_);
    self.woken = true;
    self.cv.notify_one();
  });
  std::unique_lock lock(mu_);
  waiters_.push_back(&self);
  for (;;) {
    if (waiters_.front() == &self) {
      done = fillLocked(msgs, done, tag);
      if (done == msgs.size()) break;
    }
    if (ctx.Done()) break;
    self.woken = false;
    self.cv.wait(lock, [&self] { return self.woken; });
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  // The turn passes on with whatever room is left.
  wakeFirstLocked(1);
  return done;
}

bool SendQueue::TryPush(v1::ConnectRequest msg, uint64_t tag) {
  std::lock_guard lock(mu_);
  return fillLocked(std::span(&msg, 1), 0, tag) == 1;
}

std::size_t SendQueue::fillLocked(std::span<v1::ConnectRequest> msgs, std::size_t from,
                                  uint64_t tag) {
  const std::size_t n = std::min(msgs.size() - from, capacity_ - items_.size());
  for (std::size_t i = from; i < from + n; ++i) items_.push_back(item{std::move(msgs[i]), tag});
  if (n > 0) not_empty_.notify_one();
  return from + n;
}

void SendQueue::wakeFirstLocked(std::size_t free) {
  if (waiters_.empty() || items_.size() + free > capacity_) return;
  waiter* first = waiters_.front();
  if (first->woken) return;
  first->woken = true;
  first->cv.notify_one();
}

std::optional<v1::ConnectRequest> SendQueue::Pop(const core::Context& ctx, uint64_t* tag) {
  if (ctx.Done()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return popLocked(tag);
  }
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    if (!items_.empty()) return popLocked(tag);
    not_empty_.wait(lock);
  }
}

std::optional<v1::ConnectRequest> SendQueue::TryPop(uint64_t* tag) {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  return popLocked(tag);
}

v1::ConnectRequest SendQueue::popLocked(uint64_t* tag) {
  v1::ConnectRequest msg = std::move(items_.front().msg);
  if (tag != nullptr) *tag = items_.front().tag;
  items_.pop_front();
  // The first producer in line is woken once a quarter of the queue is free, not at
  // every Pop: while a task prints faster than the stream drains, a wake-up per
  // message costs the sender a system call and the producer two context switches
  // per line, which doubled the CPU time of streaming a task's log.
  wakeFirstLocked(wake_slack_);
  return msg;
}

bool SendQueue::HasMore() const {
  std::lock_guard lock(mu_);
  return !items_.empty();
}

std::size_t SendQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace kelpo::client
