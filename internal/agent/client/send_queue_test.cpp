#include "internal/agent/client/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kelpo::client {
namespace {

using namespace std::chrono_literals;

v1::ConnectRequest LogLine(const std::string& task, const std::string& line) {
  v1::ConnectRequest m;
  m.mutable_task_log()->set_task_id(task);
  m.mutable_task_log()->set_line(line);
  return m;
}

// Leaves the queue full with lines "0", "1" and so on, oldest first. It returns void because a
// fatal gtest assertion needs a void function; such a failure leaves this helper but not the
// calling test.
void Fill(SendQueue& q) {
  for (std::size_t i = 0; i < q.Capacity(); ++i) {
    ASSERT_TRUE(q.TryPush(LogLine("fill", std::to_string(i))));
  }
}

TEST(SendQueue, TryPushNeverWaitsAndFailsWhenFull) {
  SendQueue q;
  EXPECT_EQ(q.Capacity(), 64u);
  Fill(q);
  EXPECT_FALSE(q.TryPush(LogLine("x", "overflow")));
  EXPECT_EQ(q.Size(), 64u);
  // The rejected message left no trace: the queue drains the 64 in order.
  auto ctx = core::Context::Background();
  for (int i = 0; i < 64; ++i) {
    auto m = q.Pop(ctx);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->task_log().line(), std::to_string(i));
  }
  EXPECT_FALSE(q.HasMore());
}

// A message's tag travels with it, whichever way it went in and came out.
TEST(SendQueue, TagsTravelWithTheirMessages) {
  SendQueue q(4);
  auto bg = core::Context::Background();
  ASSERT_TRUE(q.Push(LogLine("a", "1"), bg, 11));
  ASSERT_TRUE(q.TryPush(LogLine("b", "2"), 12));
  ASSERT_TRUE(q.TryPush(LogLine("c", "3")));
  uint64_t tag = 99;
  EXPECT_EQ(q.Pop(bg, &tag)->task_log().task_id(), "a");
  EXPECT_EQ(tag, 11u);
  EXPECT_EQ(q.TryPop(&tag)->task_log().task_id(), "b");
  EXPECT_EQ(tag, 12u);
  EXPECT_EQ(q.Pop(bg, &tag)->task_log().task_id(), "c");
  EXPECT_EQ(tag, 0u);
  // An empty queue leaves the tag alone.
  EXPECT_FALSE(q.TryPop(&tag));
  EXPECT_EQ(tag, 0u);
}

TEST(SendQueue, PushWaitsForRoom) {
  SendQueue q(2);
  Fill(q);
  auto bg = core::Context::Background();
  auto pushed = std::async(std::launch::async, [&] { return q.Push(LogLine("w", "late"), bg); });
  // The producer is blocked until the consumer makes room.
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  // With capacity 2 the wake slack is max(1, 2 / 4) = 1. This Pop leaves one item, and 1 + 1 <= 2,
  // so a single removal is enough to wake the producer.
  auto first = q.Pop(bg);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->task_log().line(), "0");
  EXPECT_TRUE(pushed.get());
  EXPECT_EQ(q.Pop(bg)->task_log().line(), "1");
  EXPECT_EQ(q.Pop(bg)->task_log().line(), "late");
}

TEST(SendQueue, PushGivesUpWhenContextEnds) {
  SendQueue q(1);
  Fill(q);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto pushed = std::async(std::launch::async, [&] { return q.Push(LogLine("w", "x"), ctx); });
  // Cancel may run before Push has begun to wait or after. Both orders give false, because Push
  // looks at the context again under the lock before it sleeps.
  ctx.Cancel();
  EXPECT_FALSE(pushed.get());
  EXPECT_EQ(q.Size(), 1u);
  // With room, an ended context does not stop the message: it waits for the next
  // connection.
  ASSERT_TRUE(q.Pop(core::Context::Background()).has_value());
  // Push tests for room before it looks at the context, which is why a cancelled one still
  // succeeds here.
  EXPECT_TRUE(q.Push(LogLine("w", "kept"), ctx));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(SendQueue, PopWakesOnContextEndAndKeepsMessagesThen) {
  SendQueue q;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto popped = std::async(std::launch::async, [&] { return q.Pop(ctx); });
  ctx.Cancel();
  EXPECT_FALSE(popped.get().has_value());

  ASSERT_TRUE(q.TryPush(LogLine("t", "queued")));
  // Pop tests the context first, the reverse of Push, so the queued message stays for a consumer
  // whose context is live.
  EXPECT_FALSE(q.Pop(ctx).has_value());
  EXPECT_TRUE(q.HasMore());
  auto next = q.Pop(core::Context::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->task_log().line(), "queued");
}

TEST(SendQueue, FifoPerProducerUnderManyProducers) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  SendQueue q;
  auto bg = core::Context::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, &bg, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto m = LogLine(std::to_string(p), std::to_string(i));
        // Mix both disciplines; a rejected TryPush falls back to waiting.
        if (i % 2 == 0 || !q.TryPush(m)) {
          // TryPush was given a copy, so m is still whole here and can be moved.
          ASSERT_TRUE(q.Push(std::move(m), bg));
        }
      }
    });
  }
  // The next line number expected from each producer, starting at 0 when a producer is first seen.
  // Order holds within one producer; the interleaving between them is free.
  std::map<std::string, int> next;
  // Counting to 8 * 500 = 4000 messages needs no end marker. The draining has to come before the
  // joins: producers blocked on a queue of 64 would otherwise never finish.
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto m = q.Pop(bg);
    ASSERT_TRUE(m.has_value());
    int& want = next[m->task_log().task_id()];
    EXPECT_EQ(m->task_log().line(), std::to_string(want)) << "producer " << m->task_log().task_id();
    ++want;
    EXPECT_LE(q.Size(), q.Capacity());
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(q.HasMore());
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[std::to_string(p)], kPerProducer);
}

}  // namespace
}  // namespace kelpo::client
