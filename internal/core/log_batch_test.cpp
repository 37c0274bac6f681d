/*
 * Checks when a log line reaches its sink: at once with no batch open on the calling thread, early
 * at a limit, otherwise when the outermost batch closes. The tests send lines through a recorder's
 * log function and compare the groups that arrived. The recorder is declared before the batch,
 * whose destructor still delivers to it, and final results are read after the batch's scope.
 */
#include "internal/core/log_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/testing/batched_log_lines.h"

namespace kelpo::core {
namespace {

using testing::BatchedLogLines;

std::vector<size_t> groupSizes(const BatchedLogLines& log) {
  std::vector<size_t> sizes;
  for (const auto& g : log.Groups()) sizes.push_back(g.lines.size());
  return sizes;
}

// The leading number keeps lines distinct, so a lost or swapped one shows. `size` only pads: 0
// leaves the bare number.
std::vector<std::string> numbered(int n, size_t size = 0) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    std::string line = std::to_string(i);
    if (line.size() < size) line.resize(size, 'x');
    lines.push_back(line);
  }
  return lines;
}

TEST(LogBatch, WithoutABatchEveryLineGoesOnAtOnce) {
  BatchedLogLines log;
  LogFunc f = log.Func();
  f("a");
  f("");
  ASSERT_EQ(log.Groups().size(), 2u);
  EXPECT_FALSE(log.Groups()[0].batched);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a", ""}));
}

TEST(LogBatch, HoldsUntilTheOutermostBatchClosesAndKeepsTheOrder) {
  BatchedLogLines log;
  LogFunc f = log.Func();
  {
    LogBatch outer;
    f("1");
    {
      // Not the outermost, so "2" joins the lines of `outer` and closing this one hands on
      // nothing.
      LogBatch inner;
      f("2");
    }
    f("3");
    EXPECT_TRUE(log.Groups().empty()) << "handed on before the batch closed";
  }
  ASSERT_EQ(log.Groups().size(), 1u);
  EXPECT_TRUE(log.Groups()[0].batched);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"1", "2", "3"}));
  // Closed: the next line goes on by itself.
  f("4");
  EXPECT_EQ(groupSizes(log), (std::vector<size_t>{3, 1}));
}

// However many lines one read yields, a batch holds at most kLogBatchLines lines or
// kLogBatchBytes bytes for a sink.
TEST(LogBatch, HandsOnEarlyOnceItHoldsTheLimit) {
  struct Case {
    const char* name;
    int lines;
    size_t size;
    std::vector<size_t> before_close;
    // Counts from the start, so it repeats the groups of before_close.
    std::vector<size_t> after_close;
  };
  // Limits are tested after a line is added: two lines of 30 KiB make 61,440 bytes, below 65,536;
  // the third makes 92,160 and all three go, leaving the fourth for the close.
  const Case cases[] = {
      {"one short of the line limit", 63, 0, {}, {63}},
      {"the line limit", 64, 0, {64}, {64}},
      {"empty lines past it", 130, 0, {64, 64}, {64, 64, 2}},
      {"one line of the byte limit", 1, kLogBatchBytes, {1}, {1}},
      {"the byte limit on the third line", 4, 30 * 1024, {3}, {3, 1}},
  };
  for (const auto& c : cases) {
    BatchedLogLines log;
    LogFunc f = log.Func();
    const std::vector<std::string> want = numbered(c.lines, c.size);
    {
      LogBatch batch;
      for (const auto& line : want) f(line);
      EXPECT_EQ(groupSizes(log), c.before_close) << c.name;
    }
    EXPECT_EQ(groupSizes(log), c.after_close) << c.name;
    EXPECT_EQ(log.Lines(), want) << c.name;
  }
}

TEST(LogBatch, EachSinkGetsItsOwnLines) {
  BatchedLogLines a, b;
  LogFunc fa = a.Func(), fb = b.Func();
  {
    LogBatch batch;
    fa("a1");
    fb("b1");
    // Joins "a1" although "b1" came between, as lines are held per sink.
    fa("a2");
  }
  EXPECT_EQ(a.Lines(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(groupSizes(a), (std::vector<size_t>{2}));
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"b1"}));
}

// A batch is its thread's: another thread's lines to the same sink go on at once.
TEST(LogBatch, OnlyHoldsTheLinesOfItsOwnThread) {
  BatchedLogLines log;
  LogFunc f = log.Func();
  {
    LogBatch batch;
    f("held");
    // Joined inside the scope, so the line has arrived while "held" is still waiting.
    std::thread([&] { f("other thread"); }).join();
    ASSERT_EQ(log.Groups().size(), 1u);
    EXPECT_FALSE(log.Groups()[0].batched);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"other thread"}));
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"other thread", "held"}));
}

}  // namespace
}  // namespace kelpo::core
