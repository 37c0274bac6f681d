/*
 * The tests script a FakeCommander, run it on one thread and compare the returned status, the
 * lines given to the log callback and the recorded calls. Between them they cover how a rule is
 * chosen, how a sequence advances, what the fallback sees and how errors are worded. The expected
 * messages are compared as whole strings, so a change of wording in the fake's errors shows up
 * here.
 */
#include "internal/testing/fake_commander.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "internal/agent/system/capture.h"

namespace kelpo::testing {
namespace {

using ::testing::ElementsAre;

TEST(FakeCommander, MatchesRulesByPrefixInOrderAndRecordsCalls) {
  FakeCommander fake;
  // The longer rule has to come first: registered after "systemctl" it would never be reached, and
  // the is-active call would succeed with "ok".
  fake.On("systemctl is-active", {.lines = {"inactive"}, .exit_status = 3});
  fake.On("systemctl", {.lines = {"ok"}});
  // Only the error text is set, so it comes back without a program prefix or an added exit status.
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
  // No rule and no fallback covers lsblk, so it succeeds without a line, yet it still appears in
  // Lines() below.
  EXPECT_TRUE(fake.Run(ctx, log, "lsblk", {}).has_value());

  EXPECT_THAT(lines, ElementsAre("inactive", "ok"));
  EXPECT_THAT(fake.Lines(), ElementsAre("systemctl is-active k3s", "systemctl restart k3s",
                                        "wg show wg0", "lsblk"));
  EXPECT_EQ(fake.Calls()[2].args, (std::vector<std::string>{"show", "wg0"}));
}

TEST(FakeCommander, OnAnyAnswersWhatNoRuleMatches) {
  FakeCommander fake;
  // The default reply is a success without lines. If this rule did not match, the fallback would
  // make the mount call fail with status 2.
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

// A blocked run ends as Exec's does when the context kills the program.
TEST(FakeCommander, BlockUntilDoneFailsAsAKilledProgram) {
  FakeCommander fake;
  fake.On("sleep", {.lines = {"started"}, .block_until_done = true});
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // The callback cancels the context while "started" is being played back, which is after the
  // check for an ended context and before the wait. The wait therefore returns at once, and the
  // test needs no second thread.
  auto st = fake.Run(ctx, [&](std::string_view) { ctx.Cancel(); }, "sleep", {"100"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "sleep: signal: killed: started");
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kSignaled));
}

// Four runs give three lines. "ipset" is not the word "ip", matches nothing and logs nothing. "-o
// addrx" differs from the longer rule in its last word and falls through to "ip". "-o addr show"
// takes the longer rule, as extra arguments are allowed. "-o" alone has fewer arguments than the
// longer rule and falls through as well.
TEST(FakeCommander, RulesMatchWholeWords) {
  FakeCommander fake;
  fake.On("ip -o addr", {.lines = {"addr"}});
  fake.On("ip", {.lines = {"ip"}});
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  auto ctx = core::Context::Background();
  for (auto [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ipset", {"list"}},
           {"ip", {"-o", "addrx"}},
           {"ip", {"-o", "addr", "show"}},
           {"ip", {"-o"}},
       }) {
    EXPECT_TRUE(fake.Run(ctx, log, program, args).has_value());
  }
  EXPECT_THAT(lines, ElementsAre("ip", "addr", "ip"));
}

TEST(FakeCommander, SequenceOfRepliesEndsWithTheLastRepeated) {
  FakeCommander fake;
  // The first reply has no lines, so its message ends after the status with no last line added.
  fake.OnSequence("blkid", {{.exit_status = 2}, {.lines = {"uuid-1"}}});
  auto ctx = core::Context::Background();
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(fake.Run(ctx, log, "blkid", {"/dev/x"}).error().Message(), "blkid: exit status 2");
  EXPECT_TRUE(fake.Run(ctx, log, "blkid", {"/dev/x"}).has_value());
  // The third call finds both replies used and gets the second again, hence two "uuid-1" lines
  // below.
  EXPECT_TRUE(fake.Run(ctx, log, "blkid", {"/dev/x"}).has_value());
  EXPECT_THAT(lines, ElementsAre("uuid-1", "uuid-1"));
}

// The environment of a run is recorded beside its arguments, and only there.
TEST(FakeCommander, RecordsTheEnvironmentOfEachRun) {
  FakeCommander fake;
  fake.On("sh", {.lines = {"installed"}});
  auto ctx = core::Context::Background();
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_TRUE(fake.RunWithEnv(ctx, log, "sh", {"-c", "run"}, {"TOKEN=secret"}).has_value());
  // The same command without an environment shows that the entries of the first run do not carry
  // over to the next.
  EXPECT_TRUE(fake.Run(ctx, log, "sh", {"-c", "run"}).has_value());

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].env, ElementsAre("TOKEN=secret"));
  EXPECT_TRUE(calls[1].env.empty());
  EXPECT_THAT(fake.Lines(), ElementsAre("sh -c run", "sh -c run"));
  EXPECT_THAT(lines, ElementsAre("installed", "installed"));
}

// As Exec, a run on an ended context starts nothing.
TEST(FakeCommander, EndedContextIsRefusedAndNotRecorded) {
  FakeCommander fake;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();
  auto st = fake.Run(ctx, system::discard, "wg", {"show"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "wg: context canceled");
  // The context is checked before the call is added to the record, so the refused run leaves
  // nothing here.
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace kelpo::testing
