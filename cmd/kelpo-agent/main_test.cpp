// The kelpo-agent executable: version output, command-line errors and exit statuses.
#include <gtest/gtest.h>

#include <string>

#include "internal/testing/child_process.h"

namespace kelpo::app {
namespace {

using testing::ChildProcess;

const std::string kAgent = testing::ProgramPath("kelpo-agent");

// Each spelling of the flag runs as a separate process, with one dash, two dashes and an explicit
// =true, and must give the same single line and an empty standard error.
TEST(KelpoAgentBinaryTest, VersionPrintsOneLineAndExitsZero) {
  for (const std::string flag : {"--version", "-version", "-version=true"}) {
    ChildProcess::Output run = ChildProcess::Run(kAgent, {flag});
    EXPECT_EQ(run.status, 0) << flag << ": " << run.err;
    EXPECT_EQ(run.out, "kelpo-agent 0.0.22\n") << flag;
    EXPECT_EQ(run.err, "") << flag;
  }
}

TEST(KelpoAgentBinaryTest, CommandLineErrorsExitTwoWithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // empty: the usage comes first
  };
  // The pair -version and -bogus shows that a bad flag wins even after a valid -version: the run
  // must exit 2 with nothing on standard output. The two help flags have no error line, so their
  // first_line is empty.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-heartbeat-interval", "15"},
       "invalid value \"15\" for flag -heartbeat-interval: parse error\n"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"-grpc-addr"}, "flag needs an argument: -grpc-addr\n"},
      {{"-data-dir", "/tmp/x", "stray", "-grpc-addr", "h:1"}, "unexpected argument: stray\n"},
  };
  for (const Case& c : cases) {
    ChildProcess::Output run = ChildProcess::Run(kAgent, c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run.status, 2) << joined;
    EXPECT_EQ(run.out, "") << joined;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test: the error line, if there is one, must be followed directly by the usage.
    EXPECT_EQ(run.err.rfind(c.first_line + "Usage of kelpo-agent:\n", 0), 0u) << joined << run.err;
    EXPECT_NE(run.err.find("  -version\n    \tprint version and exit\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("level="), std::string::npos) << "nothing is logged: " << run.err;
  }
}

TEST(KelpoAgentBinaryTest, UsageShowsTheEnvironmentAsDefaults) {
  // The log level is set but empty and must still show "info", so an empty variable counts as
  // unset. The token is given a recognisable value so that the last check can prove it stays out
  // of the usage.
  ChildProcess::Output run =
      ChildProcess::Run(kAgent, {"-h"},
                        {"KELPO_AGENT_GRPC_ADDR=10.9.8.7:443",
                         "KELPO_AGENT_LOG_LEVEL=", "KELPO_AGENT_PAIRING_TOKEN=do-not-print-me"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("server mTLS gRPC address (default \"10.9.8.7:443\")\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("log level: debug, info, warn, error (default \"info\")\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("do-not-print-me"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelpo::app
