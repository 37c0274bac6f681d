/*
 * Checks ParseLogLine from three sides: accepted lines are compared attribute by attribute and in
 * order, other text must give no record, and a lookup must cope with repeated and absent keys.
 */
#include "internal/testing/log_record.h"

#include <gtest/gtest.h>

namespace kelpo::testing {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseLogLine, ReadsTheLoggersLines) {
  struct Case {
    std::string line;
    Attrs want;
  };
  const Case cases[] = {
      {"time=2026-01-01T00:00:00.000Z level=INFO msg=\"kelpo-agent started\" version=0.0.22",
       {{"time", "2026-01-01T00:00:00.000Z"},
        {"level", "INFO"},
        {"msg", "kelpo-agent started"},
        {"version", "0.0.22"}}},
      {R"(time=t err="exit \"1\": a\\b\n\t" empty="")",
       {{"time", "t"}, {"err", "exit \"1\": a\\b\n\t"}, {"empty", ""}}},
      {R"(time=t a="\x01\xff" b="\u00e9\U0001f600" c="\a\b\f\r\v")",
       {{"time", "t"}, {"a", "\x01\xff"}, {"b", "\xc3\xa9\xf0\x9f\x98\x80"}, {"c", "\a\b\f\r\v"}}},
      {"time=t  key=a=b ", {{"time", "t"}, {"key", "a=b"}}},
  };
  for (const Case& c : cases) {
    auto rec = ParseLogLine(c.line);
    ASSERT_TRUE(rec) << c.line;
    EXPECT_EQ(rec->attrs, c.want) << c.line;
    EXPECT_EQ(rec->raw, c.line);
  }
}

TEST(ParseLogLine, RefusesOtherText) {
  for (const std::string line : {
           "",
           "plain text on standard error",
           "level=INFO msg=hi",  // a record starts with its time
           "time=t =v",
           R"(time=t msg="unterminated)",
           R"(time=t msg="bad \q escape")",
           R"(time=t msg="short \u00e")",
           R"(time=t msg="not hex \xzz")",
       }) {
    EXPECT_FALSE(ParseLogLine(line)) << line;
  }
}

TEST(LogRecord, GetGivesTheFirstValue) {
  auto rec = ParseLogLine("time=t msg=one msg=two");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Get("msg"), "one");
  EXPECT_EQ(rec->Msg(), "one");
  // An absent key is nullopt through Get but an empty string through Level, so only Get can tell
  // absent from empty.
  EXPECT_EQ(rec->Get("level"), std::nullopt);
  EXPECT_EQ(rec->Level(), "");
}

}  // namespace
}  // namespace kelpo::testing
