#include "internal/agent/client/message_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/utf8.h"

namespace kelpo::client {
namespace {

v1::ConnectRequest logLine(const std::string& line) {
  v1::ConnectRequest m;
  m.mutable_task_log()->set_task_id("t-1");
  m.mutable_task_log()->set_line(line);
  return m;
}

TEST(MessageLimitTest, ALogLineOverTheLimitIsCutAtACharacterAndMarked) {
  struct Case {
    const char* name;
    std::string line;
    size_t limit;
  };
  // "é" is two bytes and "€" three: cuts fall inside them for some limits.
  const Case cases[] = {
      {"ascii", std::string(5000, 'x'), 1000},
      {"accents",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       1001},
      {"euro",
       [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ConnectRequest m = logLine(c.line);
    FitTaskLog(m, c.limit);
    EXPECT_LE(MessageBytes(m), c.limit);
    const std::string& got = m.task_log().line();
    const std::string marker = " [line of " + std::to_string(c.line.size()) +
                               " bytes cut to the message limit of " + std::to_string(c.limit) +
                               " bytes]";
    ASSERT_TRUE(got.ends_with(marker)) << got.substr(got.size() > 80 ? got.size() - 80 : 0);
    const std::string kept = got.substr(0, got.size() - marker.size());
    EXPECT_EQ(c.line.substr(0, kept.size()), kept);
    EXPECT_GT(kept.size(), c.limit / 2) << "cut far shorter than it needed";
    EXPECT_TRUE(core::IsValidUTF8(kept)) << "cut inside a character";
  }
  // Within the limit: untouched.
  v1::ConnectRequest m = logLine("short line");
  FitTaskLog(m, 1000);
  EXPECT_EQ(m.task_log().line(), "short line");
}

TEST(MessageLimitTest, AResultOverTheLimitBecomesAFailureThatSaysSo) {
  v1::ConnectRequest m;
  v1::TaskResult* r = m.mutable_task_result();
  r->set_task_id("t-9");
  r->set_success(true);
  r->set_result_json("{\"packages\":\"" + std::string(5000, 'p') + "\"}");
  const size_t bytes = MessageBytes(m);
  EXPECT_FALSE(FitTaskResult(m, bytes));
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(FitTaskResult(m, bytes - 1));
  EXPECT_EQ(r->task_id(), "t-9");
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->result_json(), "");
  EXPECT_EQ(r->error(), "result of " + std::to_string(bytes) +
                            " bytes exceeds the message limit of " + std::to_string(bytes - 1) +
                            " bytes");
}

}  // namespace
}  // namespace kelpo::client
