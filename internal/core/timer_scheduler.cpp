/*
 * Keeps pending calls in a multimap ordered by due time, plus a hash index from id to multimap
 * iterator, so cancelling needs no search by time. Schedule and Cancel change both under one
 * mutex. Loop, on a detached thread, sleeps until the first entry is due, removes it and runs it
 * with the mutex released.
 */
#include "internal/core/timer_scheduler.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/core/thread.h"

namespace kelpo::core {

uint64_t TimerList::Add(TimePoint when, std::function<void()> fn) {
  uint64_t id = ++next_id_;
  // Equal keys go in after existing ones, which keeps calls due together in order; the iterator
  // stays valid while other entries come and go.
  auto it = entries_.emplace(when, Entry{id, std::move(fn)});
  index_.emplace(id, it);
  return id;
}

std::optional<std::function<void()>> TimerList::Remove(uint64_t id) {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  std::function<void()> fn = std::move(it->second->second.fn);
  entries_.erase(it->second);
  index_.erase(it);
  return fn;
}

std::optional<TimerList::TimePoint> TimerList::Earliest() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first;
}

std::function<void()> TimerList::PopEarliest() {
  auto first = entries_.begin();
  std::function<void()> fn = std::move(first->second.fn);
  // The index goes first: the id is read from the entry erased next.
  index_.erase(first->second.id);
  entries_.erase(first);
  return fn;
}

namespace {

// TimerQueue is the timer thread behind SystemScheduler. The thread starts with the
// first call scheduled.
class TimerQueue : public TimerScheduler {
 public:
  TimePoint MonotonicNow() const override { return std::chrono::steady_clock::now(); }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = list_.Add(when, std::move(fn));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    // The new call may be due first: a thread sleeping until 10s must wake to wait for 2s instead.
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) override {
    // Declared outside the locked block, so the function's captures are destroyed after mu_ is
    // released.
    std::optional<std::function<void()>> removed;
    {
      std::lock_guard lock(mu_);
      removed = list_.Remove(id);
    }
    return removed.has_value();
  }

 private:
  void Loop() {
    SetThreadName("kelpo-timer");
    std::unique_lock lock(mu_);
    for (;;) {
      std::optional<TimePoint> first = list_.Earliest();
      if (!first) {
        cv_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < *first) {
        // Cancel does not notify, so this may wake for a removed call; looping back reads the list
        // afresh.
        cv_.wait_until(lock, *first);
        continue;
      }
      std::function<void()> fn = list_.PopEarliest();
      lock.unlock();
      fn();
      fn = nullptr;  // outside the lock: its captures may cancel or schedule
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TimerList list_;
  bool started_ = false;
};

}  // namespace

const std::shared_ptr<TimerScheduler>& SystemScheduler() {
  // Leaked on purpose: the detached thread uses the queue until the process ends.
  static auto* queue = new std::shared_ptr<TimerScheduler>(std::make_shared<TimerQueue>());
  return *queue;
}

}  // namespace kelpo::core
