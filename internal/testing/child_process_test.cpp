/*
 * Runs short shell scripts and `sleep` as real child processes and checks what `ChildProcess`
 * reports about their output, log records and exit status. Tests that depend on timing wait for a
 * log record or a file before the next step, so they don't rely on sleeps of guessed length.
 * Wherever a child dies of a signal, the expected status is -1.
 */
#include "internal/testing/child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <thread>

#include "internal/testing/temp_dir.h"

namespace kelpo::testing {
namespace {

using namespace std::chrono_literals;

// A guard against a hung test, not a speed requirement.
constexpr auto kPatience = 20s;

const std::string kShell = "/bin/sh";

TEST(ChildProcessRun, CollectsBothStreamsApartAndTheExitStatus) {
  struct Case {
    std::string script;
    std::vector<std::string> env;
    ChildProcess::Output want;
  };
  // The third script's `read` meets end of file at once because standard input is /dev/null, so
  // the fallback echo runs. The last one kills its own shell: the output written before that is
  // kept, and the status is -1.
  const Case cases[] = {
      {"echo out; echo err >&2; echo more", {}, {0, "out\nmore\n", "err\n"}},
      {"echo \"$GREETING\" >&2; exit 3", {"GREETING=hello there"}, {3, "", "hello there\n"}},
      {"read line || echo stdin is empty", {}, {0, "stdin is empty\n", ""}},
      {"echo before; kill -KILL $$", {}, {-1, "before\n", ""}},
  };
  for (const Case& c : cases) {
    ChildProcess::Output got = ChildProcess::Run(kShell, {"-c", c.script}, c.env);
    EXPECT_EQ(got.status, c.want.status) << c.script;
    EXPECT_EQ(got.out, c.want.out) << c.script;
    EXPECT_EQ(got.err, c.want.err) << c.script;
  }
}

// The caller ignoring a signal must not keep the child from dying of it: a shell
// cannot undo an ignored disposition it inherits.
TEST(ChildProcessRun, ChildStartsWithDefaultSignalDispositions) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
  // If SIGTERM were still ignored in the child, the shell would survive its own kill and exit with
  // 7, so -1 can only come from the signal.
  ChildProcess::Output got = ChildProcess::Run(kShell, {"-c", "kill -TERM $$; exit 7"});
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(got.status, -1) << "the child did not die of SIGTERM";
}

TEST(ChildProcessRun, ProgramThatCannotStartIsATestFailure) {
  // The macro demands exactly one failure with this text, so a wrong status inside the block would
  // add a second and fail the test too.
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess::Output got = ChildProcess::Run("/nonexistent/program", {});
        EXPECT_EQ(got.status, -1);
      },
      "spawn /nonexistent/program: No such file or directory");
}

TEST(ChildProcess, WaitsForLogRecordsAndReportsHowItEnded) {
  TempDir dir;
  // The trap is set before the record is written, so a SIGTERM sent after "ready now" is seen
  // finds it in place and gives exit status 4. The short sleeps matter because a shell runs a trap
  // only after its foreground command ends.
  ChildProcess child(kShell,
                     {"-c",
                      "trap 'exit 4' TERM; echo to-file; echo not a record >&2; "
                      "echo 'time=t level=INFO msg=\"ready now\" n=1' >&2; "
                      "while :; do sleep 0.05; done"},
                     {.stdout_path = dir.Join("out")});
  ASSERT_TRUE(child.Started());
  auto ready = child.WaitForLog("INFO", "ready now", kPatience);
  ASSERT_TRUE(ready) << child.Stderr();
  EXPECT_EQ(ready->Get("n"), "1");
  EXPECT_TRUE(child.Running());

  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitExit(kPatience), 4);
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Records().size(), 1u);
  EXPECT_EQ(child.Stderr(), "not a record\ntime=t level=INFO msg=\"ready now\" n=1\n");
  EXPECT_EQ(dir.Read("out"), "to-file\n");
  // Nothing more comes once it has ended.
  EXPECT_FALSE(child.WaitForLog("INFO", "never", kPatience));
}

TEST(ChildProcess, KillEndsItAndTheStatusTellsASignal) {
  ChildProcess child("/bin/sleep", {"30"});
  ASSERT_TRUE(child.Started());
  child.Kill();
  EXPECT_FALSE(child.Running());
  // A zero timeout suffices because `Kill` has already reaped the process.
  EXPECT_EQ(child.WaitExit(0ms), -1);
}

TEST(ChildProcess, WaitExitPastTheTimeoutKillsAndFails) {
  ChildProcess child("/bin/sleep", {"30"});
  ASSERT_TRUE(child.Started());
  // Starts at 0 so that the -1 below must come from `WaitExit`.
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = child.WaitExit(50ms), "sleep did not exit within 50 ms");
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcess, ClosedStandardErrorFailsTheChildsLaterWrites) {
  TempDir dir;
  const std::string go = dir.Join("go");
  // Ignoring SIGPIPE turns the late write into a failed echo, hence exit 5; otherwise the signal
  // could end the shell and give -1.
  ChildProcess child(kShell, {"-c",
                              "trap '' PIPE; echo 'time=t level=INFO msg=up' >&2; "
                              "while [ ! -e '" +
                                  go +
                                  "' ]; do sleep 0.02; done; "
                                  "if echo lost >&2; then exit 0; else exit 5; fi"});
  ASSERT_TRUE(child.WaitForLog("INFO", "up", kPatience));
  child.CloseStderr();
  // Created only after the close, so the script's second echo can't reach a pipe that is still
  // open.
  dir.Write("go", "");
  EXPECT_EQ(child.WaitExit(kPatience), 5);
  EXPECT_EQ(child.Stderr(), "time=t level=INFO msg=up\n");
}

// What keeps a crashed test or benchmark from leaving its children behind.
TEST(ChildProcess, ChildDiesWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] {
    child = std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"30"});
  });
  // The object outlives the thread, so it is the thread's end that kills the child, not the
  // destructor.
  starter.join();
  ASSERT_TRUE(child->Started());
  // The 30 s sleep exceeds the 20 s wait, so a child that survived would time out and fail the
  // test.
  EXPECT_EQ(child->WaitExit(kPatience), -1);
}

}  // namespace
}  // namespace kelpo::testing
