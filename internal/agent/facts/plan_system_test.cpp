// The plan of collect-node-facts on this machine: its probes run for real under strace,
// start only the programs that report, touch no file, and the plan holds no change,
// as the real run makes none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/facts/collect_task.h"
#include "internal/testing/plan_check.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::facts {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(FactsPlanSystem, APlanRunsTheProbesAndChangesNothing) {
  if (std::string why = kelpo::testing::TracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!system::LookPath("findmnt")) GTEST_SKIP() << "findmnt is not installed";
  kelpo::testing::TempDir dir;
  const auto check = kelpo::testing::PlanThenRun(
      [](std::shared_ptr<const system::Commander>) {
        auto t = std::make_shared<CollectTask>();
        t->Sources = DefaultSources();
        return t;
      },
      nullptr, {}, dir.Path(), {"findmnt", "rpi-eeprom-update", "rpi-eeprom-config"});
  EXPECT_EQ(check.Traced.Exit, 0) << check.Traced.Plan;
  EXPECT_THAT(check.Traced.Changes, IsEmpty());
  EXPECT_THAT(check.Traced.Trace,
              HasSubstr("findmnt\", [\"findmnt\", \"-no\", \"SOURCE\", \"/\"]"));
  EXPECT_EQ(check.Traced.Plan, R"({"plan_type":"collect-node-facts","steps":[]})");

  ASSERT_TRUE(check.Real.has_value()) << check.Real.error().Message();
  EXPECT_THAT(check.RealSteps, IsEmpty());
}

}  // namespace
}  // namespace kelpo::facts
