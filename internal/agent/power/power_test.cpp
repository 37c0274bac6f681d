// Tests of reboot and shutdown with a scripted command runner (nothing here asks
// systemd for anything) and contexts that end early.
#include "internal/agent/power/power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/testing/fake_commander.h"

namespace kelpo::power {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using ::testing::ElementsAre;

// One row of expectations for each power task, so that the same test bodies run against both. The
// last string ends in a colon and a space because the context's own error text follows it in the
// expected message.
struct PowerCase {
  std::string name;
  // Returns the base type, so the tests reach the handler through task::Task as a caller holding
  // only that type would.
  std::function<std::shared_ptr<task::Task>(std::shared_ptr<FakeCommander>)> make;
  std::string type;
  std::string want_call;
  std::string announce;
  std::string accepted;
  std::string timeout_prefix;
};

PowerCase rebootCase() {
  return {"Reboot",
          [](std::shared_ptr<FakeCommander> fake) {
            auto t = std::make_shared<Task>();
            t->Cmd = std::move(fake);
            return t;
          },
          "reboot",
          "systemctl reboot",
          "rebooting the node to apply boot settings",
          "reboot accepted by systemd; waiting for the shutdown sequence to end this process",
          "reboot did not bring the node down within the task timeout: "};
}

PowerCase shutdownCase() {
  return {"Shutdown",
          [](std::shared_ptr<FakeCommander> fake) {
            auto t = std::make_shared<ShutdownTask>();
            t->Cmd = std::move(fake);
            return t;
          },
          "shutdown",
          "systemctl poweroff",
          "powering the node off; it will not return over the network \xE2\x80\x94 restore "
          "physical power to bring it back",
          "poweroff accepted by systemd; waiting for the shutdown sequence to end this process",
          "poweroff did not bring the node down within the task timeout: "};
}

// Every test and row gets a fresh fixture, so neither the recorded calls nor the log lines carry
// over from one case to the next.
class PowerTest : public ::testing::TestWithParam<PowerCase> {
 protected:
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  std::vector<std::string> log_;
  // The returned function captures this and must not outlive the fixture. It copies each line,
  // since a string_view does not keep its text alive.
  core::LogFunc logFunc() {
    return [this](std::string_view l) { log_.emplace_back(l); };
  }
};

TEST_P(PowerTest, TypeAndPolicy) {
  auto t = GetParam().make(fake_);
  EXPECT_EQ(t->Type(), GetParam().type);
  // Policied is a second base beside task::Task, unrelated to it, so only a dynamic_cast can cross
  // from one to the other.
  auto* policied = dynamic_cast<task::Policied*>(t.get());
  ASSERT_NE(policied, nullptr);
  EXPECT_EQ(policied->Policy(),
            (task::RunPolicy{1, std::chrono::seconds(120), core::Duration{0}, core::Duration{0}}));
}

// With no reply scripted the fake accepts the command, so Run logs both lines and then waits. The
// 50 ms deadline ends that wait, and the error must carry the task's prefix while keeping the
// deadline kind.
TEST_P(PowerTest, WaitsUntilTheDeadlineThenFails) {
  auto t = GetParam().make(fake_);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));

  auto got = t->Run(ctx, {}, logFunc());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), GetParam().timeout_prefix + "context deadline exceeded");
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(log_, ElementsAre(GetParam().announce, GetParam().accepted));
  EXPECT_THAT(fake_->Lines(), ElementsAre(GetParam().want_call));
}

TEST_P(PowerTest, CancellationEndsTheWait) {
  auto t = GetParam().make(fake_);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // Cancel once systemd has "accepted", so the task is certainly waiting.
  fake_->OnAny([ctx](const kelpo::testing::FakeCall&) {
    // The lambda holds a copy of ctx, yet cancelling it ends the context given to Run. The reply
    // is still a success, so the error below comes from the wait and not from the command.
    ctx.Cancel();
    return FakeReply{};
  });

  auto got = t->Run(ctx, {}, logFunc());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), GetParam().timeout_prefix + "context canceled");
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kCanceled));
}

TEST_P(PowerTest, RefusedCommandFailsAtOnce) {
  // Matches both "systemctl reboot" and "systemctl poweroff". The shutdown row gets the reboot
  // wording too, which does no harm because the text is only passed through.
  fake_->On("systemctl", FakeReply{.lines = {"Failed to reboot system via logind: Access denied"},
                                   .exit_status = 1});
  auto t = GetParam().make(fake_);
  // Long enough that a task wrongly waiting would end with the timeout error instead.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(30));

  auto got = t->Run(ctx, {}, logFunc());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "systemctl: exit status 1: Failed to reboot system via logind: Access denied");
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kExitStatus));
  // The command's output reaches the log, but the accepted line must be absent, since nothing was
  // accepted.
  EXPECT_THAT(
      log_, ElementsAre(GetParam().announce, "Failed to reboot system via logind: Access denied"));
}

// The row's name becomes the test suffix, as in Tasks/PowerTest.TypeAndPolicy/Reboot, so it must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tasks, PowerTest, ::testing::Values(rebootCase(), shutdownCase()),
                         [](const auto& case_info) { return case_info.param.name; });

TEST(PowerDefaults, CommanderIsAPlainExec) {
  // The temporary tasks are gone before the loop body runs; the shared pointers in the list keep
  // the commanders alive.
  for (auto cmd : {Task{}.cmd(), ShutdownTask{}.cmd()}) {
    auto exec = std::dynamic_pointer_cast<const system::Exec>(cmd);
    ASSERT_NE(exec, nullptr);
    EXPECT_TRUE(exec->Env.empty());
  }
}

}  // namespace
}  // namespace kelpo::power
