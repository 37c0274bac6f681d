// kelpo-task's logic: arguments, output streams, exit statuses and cancellation.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "internal/agent/app/app.h"
#include "internal/agent/app/catalogue.h"
#include "internal/agent/task/params.h"
#include "internal/core/json_writer.h"
#include "internal/testing/stub_task.h"

namespace kelpo::app {
namespace {

using testing::StubTask;
using RunFunc = StubTask::RunFunc;

// Each call builds a new set, so the attempt counter of "flaky" starts at 0 for every run of the
// tool. The order differs from the alphabetical one on purpose of no test: the usage check expects
// sorted names.
std::vector<std::shared_ptr<const task::Task>> handlers() {
  // echo logs two lines and returns its parameters as a JSON object.
  RunFunc echo = [](const core::Context&, const task::Params& params,
                    const core::LogFunc& log) -> core::Result<std::string> {
    log("echoing parameters");
    core::JsonWriter w;
    w.BeginObject();
    for (const auto& [k, v] : params) w.Field(k, v);
    w.EndObject();
    log("done");
    return w.Take();
  };
  RunFunc quiet = [](const core::Context&, const task::Params&,
                     const core::LogFunc&) -> core::Result<std::string> { return std::string(); };
  // flaky fails its first attempt and succeeds on the second.
  RunFunc flaky = [attempts = std::make_shared<std::atomic<int>>(0)](
                      const core::Context&, const task::Params&,
                      const core::LogFunc&) -> core::Result<std::string> {
    // The old value decides: the first attempt sees 0 and fails, the second sees 1 and succeeds.
    // The counter sits behind a shared pointer, so copies of the function object count together.
    if ((*attempts)++ == 0) return core::Fail(core::Error("flaky: not yet"));
    return std::string(R"({"ok":true})");
  };
  RunFunc broken = [](const core::Context&, const task::Params&,
                      const core::LogFunc& log) -> core::Result<std::string> {
    log("trying");
    return core::Fail(core::Error("broken: it broke"));
  };
  // The one-nanosecond back-off lets "flaky" retry without slowing the test; the other stubs name
  // no policy of their own.
  return {std::make_shared<StubTask>("echo", echo), std::make_shared<StubTask>("quiet", quiet),
          std::make_shared<StubTask>(
              "flaky", flaky,
              task::RunPolicy{.MaxAttempts = 2, .Backoff = std::chrono::nanoseconds(1)}),
          std::make_shared<StubTask>("broken", broken)};
}

// blocker signals its own process once running, then waits for its context to end.
std::shared_ptr<const task::Task> blocker(int sig) {
  return std::make_shared<StubTask>("block",
                                    [sig](const core::Context& ctx, const task::Params&,
                                          const core::LogFunc& log) -> core::Result<std::string> {
                                      // Logged before the signal is sent, so this line comes ahead
                                      // of the cancellation error in the expected output.
                                      log("waiting");
                                      // TaskMain has bound the signals before it runs the task, so
                                      // this reaches the handler instead of killing the process.
                                      // Cancellation arrives through the watcher thread, hence the
                                      // wait that follows.
                                      kill(getpid(), sig);
                                      ctx.Wait();
                                      return core::Fail(*ctx.Err());
                                    });
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome runTool(const std::vector<std::string>& args,
                std::vector<std::shared_ptr<const task::Task>> with = handlers()) {
  std::ostringstream out, err;
  int status = TaskMain(args, out, err, std::move(with));
  return {status, out.str(), err.str()};
}

TEST(TaskMainTest, SuccessPrintsResultAndLog) {
  // The three parameters cover a plain value, a value with its own equals sign and an empty value.
  Outcome o = runTool({"echo", "device=/dev/sdb", "label=a=b", "empty="});
  EXPECT_EQ(o.status, kExitOK);
  // The keys come back sorted, with "empty" ahead of "label", although the command line gave them
  // the other way round.
  EXPECT_EQ(o.out, R"({"device":"/dev/sdb","empty":"","label":"a=b"})"
                   "\n");
  EXPECT_EQ(o.err, "echoing parameters\ndone\n");
}

// The newline is written even for an empty result, so success always yields a line on standard
// output.
TEST(TaskMainTest, EmptyResultIsAnEmptyLine) {
  Outcome o = runTool({"quiet"});
  EXPECT_EQ(o.status, kExitOK);
  EXPECT_EQ(o.out, "\n");
  EXPECT_EQ(o.err, "");
}

TEST(TaskMainTest, RunsUnderTheHandlersPolicy) {
  Outcome o = runTool({"flaky"});
  EXPECT_EQ(o.status, kExitOK);
  EXPECT_EQ(o.out, "{\"ok\":true}\n");
  // A search rather than an exact match, as only this part of the retry message matters here. The
  // "1/2" reflects the stub's MaxAttempts of 2.
  EXPECT_NE(o.err.find("attempt 1/2 failed: flaky: not yet"), std::string::npos) << o.err;
}

TEST(TaskMainTest, PlanPrintsThePlanAndRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a line of it
  } cases[] = {
      {{"--plan", "agent-self-update"},
       kExitFailure,
       "",
       "plan of agent-self-update: selfupdate: target_version and sha256 are required"},
      // The type's own checks run, and refuse before anything.
      {{"--plan", "storage-erase-disk"},
       kExitFailure,
       "",
       "plan of storage-erase-disk: storage-erase-disk: device is required"},
      {{"--plan", "storage-erase-disk", "plan_type=x"},
       kExitUsage,
       "",
       "kelpo-task: parameter \"plan_type\" is the planned type's name"},
      {{"--plan"}, kExitUsage, "", "kelpo-task: missing task type"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    const int status = TaskMain(c.args, out, err, Handlers());
    EXPECT_EQ(status, c.status) << err.str();
    EXPECT_EQ(out.str(), c.out);
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
}

TEST(TaskMainTest, APlanOfAnAgentWithoutPlansIsAnUnknownType) {
  Outcome o = runTool({"--plan", "echo", "a=b"});
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("task: unknown type \"task-plan\""), std::string::npos) << o.err;
}

TEST(TaskMainTest, FailureGivesTheErrorText) {
  Outcome o = runTool({"broken"});
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.out, "");
  // The exact match also shows that the handler ran once, since a second attempt would log
  // "trying" again.
  EXPECT_EQ(o.err, "trying\nbroken: it broke\n");

  // The command line is well formed, so the registry rejects the type, not the argument parser:
  // the status is kExitFailure and no usage follows.
  Outcome unknown = runTool({"nope", "a=b"});
  EXPECT_EQ(unknown.status, kExitFailure);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "task: unknown type \"nope\"\n");
}

TEST(TaskMainTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "kelpo-task: missing task type\n"},
      {{"echo", "device"}, "kelpo-task: argument \"device\" is not key=value\n"},
      {{"echo", "=x"}, "kelpo-task: argument \"=x\" has no key\n"},
      {{"echo", "a=1", "a=2"}, "kelpo-task: parameter \"a\" given twice\n"},
      {{"-x"}, "kelpo-task: unknown flag -x\n"},
  };
  for (const Case& c : cases) {
    Outcome o = runTool(c.args);
    std::string joined = core::Join(c.args, " ");
    EXPECT_EQ(o.status, kExitUsage) << joined;
    EXPECT_EQ(o.out, "") << joined;
    EXPECT_EQ(o.err.rfind(c.first_line + "usage: kelpo-task TYPE [key=value ...]\n", 0), 0u)
        << joined << "\n"
        << o.err;
    EXPECT_NE(o.err.find("task types:\n  broken\n  echo\n  flaky\n  quiet\n"), std::string::npos)
        << o.err;
  }
}

TEST(TaskMainTest, HelpAskedForIsPrintedOnStandardOutput) {
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    Outcome o = runTool({flag});
    EXPECT_EQ(o.status, kExitOK) << flag;
    EXPECT_EQ(o.err, "") << flag;
    EXPECT_EQ(o.out.rfind("usage: kelpo-task TYPE [key=value ...]\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("task types:\n  broken\n  echo\n  flaky\n  quiet\n"), std::string::npos)
        << o.out;
  }
  // A type without a parameter table still answers, and nothing runs.
  Outcome type = runTool({"broken", "a=b", "--help"});
  EXPECT_EQ(type.status, kExitOK);
  EXPECT_EQ(type.out, "usage: kelpo-task broken [key=value ...]\n\nNo parameters are described.\n");
  EXPECT_EQ(type.err, "");
}

TEST(TaskMainTest, TypeHelpIsPrintedFromTheTable) {
  const task::ParamTable* erase = task::FindParamTable("storage-erase-disk");
  ASSERT_NE(erase, nullptr);
  // The help comes before any check of the other arguments: nothing runs.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"storage-erase-disk", "--help"},
        {"storage-erase-disk", "device=/dev/sdz", "-h"}}) {
    Outcome o = runTool(args, Handlers());
    EXPECT_EQ(o.status, kExitOK);
    EXPECT_EQ(o.out, task::TypeHelp(*erase));
    EXPECT_EQ(o.err, "");
  }
  Outcome general = runTool({"--help"}, Handlers());
  EXPECT_EQ(general.status, kExitOK);
  // Its purpose's first words, after the name in the aligned list.
  const std::string purpose(erase->Purpose());
  EXPECT_NE(general.out.find("\n  storage-erase-disk      " + purpose.substr(0, purpose.find(' '))),
            std::string::npos)
      << general.out;

  Outcome unknown = runTool({"storage-wipe-everything", "--help"}, Handlers());
  EXPECT_EQ(unknown.status, kExitFailure);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "task: unknown type \"storage-wipe-everything\"\n");
}

TEST(TaskMainTest, UsageWithAnEmptyCatalogue) {
  std::ostringstream out, err;
  EXPECT_EQ(TaskMain({}, out, err, {}), kExitUsage);
  EXPECT_NE(err.str().find("task types:\n  (none)\n"), std::string::npos) << err.str();
}

class TaskMainDeathTest : public ::testing::TestWithParam<int> {
 protected:
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which suits code that starts threads, as the signal binding does.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(TaskMainDeathTest, SignalCancelsTheTask) {
  const int sig = GetParam();
  // The child logs to the real standard error because that is the stream a death test matches.
  // Status 3 is none of the tool's own statuses, so a result wrongly printed on `out` cannot pass
  // for the expected failure.
  EXPECT_EXIT(
      {
        std::ostringstream out;
        int status = TaskMain({"block"}, out, std::cerr, {blocker(sig)});
        std::cerr.flush();
        std::_Exit(out.str().empty() ? status : 3);
      },
      ::testing::ExitedWithCode(kExitFailure), "waiting\ncontext canceled\n");
}

// The generator names each case after its signal, such as INT or TERM, instead of by index.
INSTANTIATE_TEST_SUITE_P(Signals, TaskMainDeathTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

}  // namespace
}  // namespace kelpo::app
