/*
 * Runs ToValidUTF8 over valid, damaged and mixed strings, checking the exact result and that it
 * then passes IsValidUTF8.
 */
#include "internal/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelpo::core {
namespace {

TEST(ToValidUTF8, ReplacesEachInvalidRunOnce) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string rep = "\xef\xbf\xbd";
  // The literal with ff and fe is split because the hex escape would otherwise take the following
  // b as another digit. In the last row x ends the bad run, and the complete sequence after it is
  // kept whole.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf" + rep},  // Latin-1 byte
      {"a\xff\xfe"
       "b",
       "a" + rep + "b"},                                 // one run, one replacement
      {"\xc0\xaf", rep},                                 // overlong "/"
      {"\xed\xa0\x80", rep},                             // surrogate half
      {"\xf4\x90\x80\x80", rep},                         // above U+10FFFF
      {"\xe2\x82", rep},                                 // truncated at the end
      {"\xe2\x82x\xe2\x82\xac", rep + "x\xe2\x82\xac"},  // truncated, then valid
  };
  for (const auto& c : cases) {
    std::string got = ToValidUTF8(c.in);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(IsValidUTF8(got));
  }
}

}  // namespace
}  // namespace kelpo::core
