// agent-self-update against the development control plane's FetchAgentBinary: the
// handler with its GRPCFetcher over loopback mutual TLS and the install path in a
// temporary directory, and the real agent with the install directory mounted over
// /usr/local/bin in a mount namespace of its own.
#include "internal/agent/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include "internal/agent/selfupdate/trial.h"
#include "internal/agent/system/capture.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/crypto/sha256.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/mount_namespace.h"
#include "internal/testing/plan_check.h"
#include "internal/testing/scoped_env.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

namespace fs = std::filesystem;
using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr char kOldBinary[] = "#!/bin/sh\necho old agent\n";
// The running agent's digest as the handler sees it: neither binary's.
const std::string kRunning(64, 'a');

// A good build: the agent of this build tree, which answers --version as the handler
// requires and is many chunks and writeback steps long, with bytes appended that the
// loader ignores, so that its digest is not the running agent's.
const std::string& NewBinary() {
  static const std::string bytes = [] {
    auto read = core::ReadFile(testing::ProgramPath("kelpo-agent"));
    EXPECT_TRUE(read) << read.error().Message();
    return read.value_or("") + "another build";
  }();
  return bytes;
}

// The good build with its ELF machine changed to another processor's.
std::string ForeignBinary() {
  std::string bytes = NewBinary();
  const uint16_t foreign = bytes[18] == '\x3e' ? 183 /* aarch64 */ : 62 /* x86-64 */;
  bytes.replace(18, 2, reinterpret_cast<const char*>(&foreign), 2);
  return bytes;
}

// Names in the install directory: the executable alone unless a temporary was left.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SelfUpdateTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControlPlaneTest::SetUp());
    auto client = ca_->IssueClient("node-a");
    ASSERT_TRUE(client) << client.error().Message();
    enroll::Identity identity{client->CertPEM, client->KeyPEM, ca_->CertPEM(), "node-a"};
    task_.Fetcher = selfupdate::NewGRPCFetcher(identity, "127.0.0.1:" + std::to_string(grpc_port_),
                                               "localhost");
    task_.Cmd = fake_;
    task_.BinPath = tmp_.Write("bin/kelpo-agent", kOldBinary, 0755);
    task_.Current = [] { return std::string("0.0.22"); };
    task_.SelfSHA = [] { return core::Result<std::string>(kRunning); };
    task_.DataDir = tmp_.MakeDirs("trial-data");
    task_.TrialLimit = 20s;
    // Recorded like the rest, the candidate's --version check runs for real.
    fake_->OnAny([](const FakeCall& call) {
      if (call.program == "systemctl" || call.program == "systemd-run") return FakeReply{};
      const system::Captured out =
          system::capture(core::Context::Background(), system::Exec(), call.program, call.args);
      return FakeReply{.lines = system::Lines(out.Text),
                       .error = out.ok() ? "" : out.Err.error().Message()};
    });
  }

  core::Result<std::string> Update(const std::string& version, const std::string& sha256,
                                   LogLines* log = nullptr) {
    return task_.Run(core::Context::Background(),
                     {{"target_version", version}, {"sha256", sha256}, {"goarch", "amd64"}},
                     (log != nullptr ? log : &log_)->Func());
  }

  // The old executable in place, nothing beside it, no restart.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(task_.BinPath), kOldBinary);
    EXPECT_EQ(FileMode(task_.BinPath), 0755);
    EXPECT_THAT(DirNames(tmp_.Join("bin")), ElementsAre("kelpo-agent"));
    for (const auto& call : fake_->Calls()) EXPECT_NE(call.program, "systemctl");
  }

  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  selfupdate::Task task_;
  LogLines log_;
  testing::ScopedEnv locks_{"KELPO_AGENT_LOCK_DIR", tmp_.Join("locks")};
};

// deferred tells that an update ended as an installing one does: its result left to
// the next process.
::testing::AssertionResult Deferred(const core::Result<std::string>& got) {
  if (got)
    return ::testing::AssertionFailure() << "succeeded with " << ::testing::PrintToString(*got);
  if (!got.error().Is(task::ResultDeferred())) {
    return ::testing::AssertionFailure() << got.error().Message();
  }
  return ::testing::AssertionSuccess();
}

// The download is many chunks and several writeback steps long, and no multiple of
// either: every byte arrives whole and in order.
TEST_F(SelfUpdateTest, GoodDownloadReplacesTheFileAtomicallyAndRestarts) {
  const std::string bytes = NewBinary();
  const std::string sha = crypto::SHA256Hex(bytes);
  server_->SetAgentBinary("0.0.23", sha, bytes);
  // A reader of the old executable (the running agent) keeps it whole: the new one is
  // a new file renamed over the name, not the old one rewritten.
  core::Fd old_fd(::open(task_.BinPath.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old_fd);

  auto got = Update("0.0.23", sha);

  ASSERT_TRUE(Deferred(got));
  EXPECT_EQ(ReadFile(task_.BinPath), bytes);
  EXPECT_EQ(FileMode(task_.BinPath), 0755);
  const std::string previous = task_.BinPath + ".previous";
  EXPECT_THAT(DirNames(tmp_.Join("bin")), ElementsAre("kelpo-agent", "kelpo-agent.previous"));
  EXPECT_EQ(ReadFile(previous), kOldBinary);
  EXPECT_EQ(ReadFile("/proc/self/fd/" + std::to_string(old_fd.Get())), kOldBinary);
  const std::string record = selfupdate::TrialPath(task_.DataDir);
  EXPECT_THAT(
      fake_->Lines(),
      ElementsAre(::testing::MatchesRegex(tmp_.Join("bin") + "/\\.kelpo-agent-.* --version"),
                  "systemctl stop kelpo-agent-trial.timer",
                  "systemd-run --on-active=20s --unit=kelpo-agent-trial --collect --quiet "
                  "--timer-property=AccuracySec=1s "
                  "--description=kelpo-agent self-update rollback check -- " +
                      previous + " update-trial-check -record " + record + " -sha256 " + sha,
                  "systemctl restart --no-block kelpo-agent"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("self-updating kelpo-agent 0.0.22 (aaaaaaaaaaaa) \u2192 0.0.23 (" +
                              sha.substr(0, 12) + ")",
                          "SHA-256 verified", "previous binary kept as " + previous,
                          "rollback check scheduled in 20s",
                          "new binary installed; restarting kelpo-agent"));
  auto trial = selfupdate::ReadTrial(record);
  ASSERT_TRUE(trial && *trial) << (trial ? "no record" : trial.error().Message());
  EXPECT_EQ((*trial)->State, "trial");
  EXPECT_EQ((*trial)->FromVersion, "0.0.22");
  EXPECT_EQ((*trial)->ToVersion, "0.0.23");
  EXPECT_EQ((*trial)->FromSHA256, crypto::SHA256Hex(kOldBinary));
  EXPECT_EQ((*trial)->ToSHA256, sha);
  EXPECT_EQ((*trial)->BinPath, task_.BinPath);
  EXPECT_EQ((*trial)->Limit, 20s);
  EXPECT_EQ(FileMode(record), 0600);

  // A second update while this one is on trial is refused before any download.
  LogLines second;
  got = Update("0.0.24", crypto::SHA256Hex("a third build"), &second);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "selfupdate: an update to 0.0.23 is still on trial");
  Events fetches = OfKind(server_->Events(), Event::Kind::kFetchBinary);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].node_id, "node-a");
  EXPECT_EQ(fetches[0].version, "0.0.23");
  EXPECT_EQ(fetches[0].sha256, sha);
}

// A plan of an update reads for real (the running version and digest, the trial
// record, the install directory) and changes nothing: under strace it starts no
// program, downloads nothing and writes no file. Every step from the download on is
// known only after it. The same parameters then run for real and make those steps.
TEST_F(SelfUpdateTest, APlanDownloadsNothingAndTheRealUpdateFollowsIt) {
  if (std::string why = testing::TracingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string bytes = NewBinary();
  const std::string sha = crypto::SHA256Hex(bytes);
  server_->SetAgentBinary("0.0.23", sha, bytes);
  const std::string stale = tmp_.Write("bin/.kelpo-agent-Q1w2E3", "half a download");
  const task::Params params = {{"target_version", "0.0.23"}, {"sha256", sha}};

  const auto check = testing::PlanThenRun(
      [this](std::shared_ptr<const system::Commander> cmd) {
        auto t = std::make_shared<selfupdate::Task>(task_);
        t->Cmd = std::move(cmd);
        return t;
      },
      fake_, params, tmp_.MakeDirs("trace"), {});
  std::cout << "plan of agent-self-update: " << check.Traced.Plan << "\n";
  EXPECT_EQ(check.Traced.Exit, 0) << check.Traced.Plan;
  EXPECT_THAT(check.Traced.Changes, IsEmpty());
  const std::string bin = tmp_.Join("bin");
  const std::string download = bin + "/.kelpo-agent-XXXXXX";
  const std::string previous = task_.BinPath + ".previous";
  const std::string record = selfupdate::TrialPath(task_.DataDir);
  const std::vector<std::string> want = {
      "write " + download + " 0600",
      "write " + download + " 0700",
      "run " + download + " --version",
      "write " + previous + " 0755",
      "write " + record + " 0600",
      "write " + download + " 0755",
      "write " + task_.BinPath + " 0755",
      "service systemctl stop kelpo-agent-trial.timer",
      "service systemd-run --on-active=20s --unit=kelpo-agent-trial --collect --quiet "
      "--timer-property=AccuracySec=1s --description=kelpo-agent self-update rollback check "
      "-- " +
          previous + " update-trial-check -record " + record + " -sha256 " + sha,
      "service systemctl restart --no-block kelpo-agent",
  };
  EXPECT_THAT(testing::StepLines(check.Planned), ElementsAreArray(want)) << check.Traced.Plan;
  ASSERT_FALSE(check.Planned.empty());
  EXPECT_EQ(check.Planned[0].Kind, "remove");
  EXPECT_EQ(check.Planned[0].Path, stale);
  for (size_t i = 2; i < check.Planned.size(); ++i) {
    EXPECT_EQ(check.Planned[i].KnownAfter, "write " + download) << i;
  }
  ASSERT_TRUE(Deferred(check.Real)) << check.RealLog;
  std::vector<std::string> real = testing::StepLines(check.RealSteps);
  // The download's name is mkostemp's to choose.
  for (std::string& line : real) {
    line = std::regex_replace(line, std::regex("/\\.kelpo-agent-[A-Za-z0-9]{6}"),
                              "/.kelpo-agent-XXXXXX");
  }
  EXPECT_THAT(real, ElementsAreArray(want)) << check.RealLog;
  EXPECT_EQ(ReadFile(task_.BinPath), bytes);
  EXPECT_EQ(ReadFile(previous), kOldBinary);
  EXPECT_THAT(DirNames(bin), ElementsAre("kelpo-agent", "kelpo-agent.previous"));
  // The one download is the real run's.
  EXPECT_EQ(OfKind(server_->Events(), Event::Kind::kFetchBinary).size(), 1u);
}

// What verifies as the requested bytes but cannot run as this node's agent never
// replaces it: an empty file, a script, another machine's build, and an executable of
// this machine that is not the agent.
TEST_F(SelfUpdateTest, DownloadsThatWouldNotRunLeaveTheOldExecutable) {
  auto other = core::ReadFile("/bin/true");
  ASSERT_TRUE(other) << other.error().Message();
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "selfupdate: refusing new binary: it is empty"},
      {"script", "#!/bin/sh\necho kelpo-agent 0.0.23\n",
       "selfupdate: refusing new binary: it is not an ELF executable"},
      {"foreign ELF", ForeignBinary(),
       "selfupdate: refusing new binary: it is built for ELF class 2, data 1, machine "},
      {"not the agent", *other, "selfupdate: new binary does not run: --version printed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sha = crypto::SHA256Hex(c.bytes);
    server_->SetAgentBinary("0.0.23", sha, c.bytes);
    LogLines log;

    auto got = Update("0.0.23", sha, &log);

    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want));
    ExpectUntouched();
    EXPECT_EQ(log.Lines().back(), "SHA-256 verified");
  }
}

TEST_F(SelfUpdateTest, MismatchedOrEmptyDownloadLeavesTheOldFile) {
  const std::string bytes = NewBinary();
  struct Case {
    std::string name;
    std::string served;
    std::string got;  // the digest of what was served
  };
  const Case cases[] = {
      {"other bytes", bytes, crypto::SHA256Hex(bytes)},
      {"no bytes", "", crypto::SHA256Hex("")},
  };
  // The control plane claims a digest its bytes do not have.
  const std::string claimed = crypto::SHA256Hex("what was meant");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetAgentBinary("0.0.23", claimed, c.served);
    LogLines log;

    auto got = Update("0.0.23", claimed, &log);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "selfupdate: fetched binary SHA-256 does not match the requested digest");
    ExpectUntouched();
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[1], "SHA-256 mismatch: want " + claimed + ", got " + c.got +
                                  " \u2014 leaving the running binary untouched");
  }
}

TEST_F(SelfUpdateTest, StreamEndingWithAnErrorFailsWithIt) {
  server_->SetAgentBinary("0.0.23", crypto::SHA256Hex(NewBinary()), NewBinary());
  const std::string other = crypto::SHA256Hex("another build");

  auto got = Update("0.0.23", other);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "selfupdate: fetch binary: rpc error: code = NotFound desc = no agent binary for "
            "version \"0.0.23\" with sha256 \"" +
                other + "\"");
  ExpectUntouched();

  StopAgentServer();
  got = Update("0.0.23", other);
  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().Message(),
      ::testing::StartsWith("selfupdate: fetch binary: rpc error: code = Unavailable desc = "));
  ExpectUntouched();
}

// A restart that cannot be requested, or a check that cannot be scheduled, would leave
// a new executable that nothing ever checks: the old one is put back at once.
TEST_F(SelfUpdateTest, RestartOrCheckThatCannotBeRequestedPutsThePreviousBack) {
  const std::string bytes = NewBinary();
  const std::string sha = crypto::SHA256Hex(bytes);
  server_->SetAgentBinary("0.0.22", sha, bytes);
  struct Case {
    std::string rule;
    std::string want;
  };
  const Case cases[] = {
      {"systemctl restart",
       "selfupdate: restart kelpo-agent: systemctl: exit status 1: Failed to "
       "restart kelpo-agent.service: Access denied"},
      {"systemd-run",
       "selfupdate: schedule rollback check: systemd-run: exit status 1: Failed to "
       "restart kelpo-agent.service: Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    fake_ = std::make_shared<FakeCommander>();
    fake_->On(c.rule, FakeReply{.lines = {"Failed to restart kelpo-agent.service: Access denied"},
                                .exit_status = 1});
    fake_->On("systemctl", FakeReply{});
    fake_->On("systemd-run", FakeReply{});
    fake_->OnAny([](const FakeCall&) { return FakeReply{.lines = {"kelpo-agent 0.0.22"}}; });
    task_.Cmd = fake_;
    LogLines log;

    auto got = Update("0.0.22", sha, &log);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(ReadFile(task_.BinPath), kOldBinary);
    EXPECT_EQ(log.Lines().front(),
              "self-updating kelpo-agent 0.0.22 (aaaaaaaaaaaa) \u2192 0.0.22 (" +
                  sha.substr(0, 12) + ") \u2014 same version, different build");
    EXPECT_EQ(log.Lines().back(), "previous binary put back");
    auto trial = selfupdate::ReadTrial(selfupdate::TrialPath(task_.DataDir));
    ASSERT_TRUE(trial);
    EXPECT_FALSE(trial->has_value()) << "the trial is dropped";
  }
}

// The real agent: start-up gives the task its fetcher, which reaches the server with
// the enrolled identity; the install directory is mounted over /usr/local/bin for the
// agent alone. Stand-ins for systemctl and systemd-run on its PATH record their
// arguments; the test plays the service manager: the restart's stand-in stops the
// agent with SIGTERM, the test then starts whatever the install path holds, and runs
// the rollback check that systemd-run was asked to schedule.
class AgentSelfUpdateTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/usr/local/bin") || !testing::MountNamespaceAvailable()) {
      GTEST_SKIP() << "a mount namespace needs root and CAP_SYS_ADMIN";
    }
    ASSERT_NO_FATAL_FAILURE(ControlPlaneTest::SetUp());
    bin_dir_ = tmp_.MakeDirs("install");
    auto agent = core::ReadFile(testing::ProgramPath("kelpo-agent"));
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_bytes_ = *agent;
    tmp_.Write("install/kelpo-agent", agent_bytes_, 0755);
    tmp_.Write("standin-bin/systemctl",
               "#!/bin/sh\necho \"systemctl $*\" >> '" + calls_ +
                   "'\n[ \"$1\" != restart ] || [ \"$2\" != --no-block ] || kill -TERM \"$PPID\"\n",
               0755);
    tmp_.Write("standin-bin/systemd-run",
               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + scheduled_ + "'\n", 0755);
    const char* path = std::getenv("PATH");
    env_ = {"PATH=" + tmp_.Join("standin-bin") + ":" +
                (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
            "KELPO_AGENT_LOCK_DIR=" + tmp_.Join("locks"), "KELPO_AGENT_UPDATE_TRIAL=20s"};
  }

  // Starts what the install path holds, as the unit would.
  std::unique_ptr<ChildProcess> StartInstalled() {
    testing::Command cmd =
        testing::WithBindMount(bin_dir_, "/usr/local/bin", "/usr/local/bin/kelpo-agent",
                               AgentArgs({"--pairing-token", kToken}));
    return std::make_unique<ChildProcess>(cmd.program, cmd.args,
                                          testing::ChildOptions{.env = env_});
  }

  // Runs the scheduled rollback check as systemd would, in the same mount namespace
  // as the agent; gives its exit status and log.
  ChildProcess::Output RunScheduledCheck() {
    std::vector<std::string> words = system::Lines(ReadFile(scheduled_));
    auto dash = std::find(words.begin(), words.end(), "--");
    EXPECT_NE(dash, words.end()) << ReadFile(scheduled_);
    if (dash == words.end()) return {};
    testing::Command cmd =
        testing::WithBindMount(bin_dir_, "/usr/local/bin", *(dash + 1), {dash + 2, words.end()});
    return ChildProcess::Run(cmd.program, cmd.args, env_);
  }

  // Dispatches the update to `bytes` and waits until the agent that ran it has exited
  // through the restart; gives the task's id.
  std::string UpdateTo(ChildProcess& agent, const std::string& version, const std::string& bytes) {
    const std::string sha = crypto::SHA256Hex(bytes);
    server_->SetAgentBinary(version, sha, bytes);
    const std::string id =
        server_->Dispatch("agent-self-update", {{"target_version", version}, {"sha256", sha}});
    EXPECT_EQ(agent.WaitExit(kWait), 0) << agent.Stderr();
    EXPECT_THAT(agent.Stderr(), ::testing::HasSubstr("msg=\"task result deferred\""));
    EXPECT_THAT(agent.Stderr(), ::testing::Not(::testing::HasSubstr("level=ERROR")));
    return id;
  }

  std::string bin_dir_;
  std::string agent_bytes_;
  const std::string calls_ = tmp_.Join("systemctl-calls");
  const std::string scheduled_ = tmp_.Join("systemd-run-args");
  std::vector<std::string> env_;
};

TEST_F(AgentSelfUpdateTest, AGoodBuildCommitsOnItsRegisterAndReportsSuccess) {
  auto agent = StartInstalled();
  ASSERT_TRUE(WaitForRegisters(1)) << agent->Stderr();
  const std::string bytes = NewBinary();
  const std::string sha = crypto::SHA256Hex(bytes);

  const std::string id = UpdateTo(*agent, "0.0.23", bytes);

  EXPECT_FALSE(OfKind(OfTask(server_->Events(), id), Event::Kind::kTaskResult).size())
      << "the old process leaves the result to the new one";
  std::vector<std::string> lines;
  for (const Event& e : OfTask(server_->Events(), id)) {
    if (e.kind == Event::Kind::kTaskLog) lines.push_back(e.line);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("self-updating kelpo-agent 0.0.22 ("));
  EXPECT_EQ(lines[4], "new binary installed; restarting kelpo-agent");
  EXPECT_EQ(ReadFile(tmp_.Join("install/kelpo-agent")), bytes);
  EXPECT_EQ(ReadFile(tmp_.Join("install/kelpo-agent.previous")), agent_bytes_);
  EXPECT_EQ(ReadFile(calls_),
            "systemctl stop kelpo-agent-trial.timer\nsystemctl restart --no-block kelpo-agent\n");
  EXPECT_THAT(system::Lines(ReadFile(scheduled_)),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "--on-active=20s", "--unit=kelpo-agent-trial", "--collect",
                  "/usr/local/bin/kelpo-agent.previous", "update-trial-check", sha}));

  // A download that a killed agent left behind goes at the next start.
  tmp_.Write("install/.kelpo-agent-AbC123", "half a download");

  auto next = StartInstalled();
  auto result = WaitForResult(id);
  ASSERT_TRUE(result) << next->Stderr();
  EXPECT_TRUE(result->success) << result->error;
  EXPECT_EQ(result->result_json, "");
  // The success follows the new executable's Register.
  const Events events = server_->Events();
  auto reg = IndexOf(events, 0, [&](const Event& e) {
    return e.kind == Event::Kind::kRegister && e.agent_sha256 == sha;
  });
  auto res = IndexOf(events, 0, [&](const Event& e) {
    return e.kind == Event::Kind::kTaskResult && e.task_id == id;
  });
  ASSERT_TRUE(reg && res);
  EXPECT_LT(*reg, *res);
  ASSERT_TRUE(next->WaitForLog("INFO", "self-update committed", kWait)) << next->Stderr();
  EXPECT_THAT(DirNames(bin_dir_), ElementsAre("kelpo-agent", "kelpo-agent.previous"));
  EXPECT_TRUE(
      next->WaitForLog("INFO", "removed stale download /usr/local/bin/.kelpo-agent-AbC123", kWait));
  // The pending check's timer is stopped right after the commit.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!ReadFile(calls_).ends_with("stop kelpo-agent-trial.timer\n") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ReadFile(calls_),
            "systemctl stop kelpo-agent-trial.timer\nsystemctl restart --no-block kelpo-agent\n"
            "systemctl stop kelpo-agent-trial.timer\n");
  auto trial = selfupdate::ReadTrial(DataFile("self-update-trial.json"));
  ASSERT_TRUE(trial && *trial);
  EXPECT_EQ((*trial)->State, "committed");

  // Had the timer fired all the same, the check leaves the committed update alone.
  ChildProcess::Output check = RunScheduledCheck();
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.err, ::testing::HasSubstr("the trial has ended; nothing to do"));
  EXPECT_EQ(ReadFile(tmp_.Join("install/kelpo-agent")), bytes);
  EXPECT_EQ(OfKind(OfTask(server_->Events(), id), Event::Kind::kTaskResult).size(), 1u);

  next->Signal(SIGTERM);
  EXPECT_EQ(next->WaitExit(kWait), 0);
  EXPECT_THAT(next->Stderr(), ::testing::Not(::testing::HasSubstr("level=ERROR")));
}

// Candidates that pass every check before the install but cannot serve: the check
// puts the previous executable back, and the restored agent reports the rollback.
TEST_F(AgentSelfUpdateTest, ABadBuildIsRolledBackAndTheFailureReported) {
  const char* const candidates[] = {"kelpo-candidate-exit1", "kelpo-candidate-exit2",
                                    "kelpo-candidate-silent"};
  auto agent = StartInstalled();
  ASSERT_TRUE(WaitForRegisters(1)) << agent->Stderr();
  size_t registers = 1;
  const std::string agent_sha = crypto::SHA256Hex(agent_bytes_);
  int n = 0;
  for (const char* name : candidates) {
    SCOPED_TRACE(name);
    auto bytes = core::ReadFile(std::string(KELPO_BINARY_DIR) + "/tests/e2e/candidates/" + name);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    const std::string version = "9.9." + std::to_string(++n);

    const std::string id = UpdateTo(*agent, version, *bytes);

    // What the unit would start: it fails, exits or never connects.
    auto bad = StartInstalled();
    if (std::string(name) == "kelpo-candidate-silent") {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(bad->Running()) << "it keeps running";
    } else {
      EXPECT_NE(bad->WaitExit(kWait), 0);
    }
    ChildProcess::Output check = RunScheduledCheck();
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_THAT(check.err, ::testing::HasSubstr("msg=\"self-update rolled back\""));
    EXPECT_THAT(check.err, ::testing::Not(::testing::HasSubstr("level=ERROR")));
    EXPECT_THAT(ReadFile(calls_), ::testing::EndsWith("systemctl reset-failed kelpo-agent\n"
                                                      "systemctl restart kelpo-agent\n"));
    EXPECT_EQ(ReadFile(tmp_.Join("install/kelpo-agent")), agent_bytes_);
    bad->Kill();

    // The restart the check asked for.
    agent = StartInstalled();
    ASSERT_TRUE(WaitForRegisters(++registers)) << agent->Stderr();
    EXPECT_EQ(OfKind(server_->Events(), Event::Kind::kRegister).back().agent_sha256, agent_sha);
    auto result = WaitForResult(id);
    ASSERT_TRUE(result) << agent->Stderr();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error,
              "selfupdate: rolled back to 0.0.22: the new executable did not register within 20s");
    // Neither process reports the update as interrupted besides.
    EXPECT_EQ(OfKind(OfTask(server_->Events(), id), Event::Kind::kTaskResult).size(), 1u);
    auto trial = selfupdate::ReadTrial(DataFile("self-update-trial.json"));
    ASSERT_TRUE(trial);
    EXPECT_FALSE(trial->has_value()) << "the rollback is reported once";
    EXPECT_THAT(agent->Stderr(), ::testing::Not(::testing::HasSubstr("level=ERROR")));
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// Resident memory of a process in KiB, from /proc; 0 when it cannot be read.
int64_t ResidentKiB(pid_t pid) {
  auto status = core::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const size_t at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoll(status->c_str() + at + 6, nullptr, 10);
}

// A candidate that floods its --version output: the check keeps at most 4 KiB of it
// and ends it, so the agent's memory stays near its idle figure throughout.
TEST_F(AgentSelfUpdateTest, AFloodingCandidateCostsTheAgentNoMemory) {
  auto agent = StartInstalled();
  ASSERT_TRUE(WaitForRegisters(1)) << agent->Stderr();
  // Past the first state collections, which start with the connection.
  std::this_thread::sleep_for(2s);
  const int64_t idle = ResidentKiB(agent->Pid());
  ASSERT_GT(idle, 0);
  auto bytes =
      core::ReadFile(std::string(KELPO_BINARY_DIR) + "/tests/e2e/candidates/kelpo-candidate-flood");
  ASSERT_TRUE(bytes) << bytes.error().Message();
  const std::string sha = crypto::SHA256Hex(*bytes);
  server_->SetAgentBinary("9.9.9", sha, *bytes);

  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentKiB(agent->Pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  const std::string id =
      server_->Dispatch("agent-self-update", {{"target_version", "9.9.9"}, {"sha256", sha}});
  auto result = WaitForResult(id);
  done = true;
  sampler.join();

  ASSERT_TRUE(result) << agent->Stderr();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error,
            "selfupdate: new binary does not run: --version printed more than 4096 bytes");
  std::printf("agent resident memory: idle %lld KiB, peak during the check %lld KiB (+%lld KiB)\n",
              static_cast<long long>(idle), static_cast<long long>(peak.load()),
              static_cast<long long>(peak.load() - idle));
  EXPECT_LE(peak.load() - idle, 8 * 1024);
  EXPECT_EQ(ReadFile(tmp_.Join("install/kelpo-agent")), agent_bytes_);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

}  // namespace
}  // namespace kelpo::e2e
