// Command-line flag parsing: syntax, values, errors and the usage text.
#include "internal/core/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "internal/core/text.h"

namespace kelpo::core {
namespace {

// Flags is a flag set with one flag of each kind, as the agent binds them.
struct Flags {
  std::ostringstream output;
  // The set keeps a reference to output, so output is declared first and destroyed last.
  FlagSet set{"kelpo-agent", output};
  bool version = false;
  std::string addr = "127.0.0.1:9443";
  std::string token;
  Duration interval = std::chrono::seconds(15);

  Flags() {
    set.Bool("version", &version, "print version and exit");
    set.String("grpc-addr", &addr, "server mTLS gRPC address");
    set.String("pairing-token", &token, "one-time pairing token (first run)");
    set.Duration("heartbeat-interval", &interval, "heartbeat period");
  }
};

TEST(FlagSetTest, ParsesTheAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    std::string addr;
    std::string token;
    Duration interval;
    std::vector<std::string> rest;
  };
  using std::chrono::seconds;
  // Fields left at their defaults show that a case touches nothing else. The less obvious ones:
  // "-version false" sets true and leaves "false" over; "-version -- --" drops the first "--" as
  // the terminator and keeps the second; a token may start with a dash when given as its own
  // argument; and an empty address replaces the default, both after "=" and as a separate
  // argument.
  const Case cases[] = {
      {{}, false, "127.0.0.1:9443", "", seconds(15), {}},
      {{"-grpc-addr", "h:1"}, false, "h:1", "", seconds(15), {}},
      {{"--grpc-addr", "h:1"}, false, "h:1", "", seconds(15), {}},
      {{"-grpc-addr=h:1"}, false, "h:1", "", seconds(15), {}},
      {{"--grpc-addr=h:1"}, false, "h:1", "", seconds(15), {}},
      {{"-grpc-addr="}, false, "", "", seconds(15), {}},
      {{"-grpc-addr", ""}, false, "", "", seconds(15), {}},
      {{"-pairing-token", "-dash-first"}, false, "127.0.0.1:9443", "-dash-first", seconds(15), {}},
      {{"-pairing-token=a=b"}, false, "127.0.0.1:9443", "a=b", seconds(15), {}},
      {{"-version"}, true, "127.0.0.1:9443", "", seconds(15), {}},
      {{"--version=true"}, true, "127.0.0.1:9443", "", seconds(15), {}},
      {{"-version=false"}, false, "127.0.0.1:9443", "", seconds(15), {}},
      {{"-version=1"}, true, "127.0.0.1:9443", "", seconds(15), {}},
      {{"-version", "false"}, true, "127.0.0.1:9443", "", seconds(15), {"false"}},
      {{"-heartbeat-interval", "1m30s"}, false, "127.0.0.1:9443", "", seconds(90), {}},
      {{"-heartbeat-interval=0"}, false, "127.0.0.1:9443", "", Duration::zero(), {}},
      {{"run", "-version"}, false, "127.0.0.1:9443", "", seconds(15), {"run", "-version"}},
      {{"-", "-version"}, false, "127.0.0.1:9443", "", seconds(15), {"-", "-version"}},
      {{"--", "-version"}, false, "127.0.0.1:9443", "", seconds(15), {"-version"}},
      {{"-version", "--", "--"}, true, "127.0.0.1:9443", "", seconds(15), {"--"}},
      {{"-grpc-addr", "a", "-grpc-addr", "b"}, false, "b", "", seconds(15), {}},
  };
  for (const Case& c : cases) {
    // Fresh targets for each case, since parsing writes into them and one case's values would
    // otherwise pass for the next one's defaults.
    Flags f;
    auto st = f.set.Parse(c.args);
    std::string joined = Join(c.args, " ");
    ASSERT_TRUE(st.has_value()) << joined << ": " << st.error().Message();
    EXPECT_EQ(f.version, c.version) << joined;
    EXPECT_EQ(f.addr, c.addr) << joined;
    EXPECT_EQ(f.token, c.token) << joined;
    EXPECT_EQ(f.interval, c.interval) << joined;
    EXPECT_EQ(f.set.Args(), c.rest) << joined;
    // Successful parsing must print nothing.
    EXPECT_EQ(f.output.str(), "") << joined;
  }
}

TEST(FlagSetTest, ErrorsPrintTheErrorThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages name the flag with one dash and without its value, so "--bogus=1" is reported as
  // "-bogus". "-version=" fails although "-version" works, because an explicit empty value is
  // parsed rather than taken as true. In "---x" two dashes are stripped and the name still starts
  // with one; in "-=x" the name would start with "=".
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-grpc-addr"}, "flag needs an argument: -grpc-addr"},
      {{"-heartbeat-interval", "15"},
       R"(invalid value "15" for flag -heartbeat-interval: parse error)"},
      {{"-heartbeat-interval=soon"},
       R"(invalid value "soon" for flag -heartbeat-interval: parse error)"},
      {{"-version=yes"}, R"(invalid boolean value "yes" for -version: parse error)"},
      {{"-version="}, R"(invalid boolean value "" for -version: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Flags f;
    auto st = f.set.Parse(c.args);
    std::string joined = Join(c.args, " ");
    ASSERT_FALSE(st.has_value()) << joined;
    EXPECT_EQ(st.error().Message(), c.error) << joined;
    // A parse error must stay distinct from a help request, which callers recognize by identity.
    EXPECT_FALSE(st.error().Is(ErrHelp())) << joined;
    // rfind with position 0 can match only at the start, so this is a prefix test: the error line,
    // then the usage heading, with the flag list left unchecked.
    EXPECT_EQ(f.output.str().rfind(c.error + "\nUsage of kelpo-agent:\n", 0), 0u) << f.output.str();
  }
}

TEST(FlagSetTest, HelpPrintsOnlyTheUsage) {
  for (const std::string arg : {"-h", "--h", "-help", "--help"}) {
    Flags f;
    auto st = f.set.Parse({arg});
    ASSERT_FALSE(st.has_value()) << arg;
    // Holds although Fail copied the sentinel into the result, since the copy shares its
    // representation.
    EXPECT_TRUE(st.error().Is(ErrHelp())) << arg;
    // The usage heading comes first, so no error line precedes it.
    EXPECT_EQ(f.output.str().rfind("Usage of kelpo-agent:\n", 0), 0u) << f.output.str();
  }
}

TEST(FlagSetTest, UsageListsFlagsSortedWithDefaultsAtRegistration) {
  Flags f;
  f.addr = "changed after registration";
  f.set.PrintUsage();
  // Names come out sorted although version was registered first. The empty token and the false
  // boolean get no default note.
  EXPECT_EQ(f.output.str(),
            "Usage of kelpo-agent:\n"
            "  -grpc-addr string\n"
            "    \tserver mTLS gRPC address (default \"127.0.0.1:9443\")\n"
            "  -heartbeat-interval duration\n"
            "    \theartbeat period (default 15s)\n"
            "  -pairing-token string\n"
            "    \tone-time pairing token (first run)\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

TEST(FlagSetTest, SecretDefaultIsNeverShown) {
  std::ostringstream out;
  FlagSet set("tool", out);
  std::string secret = "s3cr3t-token";
  std::string unset;
  set.SecretString("token", &secret, "the token");
  // An empty secret prints no note, so the usage tells whether a default is set without revealing
  // it.
  set.SecretString("other", &unset, "another token");
  set.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage of tool:\n"
            "  -other string\n    \tanother token\n"
            "  -token string\n    \tthe token (default set, not shown)\n");
  // Hiding concerns the usage text only; parsing stores a secret like any other string.
  ASSERT_TRUE(set.Parse({"-token=new"}).has_value());
  EXPECT_EQ(secret, "new");
}

TEST(FlagSetTest, OneLetterBooleanKeepsHelpOnItsLine) {
  std::ostringstream out;
  FlagSet set("tool", out);
  bool v = true;
  set.Bool("v", &v, "verbose\nsecond line");
  set.PrintUsage();
  // "  -v" is four characters long, the limit for help on the same line. The newline within the
  // usage text is followed by the help indent, and the default comes after the last line.
  EXPECT_EQ(out.str(), "Usage of tool:\n  -v\tverbose\n    \tsecond line (default true)\n");
}

}  // namespace
}  // namespace kelpo::core
