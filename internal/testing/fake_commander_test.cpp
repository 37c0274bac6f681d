#include "internal/testing/fake_commander.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelpo::testing {
namespace {

using ::testing::ElementsAre;

TEST(FakeCommander, MatchesRulesByPrefixInOrderAndRecordsCalls) {
  FakeCommander fake;
  fake.On("systemctl is-active", {.lines = {"inactive"}, .exit_status = 3});
  fake.On("systemctl", {.lines = {"ok"}});
  fake.On("wg show", {.error = "wg show: exit status 1"});

  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  auto ctx = core::Context::Background();

  auto active = fake.Run(ctx, log, "systemctl", {"is-active", "k3s"});
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().Message(), "systemctl: exit status 3: inactive");
  const core::Error* exit = active.error().Find(core::ErrorKind::kExitStatus);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code(), 3);

  EXPECT_TRUE(fake.Run(ctx, log, "systemctl", {"restart", "k3s"}).has_value());
  auto wg = fake.Run(ctx, log, "wg", {"show", "wg0"});
  ASSERT_FALSE(wg.has_value());
  EXPECT_EQ(wg.error().Message(), "wg show: exit status 1");
  EXPECT_TRUE(fake.Run(ctx, log, "lsblk", {}).has_value());

  EXPECT_THAT(lines, ElementsAre("inactive", "ok"));
  EXPECT_THAT(fake.Lines(), ElementsAre("systemctl is-active k3s", "systemctl restart k3s",
                                        "wg show wg0", "lsblk"));
  EXPECT_EQ(fake.Calls()[2].args, (std::vector<std::string>{"show", "wg0"}));
}

TEST(FakeCommander, OnAnyAnswersWhatNoRuleMatches) {
  FakeCommander fake;
  fake.On("mount", {});
  fake.OnAny([](const FakeCall& call) {
    return FakeReply{.lines = {call.program + " ran", "  "}, .exit_status = 2};
  });
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_TRUE(fake.Run(core::Context::Background(), log, "mount", {"/x"}).has_value());
  auto st = fake.Run(core::Context::Background(), log, "umount", {"/x"});
  ASSERT_FALSE(st.has_value());
  // The blank line is not taken as the last line, as with Exec.
  EXPECT_EQ(st.error().Message(), "umount: exit status 2: umount ran");
  EXPECT_THAT(lines, ElementsAre("umount ran", "  "));
}

TEST(FakeCommander, BlockUntilDoneFailsWithTheContextsError) {
  FakeCommander fake;
  fake.On("sleep", {.block_until_done = true});
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&] { ctx.Cancel(); });
  auto st = fake.Run(ctx, nullptr, "sleep", {"100"});
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "sleep: context canceled");
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kelpo::testing
