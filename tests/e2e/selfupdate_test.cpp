// agent-self-update against the development control plane's FetchAgentBinary: the
// handler with its GRPCFetcher over loopback mutual TLS and the install path in a
// temporary directory, and the real agent with the install directory mounted over
// /usr/local/bin in a mount namespace of its own.
#include "internal/agent/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "internal/agent/system/capture.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/crypto/sha256.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/mount_namespace.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

namespace fs = std::filesystem;
using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using ::testing::ElementsAre;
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
    // Recorded like the rest, the candidate's --version check runs for real.
    fake_->OnAny([](const FakeCall& call) {
      if (call.program == "systemctl") return FakeReply{};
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
};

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

  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(ReadFile(task_.BinPath), bytes);
  EXPECT_EQ(FileMode(task_.BinPath), 0755);
  EXPECT_THAT(DirNames(tmp_.Join("bin")), ElementsAre("kelpo-agent"));
  EXPECT_EQ(ReadFile("/proc/self/fd/" + std::to_string(old_fd.Get())), kOldBinary);
  EXPECT_THAT(fake_->Lines(), ElementsAre(::testing::MatchesRegex(tmp_.Join("bin") +
                                                                  "/\\.kelpo-agent-.* --version"),
                                          "systemctl restart --no-block kelpo-agent"));
  EXPECT_THAT(log_.Lines(),
              ElementsAre("self-updating kelpo-agent 0.0.22 (aaaaaaaaaaaa) \u2192 0.0.23 (" +
                              sha.substr(0, 12) + ")",
                          "SHA-256 verified", "new binary installed; restarting kelpo-agent"));
  Events fetches = OfKind(server_->Events(), Event::Kind::kFetchBinary);
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].node_id, "node-a");
  EXPECT_EQ(fetches[0].version, "0.0.23");
  EXPECT_EQ(fetches[0].sha256, sha);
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

TEST_F(SelfUpdateTest, FailedRestartLeavesTheNewFileInstalled) {
  const std::string bytes = NewBinary();
  const std::string sha = crypto::SHA256Hex(bytes);
  server_->SetAgentBinary("0.0.22", sha, bytes);
  fake_->On("systemctl",
            FakeReply{.lines = {"Failed to restart kelpo-agent.service: Access denied"},
                      .exit_status = 1});

  auto got = Update("0.0.22", sha);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "selfupdate: restart kelpo-agent: systemctl: exit status 1: Failed to restart "
            "kelpo-agent.service: Access denied");
  EXPECT_EQ(ReadFile(task_.BinPath), bytes);
  EXPECT_EQ(log_.Lines().front(),
            "self-updating kelpo-agent 0.0.22 (aaaaaaaaaaaa) \u2192 0.0.22 (" + sha.substr(0, 12) +
                ") \u2014 same version, different build");
}

// The real agent: start-up gives the task its fetcher, which reaches the server with
// the enrolled identity; the install directory is mounted over /usr/local/bin for the
// agent alone, and a stand-in systemctl on its PATH records the restart and, as the
// service manager would, stops the agent with SIGTERM: the success still reaches the
// server before the agent exits.
using AgentSelfUpdateTest = ControlPlaneTest;

TEST_F(AgentSelfUpdateTest, InstallsTheServedExecutableAndRestartsTheService) {
  if (!fs::is_directory("/usr/local/bin") || !testing::MountNamespaceAvailable()) {
    GTEST_SKIP() << "a mount namespace needs root and CAP_SYS_ADMIN";
  }
  const std::string bin_dir = tmp_.MakeDirs("install");
  tmp_.Write("install/kelpo-agent", kOldBinary, 0755);
  const std::string calls = tmp_.Join("systemctl-calls");
  tmp_.Write("standin-bin/systemctl",
             "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nkill -TERM \"$PPID\"\n", 0755);
  const char* path = std::getenv("PATH");
  const std::string agent_path = "PATH=" + tmp_.Join("standin-bin") + ":" +
                                 (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");

  testing::Command cmd =
      testing::WithBindMount(bin_dir, "/usr/local/bin", testing::ProgramPath("kelpo-agent"),
                             AgentArgs({"--pairing-token", kToken}));
  ChildProcess agent(cmd.program, cmd.args, {.env = {agent_path}});
  ASSERT_TRUE(WaitForRegisters(1)) << agent.Stderr();

  const std::string bytes = NewBinary();
  const std::string sha = crypto::SHA256Hex(bytes);
  server_->SetAgentBinary("0.0.23", sha, bytes);
  const std::string id =
      server_->Dispatch("agent-self-update", {{"target_version", "0.0.23"}, {"sha256", sha}});
  auto result = WaitForResult(id);
  ASSERT_TRUE(result) << agent.Stderr();
  EXPECT_TRUE(result->success) << result->error;
  EXPECT_EQ(result->result_json, "");

  std::vector<std::string> lines;
  for (const Event& e : OfTask(server_->Events(), id)) {
    if (e.kind == Event::Kind::kTaskLog) lines.push_back(e.line);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("self-updating kelpo-agent 0.0.22 ("));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" \u2192 0.0.23 (" + sha.substr(0, 12) + ")"));
  EXPECT_EQ(lines[1], "SHA-256 verified");
  EXPECT_EQ(lines[2], "new binary installed; restarting kelpo-agent");
  EXPECT_EQ(ReadFile(tmp_.Join("install/kelpo-agent")), bytes);
  EXPECT_EQ(FileMode(tmp_.Join("install/kelpo-agent")), 0755);
  EXPECT_THAT(DirNames(bin_dir), ElementsAre("kelpo-agent"));
  EXPECT_EQ(ReadFile(calls), "restart --no-block kelpo-agent\n");

  EXPECT_EQ(agent.WaitExit(kWait), 0);
  EXPECT_THAT(agent.Stderr(), ::testing::HasSubstr("msg=\"kelpo-agent stopped\""));
  EXPECT_THAT(agent.Stderr(), ::testing::Not(::testing::HasSubstr("level=ERROR")));
}

}  // namespace
}  // namespace kelpo::e2e
