// The key=value log line: layout, value quoting, time form and the level filter.
#include "internal/core/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/text.h"

namespace kelpo::core {
namespace {

// The sink copies each line, since the view it receives ends with the call. It keeps the bare
// pointer, so the vector must outlive the logger.
std::shared_ptr<Logger> Capture(Level level, std::vector<std::string>* lines) {
  return std::make_shared<Logger>(level,
                                  [lines](std::string_view line) { lines->emplace_back(line); });
}

// The record is made at the current time in the machine's zone, so the expected line is a pattern
// that accepts either zone form. Dots and colons do not force quotes, as the server address shows,
// but an empty value does.
TEST(LoggerTest, LineHasTimeLevelMsgThenAttributesInOrder) {
  std::vector<std::string> lines;
  auto log = Capture(Level::kInfo, &lines);
  log->Info("kelpo-agent started",
            {Attr("node_id", ""), Attr("server", "127.0.0.1:9443"), Attr("version", "0.0.22"),
             Attr("attempt", 2), Attr("ok", true), Attr("backoff", std::chrono::seconds(4)),
             ErrAttr(Error("enroll: read ca: no such file"))});
  // This must stop the test on failure, because lines[0] is read below.
  ASSERT_EQ(lines.size(), 1u);
  const std::regex want(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO )"
      R"(msg="kelpo-agent started" node_id="" server=127\.0\.0\.1:9443 version=0\.0\.22 )"
      R"(attempt=2 ok=true backoff=4s err="enroll: read ca: no such file"\n)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

// A single backslash does not force quotes, but once a space does, the backslash is doubled inside
// them. The no-break space and the lone 0xff byte are quoted though neither is in the ASCII set
// that FormatLogValue checks first; they are caught by comparison with Quote.
TEST(LoggerTest, QuotesValuesThatWouldBreakTheLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"/var/lib/kelpo-agent", "/var/lib/kelpo-agent"},
      {"two words", R"("two words")"},
      {"say\"hi", R"("say\"hi")"},
      {"k=v", R"("k=v")"},
      {"tab\there", R"("tab\there")"},
      {"multi\nline", R"("multi\nline")"},
      {"bell\x07", R"("bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"nbsp\u00a0x", R"("nbsp\u00a0x")"},
      {"bad\xff", R"("bad\xff")"},
      {"back\\slash", "back\\slash"},
      {"back\\ slash", R"("back\\ slash")"},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogValue(c.in), c.want) << "input bytes: " << c.in;
  }
}

// The threshold itself passes: with kWarn at 4, the values -4 and 0 are dropped while 4 and 8 are
// kept.
TEST(LoggerTest, LevelFilterDropsLowerRecords) {
  std::vector<std::string> lines;
  auto log = Capture(Level::kWarn, &lines);
  log->Debug("d");
  log->Info("i");
  log->Warn("w");
  log->Error("e");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=WARN msg=w\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=ERROR msg=e\n"), std::string::npos) << lines[1];
  EXPECT_FALSE(log->Enabled(Level::kInfo));
  EXPECT_TRUE(log->Enabled(Level::kError));
}

// The lowest level lets both records through, and each search includes the newline to prove that
// the line is finished.
TEST(LoggerTest, ForStreamWritesWholeLines) {
  std::ostringstream out;
  auto log = Logger::ForStream(Level::kDebug, out);
  log->Debug("probe", {Attr("domain", "storage")});
  log->Info("second");
  std::string text = out.str();
  EXPECT_NE(text.find(" level=DEBUG msg=probe domain=storage\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" level=INFO msg=second\n"), std::string::npos) << text;
}

// Case is ignored but blanks are not trimmed, so " debug" falls back to INFO like an unknown word.
TEST(LoggerTest, ParseLevelKnowsOnlyTheFourWords) {
  struct Case {
    std::string in;
    Level want;
  };
  const Case cases[] = {
      {"debug", Level::kDebug},  {"DEBUG", Level::kDebug},  {"Warn", Level::kWarn},
      {"error", Level::kError},  {"info", Level::kInfo},    {"", Level::kInfo},
      {"warning", Level::kInfo}, {"err", Level::kInfo},     {"trace", Level::kInfo},
      {" debug", Level::kInfo},  {"debug\n", Level::kInfo},
  };
  for (const Case& c : cases) {
    // Quote makes a stray newline or blank visible in the failure message.
    EXPECT_EQ(ParseLevel(c.in), c.want) << Quote(c.in);
  }
}

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTz {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
  // belongs to the whole process, so no other thread may use the environment or local time
  // meanwhile.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so the change is applied here and again after the
    // restore.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Empty when TZ was not set at all, which the destructor must restore by unsetting it, not by
  // storing an empty text.
  std::optional<std::string> old_;
};

// POSIX zone rules count hours west of UTC, so their sign is the reverse of the printed one: CET-1
// gives +01:00 and 3:30 gives -03:30.
TEST(LoggerTest, TimeIsLocalWithMillisecondsAndZoneOffset) {
  // 2026-12-15T03:48:43.123Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797306523123));
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone rules, so that no zone database is needed.
  const Case cases[] = {
      {"UTC0", "2026-12-15T03:48:43.123Z"},
      {"CET-1", "2026-12-15T04:48:43.123+01:00"},
      {"<-0330>3:30", "2026-12-15T00:18:43.123-03:30"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, so every case starts from the original zone.
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatLogTime(t), c.want) << c.tz;
  }
  // One millisecond before the epoch checks that the seconds round down and the fraction stays
  // positive.
  ScopedTz utc("UTC0");
  EXPECT_EQ(FormatLogTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace kelpo::core
