// Quoting, duration text and parsing, and the splitting helpers.
#include "internal/core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kelpo::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, MatchesTheGoQuotingRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL row passes a length, since a string built from the bare literal would stop at the zero
  // byte. Invalid input is escaped byte by byte, so a three-byte sequence cut after two gives
  // \xe2\x82. A genuine U+FFFD is printable and stays as it is.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"c1\u0085", R"("c1\u0085")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bom\ufeff", R"("bom\ufeff")"},
      {"private\U000F0000", R"("private\U000f0000")"},
      {"caf\u00e9 \u65e5\u672c \u00b5s \U0001F600",
       "\"caf\u00e9 \u65e5\u672c \u00b5s \U0001F600\""},
      {"replacement \ufffd", "\"replacement \ufffd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

// Below one second a value gets a single unit with a fraction, so 1500 ns reads 1.5µs. From one
// second on, a larger unit keeps the smaller ones after it even at zero, as in 1h0m0s.
TEST(FormatDurationTest, WritesTheShortestUnits) {
  struct Case {
    Duration in;
    std::string want;
  };
  // Duration::min() is 2^63 ns below zero, one more than Duration::max() is above it, so negating
  // its signed count would overflow.
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2), "2\u00b5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1250), "1.25ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(2), "2s"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(ParseDurationTest, ReadsTheFlagSyntax) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Parts add up, so 1h1h is two hours. Digits finer than a nanosecond are dropped, which leaves
  // 1.0000000001s at one second. Both micro signs, U+00B5 and U+03BC, are accepted, and a
  // magnitude of 2^63 ns is valid only with a minus.
  const Case cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"90s", seconds(90)},
      {"1m30s", seconds(90)},
      {"500ms", milliseconds(500)},
      {"1.5h", minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"3ns", nanoseconds(3)},
      {"7us", microseconds(7)},
      {"7\u00b5s", microseconds(7)},
      {"7\u03bcs", microseconds(7)},
      {"-1.5s", milliseconds(-1500)},
      {"+15s", seconds(15)},
      {"1h1h", hours(2)},
      {"0.000000001s", nanoseconds(1)},
      {"1.0000000001s", seconds(1)},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test on failure, so got is not dereferenced below without a value; the
    // streamed error() is read only when the check fails.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, RejectsMalformedText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // White space is not skipped: in "1s " it becomes part of the unit, reported as "s ". The last
  // three rows are out of range: two come to 2^63 ns, one past the maximum, and the third has a
  // count too large for 64 bits even before its unit applies.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"15", R"(time: missing unit in duration "15")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"10x", R"(time: unknown unit "x" in duration "10x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(TextHelpersTest, TrimSplitAndJoin) {
  EXPECT_EQ(TrimSpace(" \t\r\n token \n"), "token");
  // The no-break space is not ASCII, so it is kept.
  EXPECT_EQ(TrimSpace("\u00a0x"), "\u00a0x");
  EXPECT_EQ(Fields("  a \tb\n\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitLines("a"), (std::vector<std::string>{"a"}));
  // SplitLines gives three pieces for this input; Split keeps the empty one after the last
  // newline, so Join can restore the text.
  EXPECT_EQ(Split("a\n\nb\n", '\n'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", '\n'), (std::vector<std::string>{""}));
  EXPECT_EQ(Join(Split("x\n\ny", '\n'), "\n"), "x\n\ny");
  EXPECT_EQ(ToLower("DeBuG"), "debug");
  EXPECT_EQ(Join({"a", "b", "c"}, "; "), "a; b; c");
}

}  // namespace
}  // namespace kelpo::core
