// The plan of system-settings on a prepared node laid out in a temporary directory
// (every path field points there, never at the machine's own /etc or /proc): under
// strace it starts no program and writes, renames or removes no file; then the same
// parameters run for real, the node's commands (swapoff, modprobe, sysctl,
// locale-gen, update-locale) going to a stand-in that records them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "internal/agent/sysconf/node_fixture.h"
#include "internal/testing/plan_check.h"

namespace kelpo::sysconf {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SysconfPlanSystem, APlanChangesNothingAndTheRealRunFollowsIt) {
  if (std::string why = kelpo::testing::TracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Node n;
  n.dir.Write("etc/hostname", "old\n");
  n.dir.Write("proc/sys/kernel/hostname", "old");
  n.dir.Write("etc/fstab", "UUID=0b0d / ext4 defaults 0 1\n/swapfile none swap sw 0 0\n");
  n.dir.Write("boot/firmware/cmdline.txt", "console=tty1 root=/dev/sda2 rootwait\n");
  n.dir.Write("etc/locale.gen", "# de_DE.UTF-8 UTF-8\n# en_US.UTF-8 UTF-8\n");
  n.dir.Write("etc/default/keyboard",
              "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"us\"\nXKBVARIANT=\"intl\"\n");
  const task::Params params = {{"hostname", "node-7"},
                               {"timezone", "Europe/Paris"},
                               {"locale", "de_DE.UTF-8"},
                               {"keymap", "de"}};

  const auto check = kelpo::testing::PlanThenRun(
      [&n](std::shared_ptr<const system::Commander> cmd) {
        auto t = std::make_shared<Task>(n.t);
        t->Cmd = std::move(cmd);
        return t;
      },
      n.fake, params, n.dir.Path(), {});
  std::cout << "plan of system-settings: " << check.Traced.Plan << "\n";
  EXPECT_EQ(check.Traced.Exit, 0) << check.Traced.Plan;
  EXPECT_THAT(check.Traced.Changes, IsEmpty());
  // The reads ran: the supported locales and the zone file were opened.
  EXPECT_THAT(check.Traced.Trace, HasSubstr(n.dir.Join("usr/share/i18n/SUPPORTED")));
  EXPECT_THAT(check.Traced.Trace, HasSubstr(n.dir.Join("usr/share/zoneinfo/Europe/Paris")));

  const std::vector<std::string> planned = kelpo::testing::StepLines(check.Planned);
  for (const char* want : {"run locale-gen", "run update-locale LANG=de_DE.UTF-8", "run swapoff -a",
                           "run sysctl --system"}) {
    EXPECT_THAT(planned, ::testing::Contains(want));
  }
  for (const auto& step : check.Planned) {
    if (step.Path == n.dir.Join("etc/locale.gen")) {
      EXPECT_THAT(step.Diff, HasSubstr("-# de_DE.UTF-8 UTF-8\n+de_DE.UTF-8 UTF-8\n"));
    }
    if (step.Path == n.dir.Join("boot/firmware/cmdline.txt")) {
      EXPECT_THAT(step.Diff, HasSubstr("+console=tty1 root=/dev/sda2 rootwait cgroup_enable=memory "
                                       "cgroup_memory=1\n"));
    }
  }

  ASSERT_TRUE(check.Real.has_value()) << check.Real.error().Message() << "\n" << check.RealLog;
  EXPECT_THAT(kelpo::testing::StepLines(check.RealSteps), ElementsAreArray(planned));
  EXPECT_EQ(n.dir.Read("etc/hostname"), "node-7\n");
  EXPECT_EQ(n.dir.Read("proc/sys/kernel/hostname"), "node-7");
  EXPECT_THAT(n.dir.Read("etc/locale.gen"), ::testing::StartsWith("de_DE.UTF-8 UTF-8\n"));
  EXPECT_THAT(n.fake->Lines(),
              ElementsAreArray({"locale-gen", "update-locale LANG=de_DE.UTF-8", "swapoff -a",
                                "modprobe overlay", "modprobe br_netfilter", "sysctl --system"}));
}

}  // namespace
}  // namespace kelpo::sysconf
