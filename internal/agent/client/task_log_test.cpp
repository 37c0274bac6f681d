#include "internal/agent/client/task_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/log_batch.h"

namespace kelpo::client {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLimit = 1000;

// The lines queued for `task`, oldest first, taken out of the queue.
std::vector<std::string> Queued(SendQueue& q, const std::string& task = "t-1") {
  std::vector<std::string> lines;
  while (auto m = q.TryPop()) {
    EXPECT_TRUE(m->has_task_log());
    EXPECT_EQ(m->task_log().task_id(), task);
    EXPECT_LE(m->ByteSizeLong(), kLimit);
    lines.push_back(m->task_log().line());
  }
  return lines;
}

// Logs `lines`, inside a batch or not.
void LogAll(const core::LogFunc& log, const std::vector<std::string>& lines, bool batched) {
  std::optional<core::LogBatch> batch;
  if (batched) batch.emplace();
  for (const auto& l : lines) log(l);
}

// Every line is one message of its own, within the message limit, whether it went
// through a batch or alone.
TEST(TaskLog, EachLineIsOneMessageWithinTheLimit) {
  const std::string long_line(5000, 'l');
  for (bool batched : {false, true}) {
    auto q = std::make_shared<SendQueue>();
    core::LogFunc log = TaskLog(q, core::Context::Background(), "t-1", kLimit);
    LogAll(log, {"first", "", "caf\xe9", long_line}, batched);
    std::vector<std::string> got = Queued(*q);
    ASSERT_EQ(got.size(), 4u) << batched;
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], "caf\xef\xbf\xbd");
    EXPECT_TRUE(got[3].starts_with("llll"));
    EXPECT_TRUE(got[3].ends_with(" [line of 5000 bytes cut to the message limit of 1000 bytes]"));
  }
}

// Inside a batch the lines reach the queue when the batch closes, together; alone,
// each at once.
TEST(TaskLog, ABatchReachesTheQueueWhenItCloses) {
  auto q = std::make_shared<SendQueue>();
  core::LogFunc log = TaskLog(q, core::Context::Background(), "t-1", kLimit);
  log("alone");
  EXPECT_EQ(q->Size(), 1u);
  {
    core::LogBatch batch;
    log("a");
    log("b");
    EXPECT_EQ(q->Size(), 1u);
  }
  EXPECT_EQ(Queued(*q), (std::vector<std::string>{"alone", "a", "b"}));
}

// A read that yields far more lines than the queue holds: the queue never holds more
// than its capacity, the batch hands its lines on as room comes, and all arrive in
// order.
TEST(TaskLog, ABatchLargerThanTheQueueWaitsForRoomAndLosesNothing) {
  auto q = std::make_shared<SendQueue>(4);
  auto bg = core::Context::Background();
  core::LogFunc log = TaskLog(q, bg, "t-1", kLimit);
  constexpr int kLines = 500;
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    size_t most = 0;
    while (got.size() < kLines) {
      auto m = q->Pop(bg);
      if (!m) break;
      got.push_back(m->task_log().line());
      most = std::max(most, q->Size());
    }
    return std::pair{got, most};
  });
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back(std::to_string(i));
  LogAll(log, want, true);
  auto [got, most] = consumer.get();
  EXPECT_EQ(got, want);
  EXPECT_LE(most, q->Capacity());
}

// Once the connection has ended, lines that find no room are dropped: neither a line
// nor a batch waits.
TEST(TaskLog, LinesWithoutRoomAreDroppedOnceTheConnectionEnds) {
  for (bool batched : {false, true}) {
    auto q = std::make_shared<SendQueue>(2);
    ASSERT_TRUE(q->TryPush(v1::ConnectRequest()));
    auto conn = core::Context::WithCancel(core::Context::Background());
    conn.Cancel();
    core::LogFunc log = TaskLog(q, conn, "t-1", kLimit);
    auto done = std::async(std::launch::async, [&] {
      LogAll(log, {"kept", "lost", "lost"}, batched);
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << batched;
    ASSERT_EQ(q->Size(), 2u);
    (void)q->TryPop();
    EXPECT_EQ(Queued(*q), (std::vector<std::string>{"kept"})) << batched;
  }
}

}  // namespace
}  // namespace kelpo::client
