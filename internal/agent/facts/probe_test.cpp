// Tests of the fact-command runner with real child processes (/bin/sh scripts).
#include "internal/agent/facts/probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "internal/testing/temp_dir.h"

namespace kelpo::facts {
namespace {

using namespace std::chrono_literals;

struct ProbeCase {
  std::string name;
  std::string script;
  ProbeOutput mode;
  std::string want;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, Output) {
  EXPECT_EQ(RunProbe("sh", {"-c", GetParam().script}, GetParam().mode), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ProbeTest,
    ::testing::Values(ProbeCase{"StdoutOnly", "echo out; echo err >&2; echo more",
                                ProbeOutput::kStdout, "out\nmore\n"},
                      ProbeCase{"Combined", "echo out; echo err >&2; echo more",
                                ProbeOutput::kCombined, "out\nerr\nmore\n"},
                      ProbeCase{"FailingExitKeepsOutput", "echo partial; exit 3",
                                ProbeOutput::kStdout, "partial\n"},
                      ProbeCase{"KilledBySignalKeepsOutput", "echo before; kill -9 $$",
                                ProbeOutput::kStdout, "before\n"},
                      ProbeCase{"StdinIsEmpty", "cat; echo end", ProbeOutput::kStdout, "end\n"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(Probe, MissingProgramGivesEmptyText) {
  EXPECT_EQ(RunProbe("kelpo-no-such-program", {}, ProbeOutput::kCombined), "");
  EXPECT_EQ(RunProbe("/nonexistent/tool", {}, ProbeOutput::kCombined), "");
}

TEST(Probe, ArgumentsReachTheProgramUnchanged) {
  EXPECT_EQ(RunProbe("printf", {"%s|", "a b", "$HOME", "-no"}, ProbeOutput::kStdout),
            "a b|$HOME|-no|");
}

TEST(Probe, TimeOutGivesEmptyText) {
  EXPECT_EQ(RunProbe("sh", {"-c", "echo early; exec sleep 30"}, ProbeOutput::kStdout, 200ms), "");
}

// A helper started by a script that runs past the limit is ended with the script's
// process group.
TEST(Probe, TimeOutKillsTheWholeGroup) {
  kelpo::testing::TempDir dir;
  std::string pidfile = dir.Join("helper.pid");
  std::string script = "sleep 30 & echo $! > " + pidfile + "; echo started; exec sleep 30";
  // The limit only has to outlast the script's quick first commands, however loaded
  // the machine is.
  EXPECT_EQ(RunProbe("sh", {"-c", script}, ProbeOutput::kStdout, 3s), "");

  pid_t helper = 0;
  std::ifstream(pidfile) >> helper;
  ASSERT_GT(helper, 0);
  // The kill is sent before RunProbe returns; wait for the kernel to finish the
  // helper off (it becomes a zombie or disappears), bounded so a fault fails.
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    ended = !(stat >> pid >> comm >> state) || state == "Z";
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "helper " << helper << " still running";
  if (!ended) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace kelpo::facts
