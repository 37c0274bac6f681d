#include "internal/core/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

namespace kelpo::core {
namespace {

// epoll data of the loop's own descriptors; watches count up from 1.
constexpr uint64_t kWakeId = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTimerId = kWakeId - 1;
constexpr int kMaxEvents = 16;

Status addToEpoll(int epoll, int fd, uint64_t id) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(OsError("epoll_ctl", "", errno));
  }
  return {};
}

// Empties a non-blocking eventfd or timerfd; what it counted does not matter.
void drainCounter(int fd) {
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
  }
}

class loopTimeSource : public TimeSource {
 public:
  explicit loopTimeSource(std::shared_ptr<TimerScheduler> loop) : loop_(std::move(loop)) {}
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<Timer>(loop_, d, std::move(fn));
  }
  std::unique_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_unique<Ticker>(loop_, period);
  }

 private:
  const std::shared_ptr<TimerScheduler> loop_;
};

}  // namespace

struct EventLoop::watch {
  Fd fd;
  std::function<bool(int)> on_ready;
};

Result<std::shared_ptr<EventLoop>> EventLoop::New() {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Fail(OsError("epoll_create1", "", errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(OsError("eventfd", "", errno));
  Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return Fail(OsError("timerfd_create", "", errno));
  if (auto st = addToEpoll(epoll.Get(), wake.Get(), kWakeId); !st) return Fail(st.error());
  if (auto st = addToEpoll(epoll.Get(), timer.Get(), kTimerId); !st) return Fail(st.error());
  return std::shared_ptr<EventLoop>(
      new EventLoop(std::move(epoll), std::move(wake), std::move(timer)));
}

EventLoop::EventLoop(Fd epoll, Fd wake, Fd timer)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), timer_(std::move(timer)) {}

EventLoop::~EventLoop() = default;

void EventLoop::Run(const Context& ctx) {
  OnDoneHandle stop = ctx.OnDone([this] { wake(); });
  epoll_event events[kMaxEvents];
  while (!ctx.Done()) {
    const int n = ::epoll_wait(epoll_.Get(), events, kMaxEvents, -1);
    // Only EINTR can happen to a valid epoll descriptor and buffer.
    if (n < 0) continue;
    // Everything ready in one round is served, the stop included.
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        drainCounter(wake_.Get());
        runPosted();
      } else if (id == kTimerId) {
        drainCounter(timer_.Get());
        runDueTimers();
      } else {
        dispatch(id);
      }
    }
  }
}

void EventLoop::wake() {
  const uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the loop woken.
  (void)!::write(wake_.Get(), &one, sizeof one);
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  wake();
}

void EventLoop::runPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(posted_);
  }
  // Work posted by these functions wakes the loop again and runs in the next round.
  for (auto& fn : batch) {
    fn();
    fn = nullptr;
  }
}

Result<uint64_t> EventLoop::Watch(Fd fd, std::function<bool(int)> on_ready) {
  auto w = std::make_shared<watch>(watch{std::move(fd), std::move(on_ready)});
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_watch_;
  if (auto st = addToEpoll(epoll_.Get(), w->fd.Get(), id); !st) return Fail(st.error());
  watches_.emplace(id, std::move(w));
  return id;
}

std::shared_ptr<EventLoop::watch> EventLoop::remove(uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return nullptr;
  std::shared_ptr<watch> w = std::move(it->second);
  watches_.erase(it);
  (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, w->fd.Get(), nullptr);
  return w;
}

void EventLoop::Unwatch(uint64_t id) {
  std::shared_ptr<watch> w;
  {
    std::lock_guard lock(mu_);
    w = remove(id);
  }
  // Closed here, or by the loop when it has finished a call in progress.
}

void EventLoop::dispatch(uint64_t id) {
  std::shared_ptr<watch> w;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;  // unwatched after epoll reported it
    w = it->second;
  }
  if (w->on_ready(w->fd.Get())) return;
  std::lock_guard lock(mu_);
  // Unless another thread unwatched it meanwhile.
  if (auto it = watches_.find(id); it != watches_.end() && it->second == w) (void)remove(id);
}

Result<uint64_t> EventLoop::WatchSignals(const sigset_t& set, std::function<void(int)> on_signal) {
  Fd sfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sfd) return Fail(OsError("signalfd", "", errno));
  return Watch(std::move(sfd), [on_signal = std::move(on_signal)](int fd) {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      on_signal(static_cast<int>(info.ssi_signo));
    }
    return true;
  });
}

std::shared_ptr<TimeSource> EventLoop::Clock() {
  return std::make_shared<loopTimeSource>(shared_from_this());
}

TimerScheduler::TimePoint EventLoop::MonotonicNow() const {
  return std::chrono::steady_clock::now();
}

uint64_t EventLoop::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = timers_.Add(when, std::move(fn));
  if (timers_.Earliest() == when) armTimerFd();
  return id;
}

bool EventLoop::Cancel(uint64_t id) {
  std::optional<std::function<void()>> removed;
  {
    std::lock_guard lock(mu_);
    removed = timers_.Remove(id);
  }
  // The timerfd may still fire for it; runDueTimers then finds nothing due.
  return removed.has_value();
}

void EventLoop::armTimerFd() {
  itimerspec spec{};
  if (std::optional<TimePoint> first = timers_.Earliest()) {
    // steady_clock is CLOCK_MONOTONIC on Linux. A zero time would disarm the timer.
    const auto ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(first->time_since_epoch()).count());
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  (void)::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::runDueTimers() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<TimePoint> first = timers_.Earliest();
    if (!first || *first > MonotonicNow()) break;
    std::function<void()> fn = timers_.PopEarliest();
    lock.unlock();
    fn();
    fn = nullptr;  // outside the lock: its captures may cancel or schedule
    lock.lock();
  }
  armTimerFd();
}

}  // namespace kelpo::core
