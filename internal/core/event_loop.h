// EventLoop: one thread serving the agent's idle work (descriptors becoming readable,
// timers, signals and work posted from other threads) through epoll, so that waiting
// costs one thread however many things are waited for.
//
//   auto loop = core::EventLoop::New();
//   (*loop)->Watch(std::move(fd), [](int fd) { /* read what is ready, briefly */ });
//   auto timer = (*loop)->Clock()->AfterFunc(1s, [] { ... });
//   (*loop)->Run(ctx);  // on the thread that serves them, until ctx ends
#pragma once

#include <signal.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/fd.h"
#include "internal/core/timer_scheduler.h"

namespace kelpo::core {

// EventLoop calls every callback on the thread in Run, one at a time, so callbacks
// must be short: longer work goes to a worker thread. Watch, Unwatch, Post and the
// timers of Clock() may be used from any thread, callbacks included. A callback that
// another thread unwatches or cancels may still be running, or about to run once,
// when that call returns: callbacks hold what they touch through shared_ptr.
//
// As a TimerScheduler the loop runs its scheduled functions on its timerfd (steady
// clock), in time order; they are served only while Run runs.
class EventLoop : public TimerScheduler, public std::enable_shared_from_this<EventLoop> {
 public:
  // The epoll, wake-up eventfd and timerfd descriptors; the system's error when one of
  // them cannot be had.
  [[nodiscard]] static Result<std::shared_ptr<EventLoop>> New();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() override;

  // Serves callbacks until ctx ends, then returns once the round of ready descriptors
  // it is in has been served. Called by one thread at a time; it may be called again
  // afterwards.
  void Run(const Context& ctx);

  // Runs fn on the loop thread, after the work posted before it.
  void Post(std::function<void()> fn);

  // Takes fd and calls on_ready(fd) on the loop thread while it is readable (or has
  // an error or hang-up to report), until on_ready returns false or Unwatch is called;
  // the loop closes fd after that. The id is never 0.
  [[nodiscard]] Result<uint64_t> Watch(Fd fd, std::function<bool(int fd)> on_ready);
  // Stops calling the watch's callback and closes its descriptor once no call of it is
  // in progress. Unknown ids are ignored.
  void Unwatch(uint64_t id);

  // Reads the signals of `set` through a signalfd and calls on_signal with each one's
  // number. Only signals blocked in every thread reach a signalfd; blocking them is
  // the caller's part.
  [[nodiscard]] Result<uint64_t> WatchSignals(const sigset_t& set,
                                              std::function<void(int signo)> on_signal);

  // A TimeSource whose timers and tickers are served by this loop, with the system
  // clock's Now. Valid as long as the timers it made hold it.
  std::shared_ptr<TimeSource> Clock();

  // TimerScheduler.
  TimePoint MonotonicNow() const override;
  uint64_t Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

 private:
  struct watch;
  EventLoop(Fd epoll, Fd wake, Fd timer);

  void wake();
  void runPosted();
  void runDueTimers();
  // Requires mu_: sets the timerfd to the earliest scheduled call, or disarms it.
  void armTimerFd();
  void dispatch(uint64_t id);
  // Requires mu_.
  std::shared_ptr<watch> remove(uint64_t id);

  const Fd epoll_;
  const Fd wake_;
  const Fd timer_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<watch>> watches_;
  uint64_t next_watch_ = 0;
  std::deque<std::function<void()>> posted_;
  TimerList timers_;
};

}  // namespace kelpo::core
