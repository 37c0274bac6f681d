/*
 * Checks the runner and its policies through stub handlers whose outcome depends on how often they
 * have run. Most runner tests pass a handler through NewRunner and Run, then compare the result,
 * the retry lines and the number of runs. Tables cover policy normalization, the retry sequences
 * and final errors; single tests cover cancellation, time-outs and the registry. Pauses are a few
 * milliseconds or zero where they are really waited out, and longer ones are skipped or cut short
 * by cancelling the context.
 */
#include "internal/agent/task/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/system/capture.h"
#include "internal/testing/stub_task.h"

namespace kelpo::task {
namespace {

using kelpo::testing::StubTask;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

// flaky fails its first `failures` runs with "boom N" (an exit-status error, so that the
// cause can be recognised through wraps) and then returns "ok".
std::shared_ptr<StubTask> flaky(std::string type, RunPolicy policy, int failures) {
  // The counter lives behind a shared pointer, so copies of the handler function go on counting
  // together. With `failures` 1, run 1 gives "boom 1" and run 2 gives "ok".
  auto runs = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<StubTask>(
      std::move(type),
      [runs, failures](const core::Context&, const Params&,
                       const core::LogFunc&) -> core::Result<std::string> {
        int n = ++*runs;
        if (n <= failures) {
          return core::Fail(
              core::Error("boom " + std::to_string(n), core::ErrorKind::kExitStatus, n));
        }
        return "ok";
      },
      policy);
}

// Collects the log lines of a run. The function from Log() holds a pointer to this object, so the
// object must outlive the run. The lock covers only the appending; the tests read `lines` directly
// once Run has returned.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  core::LogFunc Log() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(Param, MissingKeyReadsEmpty) {
  Params p{{"device", "/dev/sdb"}};
  EXPECT_EQ(Param(p, "device"), "/dev/sdb");
  EXPECT_EQ(Param(p, "pool_id"), "");
}

// The policies are written in field order: attempts, time-out, first pause, largest pause.
struct NormalizeCase {
  const char* name;
  RunPolicy in;
  RunPolicy want;
};

class Normalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalize, MakesThePolicyUsable) { EXPECT_EQ(GetParam().in.normalize(), GetParam().want); }

// Each case isolates a rule of normalize. A cap of 5 s below a pause of 10 s is raised to 10 s,
// while a cap of -1 s stays because only caps above zero are compared. Zero or negative attempts
// become 1, and a negative pause becomes zero.
INSTANTIATE_TEST_SUITE_P(Cases, Normalize,
                         ::testing::Values(NormalizeCase{"ZeroAttemptsNegativeBackoff",
                                                         {0, {}, seconds(-5), {}},
                                                         {1, {}, {}, {}}},
                                           NormalizeCase{"MaxBelowBackoffIsRaised",
                                                         {4, minutes(1), seconds(10), seconds(5)},
                                                         {4, minutes(1), seconds(10), seconds(10)}},
                                           NormalizeCase{"NegativeAttemptsTimeoutKept",
                                                         {-2, seconds(-1), seconds(1), {}},
                                                         {1, seconds(-1), seconds(1), {}}},
                                           NormalizeCase{"NegativeMaxMeansUnbounded",
                                                         {2, {}, seconds(5), seconds(-1)},
                                                         {2, {}, seconds(5), seconds(-1)}},
                                           NormalizeCase{"DefaultUnchanged", DefaultPolicy(),
                                                         DefaultPolicy()}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(DefaultPolicy, IsThreeAttemptsOfTwentyMinutes) {
  EXPECT_EQ(DefaultPolicy(), (RunPolicy{3, minutes(20), seconds(2), seconds(30)}));
}

// `failures` is the number of runs that fail before the first success; 99 lies above every attempt
// limit in the table, so such a handler never succeeds. `runs` serves twice: as the expected
// number of runs and as the code of the last error.
struct RetryCase {
  const char* name;
  RunPolicy policy;
  int failures;
  std::vector<std::string> lines;
  std::string error;  // "" for success
  int runs;
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

// Runs on a background context, so only the policy and the handler's results can end the loop.
TEST_P(Retries, LogsEachRetryAndReportsTheEnd) {
  const RetryCase& c = GetParam();
  auto handler = flaky("flaky", c.policy, c.failures);
  Runner runner = Runner::NewRunner({handler});
  Lines log;
  auto result = runner.Run(core::Context::Background(), "flaky", {}, log.Log());
  EXPECT_EQ(log.lines, c.lines);
  EXPECT_EQ(handler->Runs(), c.runs);
  // An empty `error` marks a case that must succeed; the checks on the failure below are then
  // skipped.
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, "ok");
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), c.error);
  // The last attempt's error stays recognisable through the wrap.
  const core::Error* cause = result.error().Find(core::ErrorKind::kExitStatus);
  ASSERT_NE(cause, nullptr);
  // flaky stores the run's number as the error code, so this matches only if the last attempt's
  // error was kept and not an earlier one.
  EXPECT_EQ(cause->Code(), c.runs);
}

// In the capped case the pause goes 1 ms, 2 ms, then 4 ms cut to 3 ms, then 6 ms cut to 3 ms. No
// retry line follows the last attempt, so five attempts give four lines. The single-attempt case
// starts from 0 attempts and a pause of -5 s, which normalize turns into 1 and zero; its error
// then comes back without the "failed after" text. The 1 s pause in the last case is never waited
// out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(
        RetryCase{"AllAttemptsFail",
                  {3, {}, milliseconds(1), milliseconds(30)},
                  99,
                  {R"(task "flaky" attempt 1/3 failed: boom 1; retrying in 1ms)",
                   R"(task "flaky" attempt 2/3 failed: boom 2; retrying in 2ms)"},
                  R"(task "flaky" failed after 3 attempts: boom 3)",
                  3},
        RetryCase{"PauseCappedAtMax",
                  {5, {}, milliseconds(1), milliseconds(3)},
                  99,
                  {R"(task "flaky" attempt 1/5 failed: boom 1; retrying in 1ms)",
                   R"(task "flaky" attempt 2/5 failed: boom 2; retrying in 2ms)",
                   R"(task "flaky" attempt 3/5 failed: boom 3; retrying in 3ms)",
                   R"(task "flaky" attempt 4/5 failed: boom 4; retrying in 3ms)"},
                  R"(task "flaky" failed after 5 attempts: boom 5)",
                  5},
        RetryCase{"ZeroBackoffRetriesAtOnce",
                  {3, {}, {}, {}},
                  99,
                  {R"(task "flaky" attempt 1/3 failed: boom 1; retrying in 0s)",
                   R"(task "flaky" attempt 2/3 failed: boom 2; retrying in 0s)"},
                  R"(task "flaky" failed after 3 attempts: boom 3)",
                  3},
        RetryCase{"SecondAttemptSucceeds",
                  {3, {}, milliseconds(1), {}},
                  1,
                  {R"(task "flaky" attempt 1/3 failed: boom 1; retrying in 1ms)"},
                  "",
                  2},
        RetryCase{"SingleAttemptErrorUnchanged", {0, {}, seconds(-5), {}}, 99, {}, "boom 1", 1},
        RetryCase{"FirstAttemptSucceeds", {3, {}, seconds(1), {}}, 0, {}, "", 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A handler that fails with "busy N" and, from attempt `final_from` on, with a final
// "refused N".
std::shared_ptr<StubTask> refusing(RunPolicy policy, int final_from) {
  // With `final_from` 2, run 1 fails with "busy 1", which may be retried, and run 2 with "step:
  // refused 2". The extra wrap makes the runner find the final mark below the outermost error.
  auto runs = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<StubTask>(
      "refusing",
      [runs, final_from](const core::Context&, const Params&,
                         const core::LogFunc&) -> core::Result<std::string> {
        const int n = ++*runs;
        if (n < final_from) return core::Fail(core::Errorf("busy {}", n));
        return core::Fail(core::Wrap(core::Finalf("refused {}", n), "step"));
      },
      policy);
}

// The count in the message is that of the attempts made, not of those allowed: the default policy
// allows three, yet the first case reports 1. A policy with a single attempt adds no such text,
// even for a final error.
TEST(Runner, FinalErrorEndsTheRunWithoutRetrying) {
  struct Case {
    const char* name;
    RunPolicy policy;
    int final_from;
    std::vector<std::string> lines;
    std::string error;
    int runs;
  } cases[] = {
      {"FirstAttempt",
       DefaultPolicy(),
       1,
       {},
       R"(task "refusing" failed after 1 attempts: step: refused 1)",
       1},
      {"AfterARetry",
       {3, {}, milliseconds(1), {}},
       2,
       {R"(task "refusing" attempt 1/3 failed: busy 1; retrying in 1ms)"},
       R"(task "refusing" failed after 2 attempts: step: refused 2)",
       2},
      {"SingleAttemptUnchanged", {1, {}, {}, {}}, 1, {}, "step: refused 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = refusing(c.policy, c.final_from);
    Runner runner = Runner::NewRunner({handler});
    Lines log;
    auto result = runner.Run(core::Context::Background(), "refusing", {}, log.Log());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.error);
    // The final kind must survive the runner's own wrap, so that callers can still tell a refusal
    // from an ordinary failure.
    EXPECT_TRUE(result.error().Is(core::ErrorKind::kFinal));
    EXPECT_EQ(log.lines, c.lines);
    EXPECT_EQ(handler->Runs(), c.runs);
  }
}

// The first attempt fails, its retry line wakes the other thread, and that thread cancels the
// context while the runner is in, or about to enter, its 60-minute pause. The test would hang for
// an hour if the pause ignored the context.
TEST(Runner, CancelDuringThePauseReturnsTheAttemptsOwnError) {
  auto handler = flaky("slow-retry", RunPolicy{3, {}, minutes(60), {}}, 99);
  Runner runner = Runner::NewRunner({handler});
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::promise<void> retry_logged;
  std::vector<std::string> lines;
  // The thread uses `ctx` and the promise by reference, so it has to be joined before they go out
  // of scope.
  std::thread canceller([&] {
    retry_logged.get_future().wait();
    ctx.Cancel();
  });
  auto result = runner.Run(ctx, "slow-retry", {}, [&](std::string_view l) {
    lines.emplace_back(l);
    // A promise can be set only once; a second retry line would throw here.
    retry_logged.set_value();
  });
  canceller.join();
  ASSERT_FALSE(result.has_value());
  // Three attempts were allowed, yet the error carries no "failed after" text: a cancelled run
  // hands back the attempt's own error.
  EXPECT_EQ(result.error().Message(), "boom 1");
  EXPECT_EQ(handler->Runs(), 1);
  EXPECT_THAT(lines,
              ElementsAre(R"(task "slow-retry" attempt 1/3 failed: boom 1; retrying in 1h0m0s)"));
}

// Here the context ends during the attempt and not during the pause, so the runner must stop
// before it writes a retry line.
TEST(Runner, CallerContextEndedByTheAttemptStopsRetriesSilently) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // A plain int is enough, since the runner calls the handler on the thread that called Run.
  int runs = 0;
  // Without a policy of its own, the handler would get three attempts.
  auto handler = StubTask::WithoutPolicy("self-cancel",
                                         [&](const core::Context& c, const Params&,
                                             const core::LogFunc&) -> core::Result<std::string> {
                                           ++runs;
                                           // The handler cancels the caller's context but reads
                                           // the error from its own, which is derived from it
                                           // because the default policy sets a time-out. The
                                           // cancellation has to reach the derived context for
                                           // `c.Err()` to hold an error.
                                           ctx.Cancel();
                                           return core::Fail(*c.Err());
                                         });
  Lines log;
  auto result = Runner::NewRunner({handler}).Run(ctx, "self-cancel", {}, log.Log());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.lines.empty());
}

// The retry line itself shows the policy in use: "1/3" gives the three attempts and "2s" the first
// pause of DefaultPolicy.
TEST(Runner, DefaultPolicyAppliesToHandlersWithoutOne) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto handler = StubTask::WithoutPolicy(
      "plain",
      [](const core::Context&, const Params&, const core::LogFunc&) -> core::Result<std::string> {
        return core::Fail(core::Error("nope"));
      });
  std::vector<std::string> lines;
  // Cancelling on the first retry line keeps the test from waiting the 2 s pause.
  auto result = Runner::NewRunner({handler}).Run(ctx, "plain", {}, [&](std::string_view l) {
    lines.emplace_back(l);
    // The log function runs before the pause begins, so the runner finds the context already ended
    // and returns the error at once.
    ctx.Cancel();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "nope");
  EXPECT_THAT(lines, ElementsAre(R"(task "plain" attempt 1/3 failed: nope; retrying in 2s)"));
}

// The first attempt blocks until its 20 ms deadline and returns the context's error. The caller's
// context is still alive, so the runner retries, and the second attempt must get a new context
// rather than the expired one.
TEST(Runner, AttemptTimeoutIsAFailedAttemptLikeAnyOther) {
  std::atomic<int> runs{0};
  auto waits = std::make_shared<StubTask>(
      "waits-once",
      [&](const core::Context& c, const Params&,
          const core::LogFunc&) -> core::Result<std::string> {
        if (++runs == 1) {
          c.Wait();
          return core::Fail(*c.Err());
        }
        // The text tells the two outcomes apart: "fresh" is returned only if this attempt's
        // context has not ended.
        return c.Done() ? "second attempt got an ended context" : "fresh";
      },
      RunPolicy{2, milliseconds(20), {}, {}});
  Lines log;
  auto result =
      Runner::NewRunner({waits}).Run(core::Context::Background(), "waits-once", {}, log.Log());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(*result, "fresh");
  EXPECT_THAT(log.lines, ElementsAre(R"(task "waits-once" attempt 1/2 failed: context deadline )"
                                     R"(exceeded; retrying in 0s)"));
}

// The runner calls the handler directly and does not give up on it at the deadline. A result that
// arrives late still counts: it is returned as a success although the attempt's time was up.
TEST(Runner, HandlerIgnoringItsContextIsWaitedFor) {
  std::atomic<bool> finished{false};
  auto handler = std::make_shared<StubTask>(
      "stubborn",
      [&](const core::Context& c, const Params&,
          const core::LogFunc&) -> core::Result<std::string> {
        // Works on past its deadline without looking at the context until the end.
        while (!c.Done()) std::this_thread::sleep_for(milliseconds(5));
        // Keeps the handler busy well past its 10 ms deadline, so a runner that returned at the
        // deadline would leave `finished` false.
        std::this_thread::sleep_for(milliseconds(50));
        finished = true;
        return "finished late";
      },
      RunPolicy{1, milliseconds(10), {}, {}});
  auto result = Runner::NewRunner({handler}).Run(core::Context::Background(), "stubborn", {},
                                                 system::discard);
  EXPECT_TRUE(finished.load());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "finished late");
}

// The quote and the line feed in the type must come out escaped, which keeps the message on one
// line. The sentinel check shows how a caller tells this error from a task that ran and failed.
TEST(Runner, UnknownTypeFailsWithoutLogging) {
  Lines log;
  auto result = Runner::NewRunner({}).Run(core::Context::Background(), "we\"ird\n", {}, log.Log());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), R"(task: unknown type "we\"ird\n")");
  EXPECT_TRUE(result.error().Is(UnknownTask()));
  EXPECT_TRUE(log.lines.empty());
}

// "first" and "second" share the type "dup", with another handler between them to show that only
// the same type is replaced.
TEST(Runner, LaterHandlerOfTheSameTypeWins) {
  auto make = [](std::string result) {
    return std::make_shared<StubTask>(
        "dup",
        [result](const core::Context&, const Params&,
                 const core::LogFunc&) -> core::Result<std::string> { return result; });
  };
  // This handler is only registered, never run, so its empty policy does not matter.
  auto other = flaky("apt-upgrade", RunPolicy{}, 0);
  Runner runner = Runner::NewRunner({make("first"), other, make("second")});
  auto result = runner.Run(core::Context::Background(), "dup", {}, system::discard);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "second");
  // "dup" is listed once despite two registrations, and the order is that of the map's keys, not
  // of registration.
  EXPECT_THAT(runner.Types(), ElementsAre("apt-upgrade", "dup"));
}

// The handler fails once to force a second attempt and records the parameter on both runs; two
// equal entries show that the retry received the same parameters.
TEST(Runner, PassesTheSameParamsToEveryAttempt) {
  std::vector<std::string> seen;
  auto handler = std::make_shared<StubTask>(
      "params",
      [&](const core::Context&, const Params& p,
          const core::LogFunc&) -> core::Result<std::string> {
        seen.push_back(Param(p, "k"));
        if (seen.size() == 1) return core::Fail(core::Error("again"));
        return "done";
      },
      RunPolicy{2, {}, {}, {}});
  auto result = Runner::NewRunner({handler}).Run(core::Context::Background(), "params",
                                                 {{"k", "v"}}, system::discard);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(seen, ElementsAre("v", "v"));
}

}  // namespace
}  // namespace kelpo::task
