// Notifier and WaitAny: the one-slot queue, waking, the context's end and sharing.
#include "internal/core/waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kelpo::core {
namespace {

using std::chrono::milliseconds;

// Only stops a broken build from hanging; nothing here should come near it.
constexpr auto kHangGuard = std::chrono::seconds(60);

TEST(NotifierTest, HoldsOneNotificationForAnyNumber) {
  Notifier n;
  EXPECT_FALSE(n.TryTake());
  EXPECT_TRUE(n.Notify());
  EXPECT_FALSE(n.Notify());
  EXPECT_FALSE(n.Notify());
  EXPECT_TRUE(n.TryTake());
  EXPECT_FALSE(n.TryTake());
  EXPECT_TRUE(n.Notify());
}

TEST(WaitAnyTest, TakesAReadySourceAtOnce) {
  Notifier a, b;
  b.Notify();
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}), &b);
  EXPECT_FALSE(b.TryTake());
  EXPECT_FALSE(a.TryTake());
}

TEST(WaitAnyTest, AnEndedContextWinsAndLeavesTheSignal) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  Notifier n;
  n.Notify();
  EXPECT_EQ(WaitAny(ctx, {&n}), nullptr);
  EXPECT_TRUE(n.TryTake());
}

TEST(WaitAnyTest, ReturnsNothingWhenTheContextEndsWhileWaiting) {
  struct Case {
    const char* name;
    bool deadline;  // ended by its deadline, otherwise cancelled from another thread
    ErrorKind kind;
  };
  for (const Case& c : {Case{"cancelled", false, ErrorKind::kCanceled},
                        Case{"deadline", true, ErrorKind::kDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    Context ctx = c.deadline ? Context::WithTimeout(Context::Background(), milliseconds(20))
                             : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(milliseconds(20));
        ctx.Cancel();
      });
    }
    Notifier a, b;
    EXPECT_EQ(WaitAny(ctx, {&a, &b}), nullptr);
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(ctx.Err()->Is(c.kind));
    if (canceller.joinable()) canceller.join();
    // The returned call is no longer registered: a later signal stays for the next one.
    a.Notify();
    EXPECT_TRUE(a.TryTake());
  }
}

TEST(WaitAnyTest, WakesForASignalFromAnotherThread) {
  Context ctx = Context::WithTimeout(Context::Background(), kHangGuard);
  Notifier a, b;
  std::thread producer([&b] {
    std::this_thread::sleep_for(milliseconds(20));
    b.Notify();
  });
  EXPECT_EQ(WaitAny(ctx, {&a, &b}), &b);
  producer.join();
  EXPECT_FALSE(ctx.Done());
}

TEST(WaitAnyTest, RepeatedCallsServeEverySourceThatStaysReady) {
  Notifier a, b;
  int served_a = 0, served_b = 0;
  for (int i = 0; i < 10; ++i) {
    a.Notify();
    b.Notify();
    Waitable* fired = WaitAny(Context::Background(), {&a, &b});
    ASSERT_NE(fired, nullptr);
    ++(fired == &a ? served_a : served_b);
  }
  EXPECT_GT(served_a, 0);
  EXPECT_GT(served_b, 0);
}

// A lost wakeup would leave both sides asleep until the guard ends the context.
TEST(WaitAnyTest, PingPongLosesNoWakeup) {
  constexpr int kRounds = 10000;
  Context ctx = Context::WithTimeout(Context::Background(), kHangGuard);
  Notifier ping, pong, idle;
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitAny(ctx, {&idle, &ping}) != &ping) return;
      pong.Notify();
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    ping.Notify();
    if (WaitAny(ctx, {&pong, &idle}) != &pong) break;
  }
  partner.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_FALSE(ctx.Done());
}

// Several workers on one queue: each notification is taken once, and the context's end
// wakes every one of them.
TEST(WaitAnyTest, SharedSourceIsTakenOnceAndTheEndWakesEveryWaiter) {
  constexpr int kItems = 2000;
  Context ctx = Context::WithCancel(Context::Background());
  Context guard = Context::WithTimeout(ctx, kHangGuard);
  Notifier work, done;
  std::atomic<int> taken = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (WaitAny(ctx, {&work}) == &work) {
        ++taken;
        done.Notify();
      }
    });
  }
  int sent = 0;
  for (; sent < kItems; ++sent) {
    work.Notify();
    if (WaitAny(guard, {&done}) != &done) break;
  }
  ctx.Cancel();
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(sent, kItems);
  EXPECT_EQ(taken, kItems);
}

// The end of the context, a signal and the return of the waiting call race each other;
// under AddressSanitizer this shows a waiter touched after its call returned.
TEST(WaitAnyTest, CancellationRacingASignal) {
  for (int i = 0; i < 500; ++i) {
    Context ctx = Context::WithCancel(Context::Background());
    Notifier n;
    std::thread canceller([ctx] { ctx.Cancel(); });
    std::thread producer([&n] { n.Notify(); });
    Waitable* fired = WaitAny(ctx, {&n});
    canceller.join();
    producer.join();
    // Either the signal was taken, or the context's end came first and left it pending.
    if (fired == nullptr) {
      EXPECT_TRUE(n.TryTake());
    } else {
      EXPECT_EQ(fired, &n);
      EXPECT_FALSE(n.TryTake());
    }
  }
}

}  // namespace
}  // namespace kelpo::core
