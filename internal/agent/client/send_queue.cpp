#include "internal/agent/client/send_queue.h"

#include <algorithm>
#include <utility>

namespace kelpo::client {

SendQueue::SendQueue(std::size_t capacity)
    : capacity_(capacity), wake_slack_(std::max<std::size_t>(1, capacity / 4)) {}

bool SendQueue::Push(v1::ConnectRequest msg, const core::Context& ctx, uint64_t tag) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() < capacity_) {
      items_.push_back(item{std::move(msg), tag});
      not_empty_.notify_one();
      return true;
    }
  }
  // Full: wait, and let the context's end wake this producer. The callback takes
  // the lock so that its notification cannot slip between a check and the wait.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    not_full_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (items_.size() < capacity_) {
      items_.push_back(item{std::move(msg), tag});
      not_empty_.notify_one();
      return true;
    }
    if (ctx.Done()) return false;
    not_full_.wait(lock);
  }
}

bool SendQueue::TryPush(v1::ConnectRequest msg, uint64_t tag) {
  std::lock_guard lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(item{std::move(msg), tag});
  not_empty_.notify_one();
  return true;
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
  // Producers waiting for room are woken once a quarter of the queue is free, not at
  // every Pop: while a task prints faster than the stream drains, a wake-up per
  // message costs the sender a system call and the producer two context switches
  // per line, which doubled the CPU time of streaming a task's log.
  if (items_.size() + wake_slack_ <= capacity_) not_full_.notify_all();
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
