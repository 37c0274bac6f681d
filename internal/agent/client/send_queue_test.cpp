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

// A guard against a hung test, not a speed requirement.
constexpr auto kPatience = 20s;

v1::ConnectRequest LogLine(const std::string& task, const std::string& line) {
  v1::ConnectRequest m;
  m.mutable_task_log()->set_task_id(task);
  m.mutable_task_log()->set_line(line);
  return m;
}

void Fill(SendQueue& q) {
  for (std::size_t i = 0; i < q.Capacity(); ++i) {
    ASSERT_TRUE(q.TryPush(LogLine("fill", std::to_string(i))));
  }
}

std::vector<v1::ConnectRequest> Lines(const std::string& task, int n) {
  std::vector<v1::ConnectRequest> msgs;
  for (int i = 0; i < n; ++i) msgs.push_back(LogLine(task, std::to_string(i)));
  return msgs;
}

// The lines of every message left in the queue, oldest first.
std::vector<std::string> Drain(SendQueue& q) {
  std::vector<std::string> out;
  while (auto m = q.TryPop()) out.push_back(m->task_log().task_id() + m->task_log().line());
  return out;
}

// Takes the messages of `producers`, producer p sending `per_producer` TaskLog lines
// "0", "1", ... with task id p, checking that each producer's arrive whole and in order
// and that the queue never holds more than its capacity; then joins the producers.
void ExpectEachProducersOrder(SendQueue& q, const core::Context& ctx,
                              std::vector<std::thread>& producers, int per_producer) {
  std::map<std::string, int> next;
  const size_t total = producers.size() * static_cast<size_t>(per_producer);
  for (size_t n = 0; n < total; ++n) {
    auto m = q.Pop(ctx);
    if (!m) {
      ADD_FAILURE() << "only " << n << " of " << total << " messages arrived";
      break;
    }
    int& want = next[m->task_log().task_id()];
    EXPECT_EQ(m->task_log().line(), std::to_string(want)) << "producer " << m->task_log().task_id();
    ++want;
    EXPECT_LE(q.Size(), q.Capacity());
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(q.HasMore());
  for (size_t p = 0; p < producers.size(); ++p) EXPECT_EQ(next[std::to_string(p)], per_producer);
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
  ctx.Cancel();
  EXPECT_FALSE(pushed.get());
  EXPECT_EQ(q.Size(), 1u);
  // With room, an ended context does not stop the message: it waits for the next
  // connection.
  ASSERT_TRUE(q.Pop(core::Context::Background()).has_value());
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
          ASSERT_TRUE(q.Push(std::move(m), bg));
        }
      }
    });
  }
  ExpectEachProducersOrder(q, bg, producers, kPerProducer);
}

TEST(SendQueue, PushAllTakesTheRoomThereIsAndWaitsForTheRest) {
  SendQueue q(4);
  ASSERT_TRUE(q.TryPush(LogLine("f", "0")));
  ASSERT_TRUE(q.TryPush(LogLine("f", "1")));
  // Should a message go missing, the test fails instead of waiting for ever.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), kPatience);
  std::vector<v1::ConnectRequest> batch = Lines("b", 5);
  auto pushed = std::async(std::launch::async, [&] { return q.PushAll(batch, ctx); });
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Size(), 4u);
  std::vector<std::string> got;
  while (got.size() < 7) {
    auto m = q.Pop(ctx);
    ASSERT_TRUE(m.has_value());
    got.push_back(m->task_log().task_id() + m->task_log().line());
    EXPECT_LE(q.Size(), q.Capacity());
  }
  EXPECT_EQ(pushed.get(), 5u);
  EXPECT_EQ(got, (std::vector<std::string>{"f0", "f1", "b0", "b1", "b2", "b3", "b4"}));
}

TEST(SendQueue, PushAllGivesUpWhenContextEndsKeepingWhatWentIn) {
  SendQueue q(2);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::vector<v1::ConnectRequest> batch = Lines("b", 5);
  auto pushed = std::async(std::launch::async, [&] { return q.PushAll(batch, ctx); });
  EXPECT_EQ(pushed.wait_for(50ms), std::future_status::timeout);
  ctx.Cancel();
  EXPECT_EQ(pushed.get(), 2u);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"b0", "b1"}));
  // What did not go in is left as it was.
  EXPECT_EQ(batch[2].task_log().line(), "2");
  EXPECT_EQ(batch[4].task_log().line(), "4");
  // An empty batch is a no-op, an ended context or not.
  EXPECT_EQ(q.PushAll({}, ctx), 0u);
}

// Producers waiting for room go in the order they came, one woken at a time; one that
// comes while others wait joins the line even if a slot is free, and TryPush, which
// never waits, takes such a slot.
TEST(SendQueue, WaitingProducersTakeTurnsInTheOrderTheyCame) {
  SendQueue q(8);  // wakes the first in line once 2 slots are free
  Fill(q);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), kPatience);
  std::vector<std::future<size_t>> producers;
  std::vector<std::vector<v1::ConnectRequest>> batches;
  for (int p = 0; p < 4; ++p) batches.push_back(Lines("p" + std::to_string(p), 3));
  for (int p = 0; p < 4; ++p) {
    producers.push_back(
        std::async(std::launch::async, [&, p] { return q.PushAll(batches[p], ctx); }));
    // Each is in line before the next comes.
    ASSERT_EQ(producers.back().wait_for(100ms), std::future_status::timeout);
  }
  // One slot free is not enough to wake the first in line, nor does it let a newcomer in.
  ASSERT_TRUE(q.TryPop().has_value());
  auto late = std::async(std::launch::async, [&] { return q.Push(LogLine("late", ""), ctx); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Size(), 7u);
  ASSERT_TRUE(q.TryPush(LogLine("state", "")));
  EXPECT_EQ(q.Size(), 8u);

  std::vector<std::string> got;
  while (got.size() < 7 + 1 + 12 + 1) {
    auto m = q.Pop(ctx);
    ASSERT_TRUE(m.has_value());
    got.push_back(m->task_log().task_id() + m->task_log().line());
  }
  for (auto& p : producers) EXPECT_EQ(p.get(), 3u);
  EXPECT_TRUE(late.get());
  std::vector<std::string> want;
  for (int i = 1; i < 8; ++i) want.push_back("fill" + std::to_string(i));
  want.push_back("state");
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < 3; ++i) want.push_back("p" + std::to_string(p) + std::to_string(i));
  }
  want.push_back("late");
  EXPECT_EQ(got, want);
}

// Many tasks handing on their lines in batches of every size at once: each task's
// lines arrive whole and in order, and the queue never holds more than its capacity.
TEST(SendQueue, BatchesOfManyProducersKeepEachOnesOrderWithinTheCapacity) {
  constexpr int kProducers = 64;
  constexpr int kPerProducer = 300;
  SendQueue q;
  auto ctx = core::Context::WithTimeout(core::Context::Background(), kPatience);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, &ctx, p] {
      int i = 0;
      // Batch sizes from 1 to past the capacity, different for each producer.
      for (int size = 1 + p % 7; i < kPerProducer; size = size * 3 % 97 + 1) {
        std::vector<v1::ConnectRequest> batch;
        for (int j = 0; j < size && i < kPerProducer; ++j, ++i) {
          batch.push_back(LogLine(std::to_string(p), std::to_string(i)));
        }
        if (batch.size() == 1 && q.TryPush(batch[0])) continue;
        ASSERT_EQ(q.PushAll(batch, ctx), batch.size());
      }
    });
  }
  ExpectEachProducersOrder(q, ctx, producers, kPerProducer);
}

}  // namespace
}  // namespace kelpo::client
