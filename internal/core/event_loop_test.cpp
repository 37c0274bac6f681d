// The event loop on real descriptors: posted work, readable pipes, timers on its
// timerfd, signals through signalfd, and all of them ready in the same round.
#include "internal/core/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/thread.h"

namespace kelpo::core {
namespace {

using namespace std::chrono_literals;

// A guard against a hung test, not a speed requirement.
constexpr auto kPatience = 20s;

std::shared_ptr<EventLoop> newLoop() {
  auto loop = EventLoop::New();
  if (!loop) ADD_FAILURE() << loop.error().Message();
  return loop ? *loop : nullptr;
}

// Runs a loop on a thread of its own until the test ends.
struct LoopThread {
  std::shared_ptr<EventLoop> loop = newLoop();
  Context ctx = Context::WithCancel(Context::Background());
  std::thread thread{[this] { loop->Run(ctx); }};
  ~LoopThread() {
    ctx.Cancel();
    thread.join();
  }
  // Runs fn on the loop and waits for it.
  void Sync(std::function<void()> fn = [] {}) {
    std::promise<void> done;
    loop->Post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  }
};

// A connected socket pair: a write to it after its reading end closed fails with EPIPE
// instead of raising SIGPIPE.
struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << errno;
    }
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
};

TEST(EventLoopTest, PostedWorkRunsOnTheLoopThreadInOrder) {
  LoopThread lt;
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread::id loop_id = lt.thread.get_id();
  // From another thread and from inside posted work alike.
  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      lt.loop->Post([&, i] {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
        if (i == 2) lt.loop->Post([&] { order.push_back(3); });
      });
    }
  }).join();
  lt.Sync();
  lt.Sync();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ran_on, loop_id);
}

TEST(EventLoopTest, AWatchIsCalledWhileReadableUntilUnwatchedAndThenClosed) {
  LoopThread lt;
  Pipe p;
  std::mutex mu;
  std::string got;
  std::promise<void> first;
  auto id = lt.loop->Watch(std::move(p.r), [&](int fd) {
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    std::lock_guard lock(mu);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (got == "ab") first.set_value();
    return true;
  });
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_EQ(::write(p.w.Get(), "ab", 2), 2);
  ASSERT_EQ(first.get_future().wait_for(kPatience), std::future_status::ready);

  lt.loop->Unwatch(*id);
  lt.Sync();
  ASSERT_EQ(::send(p.w.Get(), "c", 1, MSG_NOSIGNAL), -1) << "the read end is still open";
  EXPECT_EQ(errno, EPIPE);
  lt.Sync();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, "ab");
  lt.loop->Unwatch(*id);  // twice, and unknown ids, are ignored
  lt.loop->Unwatch(12345);
}

TEST(EventLoopTest, ACallbackThatReturnsFalseEndsItsWatch) {
  LoopThread lt;
  Pipe p;
  std::atomic<int> calls{0};
  auto id = lt.loop->Watch(std::move(p.r), [&](int) {
    ++calls;
    return false;  // nothing read: a watch still in place would be called again
  });
  ASSERT_TRUE(id);
  ASSERT_EQ(::write(p.w.Get(), "x", 1), 1);
  for (int i = 0; i < 20 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  lt.Sync();
  lt.Sync();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(::send(p.w.Get(), "y", 1, MSG_NOSIGNAL), -1) << "the descriptor is still open";
}

TEST(EventLoopTest, TimersFireInTimeOrderOnTheLoopAndStoppedOnesNever) {
  LoopThread lt;
  std::shared_ptr<TimeSource> clock = lt.loop->Clock();
  std::mutex mu;
  std::vector<std::string> fired;
  std::thread::id ran_on;
  std::promise<void> last;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      fired.push_back(name);
      ran_on = std::this_thread::get_id();
      if (name == "late") last.set_value();
    };
  };
  auto late = clock->AfterFunc(60ms, record("late"));
  auto stopped = clock->AfterFunc(20ms, record("stopped"));
  auto early = clock->AfterFunc(10ms, record("early"));
  auto now = clock->AfterFunc(0ms, record("now"));
  EXPECT_TRUE(stopped->Stop());
  ASSERT_EQ(last.get_future().wait_for(kPatience), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_EQ(ran_on, lt.thread.get_id());
}

TEST(EventLoopTest, ATimerRearmedFromItsFunctionKeepsFiring) {
  LoopThread lt;
  std::atomic<int> n{0};
  std::promise<void> third;
  std::unique_ptr<Timer> t;
  lt.Sync([&] {
    t = lt.loop->Clock()->AfterFunc(1ms, [&] {
      if (++n == 3) {
        third.set_value();
        return;
      }
      t->Reset(1ms);
    });
  });
  ASSERT_EQ(third.get_future().wait_for(kPatience), std::future_status::ready);
  lt.Sync([&] { t.reset(); });
  EXPECT_EQ(n.load(), 3);
}

// Blocks sig in the calling thread for the life of the object.
struct BlockedSignal {
  sigset_t set, old;
  explicit BlockedSignal(int sig) {
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~BlockedSignal() {
    // A signal still pending would be delivered, with its default action, on unblocking.
    timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
};

// A stop signal, a change, a safety tick and a heartbeat, all ready before the loop
// looks: each is served once, in the one round, and the stop ends Run after it.
TEST(EventLoopTest, AStopSignalAChangeATickAndAHeartbeatTogether) {
  BlockedSignal blocked(SIGUSR1);
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  Context ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> served;

  auto sig = loop->WatchSignals(blocked.set, [&](int signo) {
    served.push_back(signo == SIGUSR1 ? "stop" : "signal " + std::to_string(signo));
    ctx.Cancel();
  });
  ASSERT_TRUE(sig) << sig.error().Message();
  Pipe change;
  auto watch = loop->Watch(std::move(change.r), [&](int fd) {
    char b;
    while (::read(fd, &b, 1) == 1) {
    }
    served.push_back("change");
    return true;
  });
  ASSERT_TRUE(watch);
  std::shared_ptr<TimeSource> clock = loop->Clock();
  auto tick = clock->AfterFunc(0ms, [&] { served.push_back("tick"); });
  auto heartbeat = clock->AfterFunc(0ms, [&] { served.push_back("heartbeat"); });
  ASSERT_EQ(::write(change.w.Get(), "x", 1), 1);
  // Directed at this thread, which blocks it and runs the loop: pending for the
  // signalfd, and nowhere else in the test process.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGUSR1), 0);

  loop->Run(ctx);  // returns: the stop was served

  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<std::string>{"change", "heartbeat", "stop", "tick"}));
  // The loop can be run again, and serves what came after.
  Context again = Context::WithCancel(Context::Background());
  loop->Post([&] {
    served.push_back("after");
    again.Cancel();
  });
  loop->Run(again);
  EXPECT_EQ(served.back(), "after");
}

TEST(EventLoopTest, RunReturnsWhenItsContextEndsFromAnotherThread) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<void> returned;
  std::thread t([&] {
    loop->Run(ctx);
    returned.set_value();
  });
  auto f = returned.get_future();
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  ctx.Cancel();
  EXPECT_EQ(f.wait_for(kPatience), std::future_status::ready);
  t.join();
  // An ended context returns at once.
  loop->Run(ctx);
}

TEST(SetThreadNameTest, NamesTheCallingThreadCutToFifteenBytes) {
  std::thread([] {
    SetThreadName("kelpo-a-rather-long-name");
    char name[32] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "kelpo-a-rather-");
  }).join();
}

}  // namespace
}  // namespace kelpo::core
