// Plans of reboot and shutdown: under strace they start nothing and touch no file, and
// return at once instead of waiting for a shutdown that a plan never asked for. The
// real runs go to a stand-in systemctl that records the call: nothing here ever takes
// the machine down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/power/power.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/plan_check.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::power {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PowerPlanSystem, APlanNeverWaitsAndTheRealRunMakesItsOneCall) {
  if (std::string why = kelpo::testing::TracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    kelpo::testing::HandlerWith make;
    std::string call;
  } cases[] = {
      {kelpo::testing::HandlerOf<Task>, "systemctl reboot"},
      {kelpo::testing::HandlerOf<ShutdownTask>, "systemctl poweroff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    kelpo::testing::TempDir dir;
    auto systemctl = std::make_shared<kelpo::testing::FakeCommander>();
    // The real run waits for the end of the node; here for the end of a short limit.
    const auto check = kelpo::testing::PlanThenRun(c.make, systemctl, {}, dir.Path(), {},
                                                   std::chrono::milliseconds(100));
    EXPECT_EQ(check.Traced.Exit, 0) << check.Traced.Plan;
    EXPECT_THAT(check.Traced.Changes, IsEmpty());
    EXPECT_THAT(kelpo::testing::StepLines(check.Planned), ElementsAre("service " + c.call))
        << check.Traced.Plan;

    ASSERT_FALSE(check.Real.has_value());
    EXPECT_TRUE(check.Real.error().Is(core::ErrorKind::kDeadlineExceeded))
        << check.Real.error().Message();
    EXPECT_EQ(kelpo::testing::StepLines(check.RealSteps), kelpo::testing::StepLines(check.Planned));
    EXPECT_THAT(systemctl->Lines(), ElementsAre(c.call));
  }
}

}  // namespace
}  // namespace kelpo::power
