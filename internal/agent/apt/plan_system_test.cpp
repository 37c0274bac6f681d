// Plans of the package tasks. apt-list's queries run for real against this machine's
// package database under strace and change nothing; the apt-get calls are recorded,
// never started, and the real runs give them to a stand-in apt-get: nothing here
// installs, upgrades or removes a package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/apt/apt.h"
#include "internal/agent/system/capture.h"
#include "internal/core/text.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/plan_check.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::apt {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(AptPlanSystem, UpgradePlansRecordTheirCallsAndTheRealRunMakesThem) {
  if (std::string why = kelpo::testing::TracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    task::Params params;
    std::vector<std::string> steps;
  } cases[] = {
      {{}, {"run apt-get update", "run apt-get -y upgrade"}},
      {{{"mode", "dist-upgrade"}}, {"run apt-get update", "run apt-get -y dist-upgrade"}},
      {{{"packages", "curl  jq"}, {"mode", "autoremove"}},
       {"run apt-get update", "run apt-get install -y curl jq"}},
  };
  for (const auto& c : cases) {
    kelpo::testing::TempDir dir;
    const std::string marker =
        dir.Write("run/reboot-required", "*** System restart required ***\n");
    auto apt_get = std::make_shared<kelpo::testing::FakeCommander>();
    const auto check = kelpo::testing::PlanThenRun(
        [&marker](std::shared_ptr<const system::Commander> cmd) {
          auto t = std::make_shared<Task>();
          t->Cmd = std::move(cmd);
          t->RebootRequiredPath = marker;
          return t;
        },
        apt_get, c.params, dir.Path(), {});
    SCOPED_TRACE(check.Traced.Plan);
    EXPECT_EQ(check.Traced.Exit, 0);
    EXPECT_THAT(check.Traced.Changes, IsEmpty());
    EXPECT_THAT(kelpo::testing::StepLines(check.Planned), ElementsAreArray(c.steps));

    ASSERT_TRUE(check.Real.has_value()) << check.Real.error().Message();
    EXPECT_THAT(*check.Real, HasSubstr("\"reboot_required\":true"));
    EXPECT_EQ(kelpo::testing::StepLines(check.RealSteps), kelpo::testing::StepLines(check.Planned));
    EXPECT_EQ(apt_get->Lines().size(), c.steps.size());
  }
}

// dpkg-query and apt list run for real; apt-get -s autoremove, which as root rewrites
// apt's planner log, is a change: recorded in the plan, a stand-in in the real run.
TEST(AptPlanSystem, ListPlanQueriesThePackageDatabaseAndRecordsTheSimulation) {
  if (std::string why = kelpo::testing::TracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"dpkg-query", "apt"}) {
    if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed on this machine";
  }
  auto tools = std::make_shared<kelpo::testing::FakeCommander>();
  tools->On("apt-get -s autoremove",
            {.lines = {"Remv libfoo1 [1.0-1]", "Remv libbar2 [2.1-3]", "Remv-not a line"}});
  tools->OnAny([](const kelpo::testing::FakeCall& call) {
    const system::Captured out =
        system::probe(core::Context::Background(), system::Exec(), call.program, call.args);
    return kelpo::testing::FakeReply{.lines = system::Lines(out.Text),
                                     .error = out.ok() ? "" : out.Err.error().Message()};
  });
  kelpo::testing::TempDir dir;
  const auto check = kelpo::testing::PlanThenRun(kelpo::testing::HandlerOf<ListTask>, tools, {},
                                                 dir.Path(), {"dpkg-query", "apt", "dpkg"});
  EXPECT_EQ(check.Traced.Exit, 0) << check.Traced.Plan;
  EXPECT_THAT(check.Traced.Changes, IsEmpty());
  EXPECT_THAT(check.Traced.Trace, HasSubstr("[\"dpkg-query\", \"-W\", \"-f\""));
  EXPECT_THAT(check.Traced.Trace, HasSubstr("[\"apt\", \"list\", \"--upgradable\"]"));
  // dpkg, where apt starts it, only tells its architectures.
  for (const std::string& line : core::SplitLines(check.Traced.Trace)) {
    if (line.find("execve(") != std::string::npos && line.find(" = -1 ") == std::string::npos &&
        line.find("/dpkg\", [\"dpkg\"") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("[\"dpkg\", \"--print-foreign-architectures\"]"));
    }
  }
  EXPECT_EQ(
      check.Traced.Plan,
      R"({"plan_type":"apt-list","steps":[{"kind":"run","argv":["apt-get","-s","autoremove"]}]})");

  ASSERT_TRUE(check.Real.has_value()) << check.Real.error().Message();
  EXPECT_THAT(*check.Real, HasSubstr("\"autoremovable_count\":2"));
  EXPECT_EQ(kelpo::testing::StepLines(check.RealSteps), kelpo::testing::StepLines(check.Planned));
}

}  // namespace
}  // namespace kelpo::apt
