/*
 * Pins down which literals the parsers take and how accepted ones are written back. A table sends
 * every text through both ParseIP and ParseIPPrefix, because what one accepts the other must
 * refuse. A second test covers membership and URL hosts; it dereferences parse results directly,
 * so its literals must be valid.
 */
#include "internal/core/ip.h"

#include <gtest/gtest.h>

namespace kelpo::core {
namespace {

// What each parser accepts, and the canonical text of what it accepts.
TEST(IP, LiteralsPrefixesAndTheirText) {
  struct Case {
    const char* text;
    const char* bare;    // FormatIP of ParseIP, nullptr when refused
    const char* prefix;  // FormatIP/Length of ParseIPPrefix, nullptr when refused
  } const cases[] = {
      {"10.10.0.5", "10.10.0.5", nullptr},
      {"10.10.0.5/24", nullptr, "10.10.0.5/24"},
      {"10.10.0.5/32", nullptr, "10.10.0.5/32"},
      {"10.10.0.5/33", nullptr, nullptr},
      {"10.10.0.5/", nullptr, nullptr},
      {"10.10.0.5/+8", nullptr, nullptr},
      {"10.10.0.5/24/8", nullptr, nullptr},
      {"010.10.0.5", nullptr, nullptr},
      {"10.10.5", nullptr, nullptr},
      {"127.0.0.{1,2}", nullptr, nullptr},
      {" 10.10.0.5", nullptr, nullptr},
      {"fd00:0:0::1", "fd00::1", nullptr},
      {"FD00::1/64", nullptr, "fd00::1/64"},
      {"fd00::1/129", nullptr, nullptr},
      {"::ffff:10.10.0.5", "::ffff:10.10.0.5", nullptr},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", nullptr},
      {"[fd00::1]", nullptr, nullptr},
      {"fe80::1%eth0", nullptr, nullptr},
      {"hub.example", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto bare = ParseIP(c.text);
    // A null expectation and a refused parse both become "(refused)", so one text comparison
    // covers either outcome.
    EXPECT_EQ(bare ? FormatIP(*bare) : "(refused)", c.bare ? c.bare : "(refused)") << c.text;
    auto prefix = ParseIPPrefix(c.text);
    EXPECT_EQ(prefix ? FormatIP(prefix->Addr) + "/" + std::to_string(prefix->Length) : "(refused)",
              c.prefix ? c.prefix : "(refused)")
        << c.text;
  }
}

TEST(IP, NetworksAndURLHosts) {
  const IPPrefix overlay = *ParseIPPrefix("10.10.0.0/24");
  EXPECT_TRUE(PrefixContains(overlay, *ParseIP("10.10.0.255")));
  EXPECT_FALSE(PrefixContains(overlay, *ParseIP("10.10.1.0")));
  EXPECT_FALSE(PrefixContains(overlay, *ParseIP("::ffff:10.10.0.5")));
  // A length of 7 ends inside a byte; the 0 in the next line compares no bits, so any IPv4 address
  // matches.
  EXPECT_TRUE(PrefixContains(*ParseIPPrefix("fd00::/7"), *ParseIP("fdff::1")));
  EXPECT_TRUE(PrefixContains(*ParseIPPrefix("0.0.0.0/0"), *ParseIP("8.8.8.8")));
  EXPECT_EQ(URLHost(*ParseIP("10.10.0.1")), "10.10.0.1");
  EXPECT_EQ(URLHost(*ParseIP("fd00:0::1")), "[fd00::1]");
}

}  // namespace
}  // namespace kelpo::core
