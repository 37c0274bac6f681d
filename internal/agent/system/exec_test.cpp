/*
 * Runs real programs, for the greater part small sh scripts, through Exec and checks the lines
 * that reach the log callback and the status that comes back. A test hands Run a context, a
 * callback and a script; LineLog gathers the lines, which are compared once Run has returned.
 * Scripts that start a background helper print its pid as a line, so that the test can look the
 * helper up in /proc and kill it at the end. The tests that change the environment or the working
 * directory put them back before they judge the results, since both belong to the whole process.
 * The last tests cover the PATH search, the choice of a commander and the capture of output as
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/agent/system/capture.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/system/line_writer.h"
#include "internal/testing/batched_log_lines.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::system {
namespace {

using ::testing::ElementsAre;

// Log() hands out a function that holds a pointer to this object, so a LineLog must stay in place
// and outlive the run that writes to it.
struct LineLog {
  std::vector<std::string> lines;
  core::LogFunc Log() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The state letter of a process in /proc, or 0 when there is none. A zombie ('Z') has
// ended; it only waits for whoever inherited it to collect it.
char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // A pid without a /proc entry leaves the stream unopened, so the read fails and the answer is 0.
  if (!std::getline(in, stat)) return 0;
  // The program's name stands in parentheses and may itself hold spaces or ')', so the search
  // starts from the end. In "42 (sh) S 1" the last ')' is at index 6 and the state letter two
  // further on, at 8.
  size_t paren = stat.rfind(')');
  return paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

bool running(pid_t pid) {
  char s = procState(pid);
  return s != 0 && s != 'Z';
}

// True once `pid` has ended. A killed process closes its files (so our pipe ends)
// a moment before it turns into a zombie, hence the bounded wait.
bool ended(pid_t pid) {
  // At most 500 rounds of 10 ms, so about five seconds before a process that lives on counts as a
  // survivor.
  for (int i = 0; i < 500 && running(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !running(pid);
}

// One script with the error it must produce. For a success row only the name, script and empty
// message count, because the test returns before it looks at kind and code.
struct ResultCase {
  const char* name;
  const char* script;
  const char* message;  // "" for success
  core::ErrorKind kind;
  int code;
};

class ExecResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ExecResult, ReportsHowTheProgramEnded) {
  const ResultCase& c = GetParam();
  LineLog out;
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh", {"-c", c.script});
  if (std::string_view(c.message).empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return;
  }
  ASSERT_FALSE(st.has_value());
  // The message is compared whole, so it fixes the order of its parts: program, how it ended, then
  // the last line of output if there is one.
  EXPECT_EQ(st.error().Message(), c.message);
  // The error returned by Run may wrap the one that tells how the program ended, so the cause is
  // searched for by kind. Its code is the exit status for kExitStatus and the signal number for
  // kSignaled.
  const core::Error* cause = st.error().Find(c.kind);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Code(), c.code);
}

// The text after the status is the last line that is not blank, trimmed at both ends: "echo text;
// echo; exit 3" ends with an empty line and still reports "text", while a run that prints only
// blanks gets no text and no trailing colon. Both output streams count. In the signal rows the
// shell kills itself through $$, so the signal ends the very process that Run started. The row
// names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecResult,
    ::testing::Values(
        ResultCase{"Success", "echo ok", "", core::ErrorKind::kGeneric, 0},
        ResultCase{"ExitWithTextThenBlankLine", "echo text; echo; exit 3",
                   "sh: exit status 3: text", core::ErrorKind::kExitStatus, 3},
        ResultCase{"LastLineIsTrimmed", "echo first; printf '  padded \\t\\r\\n'; exit 1",
                   "sh: exit status 1: padded", core::ErrorKind::kExitStatus, 1},
        ResultCase{"LastLineFromStandardError", "echo out; echo 'E: failed' >&2; exit 100",
                   "sh: exit status 100: E: failed", core::ErrorKind::kExitStatus, 100},
        ResultCase{"OnlyBlanks", "echo '   '; exit 4", "sh: exit status 4",
                   core::ErrorKind::kExitStatus, 4},
        ResultCase{"Terminated", "kill -TERM $$", "sh: signal: terminated",
                   core::ErrorKind::kSignaled, SIGTERM},
        ResultCase{"Hangup", "echo bye; kill -HUP $$", "sh: signal: hangup: bye",
                   core::ErrorKind::kSignaled, SIGHUP}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Exec, MergesStandardOutputAndErrorInWriteOrder) {
  LineLog out;
  // Half a line goes to standard output and its end to standard error. They come out as one line
  // only when both streams feed the same pipe and the same line buffer.
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh",
                       {"-c", "printf 'partial-'; printf 'from-stderr\\n' >&2; echo next"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_THAT(out.lines, ElementsAre("partial-from-stderr", "next"));
}

TEST(Exec, DeliversLinesUntrimmedAndTheLastLineWithoutEnd) {
  LineLog out;
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh",
                       {"-c", "printf '  a  \\n\\nb\\r\\nno-end'"});
  ASSERT_TRUE(st.has_value());
  // Only the line end is taken off, be it "\n" or "\r\n": the spaces around "a" stay, and the
  // empty line arrives as an empty string. The trimming seen in error messages does not touch the
  // log.
  EXPECT_THAT(out.lines, ElementsAre("  a  ", "", "b", "no-end"));
}

TEST(Exec, ProgramNotInstalledFailsWithoutLogging) {
  int calls = 0;
  // Counts calls instead of keeping lines, so that even an empty line would be noticed.
  auto st = Exec().Run(core::Context::Background(), [&](std::string_view) { ++calls; },
                       "kelpo-no-such-program", {"--version"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "kelpo-no-such-program: exec: \"kelpo-no-such-program\": executable file not found "
            "in $PATH");
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kExecNotFound));
  EXPECT_EQ(calls, 0);
}

TEST(Exec, StartFailureNamesThePath) {
  testing::TempDir dir;
  // Without an execute bit the kernel refuses the file even to root, so the result does not depend
  // on the user who runs the test.
  std::string script = dir.Write("not-executable", "#!/bin/sh\necho hi\n", 0644);
  std::string missing = dir.Join("missing");
  LineLog out;
  // A program given with a slash is not looked up in PATH; the failure comes from starting it,
  // hence the "fork/exec" text and the errno in place of kExecNotFound.
  auto denied = Exec().Run(core::Context::Background(), out.Log(), script, {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), script + ": fork/exec " + script + ": permission denied");
  EXPECT_TRUE(denied.error().IsErrno(EACCES));
  auto absent = Exec().Run(core::Context::Background(), out.Log(), missing, {});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(),
            missing + ": fork/exec " + missing + ": no such file or directory");
  // The explicit length of 8 keeps the zero byte and the "b" after it in the string. A program's
  // arguments end at the first zero byte, so passing this one on would run "echo a"; the run must
  // fail instead.
  auto nul = Exec().Run(core::Context::Background(), out.Log(), "/bin/sh",
                        {"-c", std::string("echo a\0b", 8)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "/bin/sh: fork/exec /bin/sh: invalid argument");
  // Covers all three failed runs, which share this log.
  EXPECT_TRUE(out.lines.empty());
}

TEST(Exec, EnvEntriesReplaceTheAgentsOwn) {
  ::setenv("KELPO_EXEC_TEST_VALUE", "agent", 1);
  ::setenv("KELPO_EXEC_TEST_KEPT", "kept", 1);
  LineLog out;
  // The same name is given twice on purpose: the later entry wins, so the script sees "from-env".
  Exec exec(
      {"KELPO_EXEC_TEST_VALUE=first", "KELPO_EXEC_TEST_VALUE=from-env", "KELPO_EXEC_TEST_NEW=new"});
  // The grep counts the entries of that name in the program's environment. The 1 shows that the
  // agent's value was replaced, not merely followed by a second entry.
  auto st = exec.Run(core::Context::Background(), out.Log(), "sh",
                     {"-c",
                      "echo $KELPO_EXEC_TEST_VALUE $KELPO_EXEC_TEST_KEPT $KELPO_EXEC_TEST_NEW; "
                      "env | grep -c '^KELPO_EXEC_TEST_VALUE='"});
  ::unsetenv("KELPO_EXEC_TEST_VALUE");
  ::unsetenv("KELPO_EXEC_TEST_KEPT");
  // Checked only after the variables are removed, because a failed ASSERT leaves the test at once
  // and would let them leak into later tests.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_THAT(out.lines, ElementsAre("from-env kept new", "1"));
}

// Entries of one run reach the program's environment after Exec's own, and never
// its argument list, which every local user can read in /proc.
TEST(Exec, RunEnvironmentReachesTheProgramButNotItsArguments) {
  // Holds spaces, a quote, $( ) and backticks, so a shell that parsed the value anywhere on its
  // way would change it.
  const std::string secret = "K10f3a9::server:it's $(a) `token`";
  LineLog out;
  Exec exec({"KELPO_EXEC_TEST_VALUE=from-exec", "KELPO_EXEC_TEST_KEPT=kept"});
  // KELPO_EXEC_TEST_VALUE is set by both Exec and this run, and the run's entry wins;
  // KELPO_EXEC_TEST_KEPT comes from Exec alone and must survive. The script then prints its own
  // argument list from /proc, with the zero bytes between arguments turned into line ends.
  auto st = exec.RunWithEnv(core::Context::Background(), out.Log(), "sh",
                            {"-c",
                             "printf '%s\\n' \"$KELPO_EXEC_TEST_SECRET\" \"$KELPO_EXEC_TEST_VALUE "
                             "$KELPO_EXEC_TEST_KEPT\"; "
                             "tr '\\0' '\\n' < /proc/$$/cmdline"},
                            {"KELPO_EXEC_TEST_SECRET=" + secret, "KELPO_EXEC_TEST_VALUE=from-run"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_GE(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], secret);
  EXPECT_EQ(out.lines[1], "from-run kept");
  // The first two lines are the printed variables; what follows is the argument list, one argument
  // a line. The script holds "\n" only as backslash and letter, never as a real line end, so it
  // takes a single line and the list has exactly three: sh, -c and the script.
  std::vector<std::string> cmdline(out.lines.begin() + 2, out.lines.end());
  EXPECT_EQ(cmdline.size(), 3u);
  EXPECT_EQ(cmdline[0], "sh");
  EXPECT_EQ(cmdline[1], "-c");
  for (const auto& arg : cmdline) EXPECT_EQ(arg.find("K10f3a9"), std::string::npos) << arg;
}

TEST(Exec, StandardInputIsEmpty) {
  LineLog out;
  // wc reads until the end of its input, so "0" shows both that nothing is there and that the end
  // comes at once, without waiting for a terminal.
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh", {"-c", "wc -c"});
  ASSERT_TRUE(st.has_value());
  EXPECT_THAT(out.lines, ElementsAre("0"));
}

TEST(Exec, CancelKillsTheProgramAndItsHelpers) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::vector<pid_t> pids;
  auto log = [&](std::string_view line) {
    pids.push_back(std::stoi(std::string(line)));
    // The cancel waits for the second line, so both pids are known before anything is killed.
    if (pids.size() == 2) ctx.Cancel();
  };
  // The shell becomes the foreground sleep; the other sleep is its helper.
  auto st = Exec().Run(ctx, log, "sh", {"-c", "sleep 100 & echo $!; echo $$; exec sleep 100"});
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(pids.size(), 2u);
  // exec keeps the pid, so pids[1] is the process Run started, now running sleep. Its pid was also
  // the last line printed, which is why the message ends with it.
  EXPECT_EQ(st.error().Message(), "sh: signal: killed: " + std::to_string(pids[1]));
  const core::Error* sig = st.error().Find(core::ErrorKind::kSignaled);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->Code(), SIGKILL);
  // The helper is not a child of this process, so it may linger as a zombie until its new parent
  // collects it; ended() accepts that.
  EXPECT_TRUE(ended(pids[0])) << "helper " << pids[0] << " survived";
  // The direct child must be gone from /proc altogether. A 'Z' here would mean that Run returned
  // without waiting for it.
  EXPECT_EQ(procState(pids[1]), 0) << "the child was not reaped";
}

TEST(Exec, DeadlineKillsTheProgram) {
  // Long enough for the shell to print its line on a loaded machine.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
  LineLog out;
  auto st = Exec().Run(ctx, out.Log(), "sh", {"-c", "echo started; sleep 100"});
  ASSERT_FALSE(st.has_value());
  // A context that ends during the run shows up as the signal that killed the program, together
  // with its last line, and not as a context error.
  EXPECT_EQ(st.error().Message(), "sh: signal: killed: started");
}

TEST(Exec, EndedContextRunsNothing) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();
  testing::TempDir dir;
  LineLog out;
  auto st = Exec().Run(ctx, out.Log(), "sh", {"-c", "touch " + dir.Join("ran")});
  ASSERT_FALSE(st.has_value());
  // With the context over before the start there is no process to report on, so the error is the
  // context's own.
  EXPECT_EQ(st.error().Message(), "sh: context canceled");
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kCanceled));
  // The script's only effect is this file, so its absence shows that the shell never ran.
  EXPECT_FALSE(dir.Exists("ran"));
}

// A tool that starts a daemon which keeps the inherited pipe (as a maintainer script
// may) returns about a second after its exit, and the daemon keeps running.
TEST(Exec, HelpersHoldingTheOutputAreAbandonedNotKilled) {
  LineLog out;
  auto start = core::Clock::now();
  // The sleep inherits the pipe, so the end of output would come only after 100 seconds, though
  // the shell exits at once.
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh",
                       {"-c", "sleep 100 & echo $!; echo parent done"});
  auto took = core::Clock::now() - start;
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_THAT(out.lines, ElementsAre(::testing::_, "parent done"));
  pid_t helper = std::stoi(out.lines[0]);
  EXPECT_TRUE(running(helper)) << "helper " << helper << " was killed";
  // The limit lies well between the grace period of about a second and the 100 seconds of the
  // sleep, so a loaded machine does not fail the test.
  EXPECT_LT(took, std::chrono::seconds(30)) << "Run waited for the helper";
  ::kill(helper, SIGKILL);
}

TEST(Exec, HelperWritingWithoutPauseAfterTheChildExitsDoesNotHangRun) {
  size_t spam = 0;
  pid_t helper = 0;
  // The helper never pauses, so a Run that waited for the pipe to fall quiet would read forever;
  // the time allowed after the child's exit has to hold even while data keeps coming.
  auto st = Exec().Run(core::Context::Background(),
                       [&](std::string_view line) {
                         // The helper may write before the shell prints the pid, so the prefix
                         // tells the lines apart, not their order.
                         if (line.starts_with("pid="))
                           helper = std::stoi(std::string(line.substr(4)));
                         if (line == "spam") ++spam;
                       },
                       "sh", {"-c", "(while :; do echo spam; done) & echo pid=$!; exit 0"});
  // The status is that of the shell, which exited with 0; giving up on the pipe does not turn it
  // into an error.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_GT(spam, 0u);
  ASSERT_NE(helper, 0);
  ::kill(helper, SIGKILL);
}

// Until the pipe is abandoned the context's end still reaches the helpers.
TEST(Exec, CancelAfterTheChildExitsKillsHelpersHoldingTheOutput) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  pid_t helper = 0;
  auto st = Exec().Run(ctx,
                       [&](std::string_view line) {
                         helper = std::stoi(std::string(line));
                         ctx.Cancel();
                       },
                       "sh", {"-c", "sleep 100 & echo $!"});
  // The cancel can arrive just before or just after the shell exits, so either status is possible
  // and only the helper's fate is checked.
  ASSERT_NE(helper, 0);
  EXPECT_TRUE(ended(helper)) << "helper " << helper << " survived";
  (void)st;
}

TEST(Exec, DaemonsThatLetGoOfTheOutputAreLeftAlone) {
  LineLog out;
  // Both streams of the sleep go to /dev/null, so the pipe ends with the shell and Run has nothing
  // left to wait for.
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh",
                       {"-c", "sleep 100 >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(out.lines.size(), 1u);
  pid_t daemon = std::stoi(out.lines[0]);
  EXPECT_TRUE(running(daemon));
  ::kill(daemon, SIGKILL);
}

TEST(Exec, HolderOutsideTheGroupDoesNotHangRun) {
  LineLog out;
  // setsid puts the helper out of reach of the group kill; Run stops reading instead.
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh",
                       {"-c", "setsid sleep 100 & echo $!"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // setsid forks only when it leads a process group, which a background job of this shell does
  // not, so the printed pid is that of the sleep itself.
  ASSERT_EQ(out.lines.size(), 1u);
  ::kill(std::stoi(out.lines[0]), SIGKILL);
}

// A tool that prints without line ends reaches the log in bounded pieces, and the
// last piece is the last line of the error.
TEST(Exec, OutputWithoutLineEndsArrivesInPieces) {
  LineLog out;
  auto st = Exec().Run(core::Context::Background(), out.Log(), "sh",
                       {"-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 3"});
  ASSERT_FALSE(st.has_value());
  size_t total = 0;
  for (const auto& l : out.lines) {
    EXPECT_LE(l.size(), kMaxLineBytes);
    total += l.size();
  }
  // The sum shows that no byte is lost or doubled where the output is cut.
  EXPECT_EQ(total, 300000u);
  // Four pieces of kMaxLineBytes and a shorter rest. The count depends on that constant, so
  // changing it may call for another output size here.
  EXPECT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(st.error().Message(),
            "sh: exit status 3: " + std::string(300000 - 4 * kMaxLineBytes, 'x'));
}

TEST(Exec, SlowLogCallbackLosesNoLines) {
  // The lines come to about 209 kB, more than a Linux pipe holds by default, so the program has to
  // wait while the callback sleeps. Keep the number below 1000000: seq's %g has six significant
  // digits and would print that one as 1e+06.
  constexpr int kLines = 20000;
  int seen = 0;
  bool in_order = true;
  auto st = Exec().Run(core::Context::Background(),
                       [&](std::string_view line) {
                         in_order = in_order && line == "line " + std::to_string(seen + 1);
                         if (++seen % 2000 == 0)
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       },
                       "sh", {"-c", "seq -f 'line %g' 1 " + std::to_string(kLines)});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(seen, kLines);
  EXPECT_TRUE(in_order);
}

// The lines of one read of the pipe are handed on together, so that a log sink that
// takes part in batches is entered once per read; the last line, without its end,
// comes when the output ends.
TEST(Exec, LinesOfOneReadGoOnTogether) {
  testing::BatchedLogLines log;
  // One write, so one read.
  auto st = Exec().Run(core::Context::Background(), log.Func(), "printf", {"a\\nb\\n\\nc"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto groups = log.Groups();
  // "c" has no line end, so it stays in the buffer when the three finished lines go on, and
  // follows alone once the pipe ends.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[0].batched);
  EXPECT_THAT(groups[0].lines, ElementsAre("a", "b", ""));
  EXPECT_FALSE(groups[1].batched);
  EXPECT_THAT(groups[1].lines, ElementsAre("c"));
}

TEST(Exec, RunsConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the threads run; ok is shared and
    // therefore atomic.
    threads.emplace_back([&, i] {
      std::vector<std::string> lines;
      auto st = Exec().Run(core::Context::Background(),
                           [&](std::string_view l) { lines.emplace_back(l); }, "sh",
                           {"-c", "echo " + std::to_string(i) + "; exit " + std::to_string(i % 2)});
      // Every run has its own output and status: for i = 3 the only line is "3" and exit 1 makes
      // the run fail, for i = 4 it is "4" and a success. A mix-up between runs leaves the count
      // below 8.
      bool good =
          lines == std::vector<std::string>{std::to_string(i)} && st.has_value() == (i % 2 == 0);
      if (good) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(LookPath, SkipsRelativeEntries) {
  testing::TempDir dir;
  dir.Write("bin/kelpo-rel-tool", "#!/bin/sh\n", 0755);
  const char* old_path = std::getenv("PATH");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = old_path != nullptr ? old_path : "";
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // From here the tool can be reached as bin/kelpo-rel-tool, so a search that accepted relative
  // entries would find it. In "bin::." the empty middle entry also stands for the working
  // directory.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  ::setenv("PATH", "bin::.", 1);
  auto relative = LookPath("kelpo-rel-tool");
  ::setenv("PATH", ("/nonexistent:" + dir.Join("bin")).c_str(), 1);
  auto absolute = LookPath("kelpo-rel-tool");
  ::setenv("PATH", saved.c_str(), 1);
  // PATH and the working directory are back in place before the results are checked, so a failed
  // check does not disturb later tests.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(relative.has_value());
  EXPECT_TRUE(relative.error().Is(core::ErrorKind::kExecNotFound));
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, dir.Join("bin/kelpo-rel-tool"));
}

TEST(OrExec, KeepsAGivenCommanderOrMakesAnExec) {
  auto given = std::make_shared<Exec>();
  // The same object comes back, not a copy.
  EXPECT_EQ(OrExec(given).get(), given.get());
  auto made = OrExec(nullptr, {"DEBIAN_FRONTEND=noninteractive"});
  auto* exec = dynamic_cast<const Exec*>(made.get());
  ASSERT_NE(exec, nullptr);
  EXPECT_THAT(exec->Env, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
}

// capture keeps the output of a failed run too, and passes nothing to a task log.
TEST(Capture, CollectsLinesAndTheRunsError) {
  auto out = capture(core::Context::Background(), Exec(), "sh",
                     {"-c", "echo a; printf 'b\\r\\n'; echo; exit 2"});
  // Each line is stored with a plain "\n" whatever end it had, so "b\r\n" becomes "b\n" and the
  // empty line a lone "\n".
  EXPECT_EQ(out.Text, "a\nb\n\n");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.Err.error().Message(), "sh: exit status 2: b");
  // The "\n" that closes the text does not begin another line, so there are three elements and not
  // four; for the same reason an empty text gives none.
  EXPECT_THAT(Lines(out.Text), ElementsAre("a", "b", ""));
  EXPECT_TRUE(Lines("").empty());
}

}  // namespace
}  // namespace kelpo::system
