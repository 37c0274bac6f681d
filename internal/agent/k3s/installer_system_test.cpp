// The installer runs of k3s-server-install, k3s-agent-join and k3s-upgrade with the
// real sh, mktemp and curl, against a stand-in installer served from a file URL.
// Every other command (systemctl, rm of the k3s state, the killall script) stays
// scripted, so nothing on this machine changes. The stand-in records the settings it
// was given and waits while the test reads every process's argument list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/k3s/upgrade.h"
#include "internal/agent/system/capture.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/private_lock_dir.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

// The handlers of this binary take their task locks in a directory of its own.
const auto* const kLocks = ::testing::AddGlobalTestEnvironment(new kelpo::testing::PrivateLockDir);

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;

const char* const kSettings[] = {"INSTALL_K3S_VERSION", "K3S_URL", "K3S_TOKEN", "INSTALL_K3S_EXEC"};

// The stand-in writes each setting it was given to "got/NAME", byte for byte, its
// own path to "got/script" and its process ID to "got/pid", then waits (at most ten
// seconds) for "release". The test's directory holds no character the shell acts on.
std::string standIn(const TempDir& dir) {
  const std::string got = dir.Join("got");
  std::string text = fmt::format("#!/bin/sh\nmkdir -p {}\n", got);
  for (const std::string name : kSettings) {
    text += fmt::format("if [ -n \"${{{0}+set}}\" ]; then printf '%s' \"${0}\" > {1}/{0}; fi\n",
                        name, got);
  }
  text += fmt::format(
      "printf '%s' \"$0\" > {0}/script\n"
      "echo $$ > {0}/pid.tmp && mv {0}/pid.tmp {0}/pid\n"
      "i=0\n"
      "while [ ! -e {1} ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
      "echo stand-in installer done\n",
      got, dir.Join("release"));
  return text;
}

// Runs "sh" (the installer script) for real with the call's environment; every
// other command succeeds silently without running.
void runShellForReal(FakeCommander& fake) {
  fake.OnAny([](const FakeCall& call) {
    return call.program == "sh" ? kelpo::testing::RunForReal(call) : FakeReply{};
  });
}

// TMPDIR for the test's mktemp, restored afterwards.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The argument list of every process, as "PID: arg0 arg1 ...".
std::vector<std::string> allCommandLines() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args = readAll(entry.path() / "cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    out.push_back(fmt::format("{}: {}", pid, args));
  }
  return out;
}

// Waits for path to appear, for at most a minute or until `done`.
bool waitForFile(const std::string& path, const std::atomic<bool>& done) {
  for (int i = 0; i < 1200 && !done; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::filesystem::exists(path);
}

struct InstallerCase {
  std::string name;
  std::string type;
  task::Params params;
  // The settings the installer must see; any other is unset.
  std::map<std::string, std::string> want_settings;
  std::string want_json;
};

// A token that a shell would act on in every way it could: quotes, blanks, a
// command substitution and backquotes, each of which would create the file
// "injected" in the test's directory.
std::string hostileToken(const TempDir& dir) {
  return fmt::format("K10::server:it's \"a\" $(touch {0}/injected) `touch {0}/injected` \\ end",
                     dir.Path());
}

class InstallerSystemTest : public ::testing::TestWithParam<InstallerCase> {
 protected:
  void SetUp() override {
    for (const char* tool : {"sh", "curl", "mktemp"}) {
      if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed on this machine";
    }
  }

  std::shared_ptr<task::Task> handler(const std::string& type, const std::string& url) {
    if (type == "k3s-agent-join") {
      auto t = std::make_shared<AgentJoinTask>();
      t->Cmd = fake_;
      t->InstallURL = url;
      t->UnitPath = dir_.Join("absent/k3s-agent.service");
      t->KillallPath = dir_.Join("absent/k3s-killall.sh");
      return t;
    }
    if (type == "k3s-upgrade") {
      // k3s absent before the installer and at the target after it, its service on the
      // executable in place.
      fake_->OnSequence("k3s --version",
                        {{.error = R"(k3s: exec: "k3s": executable file not found in $PATH)"},
                         {.lines = {"k3s version v1.31.0+k3s1 (aa4794b9)"}}});
      fake_->On("systemctl show", {.lines = {"4242"}});
      fake_->On("readlink", {.lines = {"/usr/local/bin/k3s"}});
      auto t = std::make_shared<UpgradeTask>();
      t->Cmd = fake_;
      t->InstallURL = url;
      t->BinaryPath = dir_.Join("absent/k3s");
      t->AgentEnvPath =
          dir_.Write("k3s-agent.service.env",
                     "K3S_URL='https://10.10.0.1:6443'\nK3S_TOKEN='K10::from-file'\n", 0600);
      return t;
    }
    auto t = std::make_shared<Task>();
    t->Cmd = fake_;
    t->InstallURL = url;
    t->BinaryPath = dir_.Join("absent/k3s");
    return t;
  }

  TempDir dir_;
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
};

TEST_P(InstallerSystemTest, SettingsArriveUnchangedAndOnlyThroughTheEnvironment) {
  const InstallerCase& c = GetParam();
  ScopedTmpDir tmp(dir_.MakeDirs("tmp"));
  // A copy that a run killed at its time limit left behind: the next run removes it.
  dir_.Write("tmp/kelpo-k3s-install.Ab12Cd", "#!/bin/sh\n", 0600);
  const std::string url = "file://" + dir_.Write("srv/install.sh", standIn(dir_));
  task::Params params = c.params;
  auto want = c.want_settings;
  const std::string token = hostileToken(dir_);
  if (params.contains("node_token")) params["node_token"] = want["K3S_TOKEN"] = token;
  runShellForReal(*fake_);
  auto task = handler(c.type, url);

  core::Result<std::string> got = core::Fail(core::Error("not run"));
  std::atomic<bool> done = false;
  std::thread runner([&] {
    got = task->Run(core::Context::Background(), params, system::discard);
    done = true;
  });
  const bool started = waitForFile(dir_.Join("got/pid"), done);
  std::vector<std::string> cmdlines = allCommandLines();
  dir_.Write("release", "");
  runner.join();
  ASSERT_TRUE(started) << "the stand-in installer did not run";

  // While the stand-in ran, its own argument list was the temporary file, and no
  // process's argument list held any setting's value.
  const std::string script = dir_.Read("got/script");
  const std::string pid(core::TrimSpace(dir_.Read("got/pid")));
  EXPECT_THAT(cmdlines, ::testing::Contains(fmt::format("{}: sh {} ", pid, script)));
  if (want.contains("K3S_TOKEN")) {
    for (const auto& line : cmdlines) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(dir_.Join("injected")), std::string::npos) << line;
    }
  }

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  for (const char* name : kSettings) {
    const std::string path = dir_.Join(std::string("got/") + name);
    auto it = want.find(name);
    if (it == want.end()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << name << " was set";
    } else {
      EXPECT_EQ(readAll(path), it->second) << name;
    }
  }
  EXPECT_FALSE(dir_.Exists("injected")) << "a shell evaluated the token";
  // The downloaded script was the temporary file, and it is gone.
  EXPECT_EQ(script.rfind(dir_.Join("tmp/"), 0), 0u) << script;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, InstallerSystemTest,
    ::testing::Values(
        InstallerCase{
            .name = "Join",
            .type = "k3s-agent-join",
            .params = {{"server_url", "https://10.10.0.1:6443"},
                       {"node_token", ""},
                       {"node_ip", "10.10.0.7"}},
            .want_settings = {{"K3S_URL", "https://10.10.0.1:6443"},
                              {"INSTALL_K3S_EXEC",
                               "agent --node-ip=10.10.0.7 --flannel-iface=wg0"}},
            .want_json =
                R"({"node_ip":"10.10.0.7","flannel_iface":"wg0","already_present":false})"},
        InstallerCase{
            .name = "UpgradeAgentWithCredentials",
            .type = "k3s-upgrade",
            .params = {{"target", "v1.31.0+k3s1"},
                       {"role", "agent"},
                       {"server_url", "https://10.10.0.1:6443"},
                       {"node_token", ""}},
            .want_settings = {{"INSTALL_K3S_VERSION", "v1.31.0+k3s1"},
                              {"K3S_URL", "https://10.10.0.1:6443"},
                              {"INSTALL_K3S_EXEC", "agent --flannel-iface=wg0"}},
            .want_json =
                R"({"role":"agent","target_version":"v1.31.0+k3s1","already_at_target":false})"},
        // The agent keeps the server and token of its environment file, which the
        // installer rewrites from what it is given.
        InstallerCase{
            .name = "UpgradeAgentCredentialsFromItsFile",
            .type = "k3s-upgrade",
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "agent"}, {"flannel_iface", "wg1"}},
            .want_settings = {{"INSTALL_K3S_VERSION", "v1.31.0+k3s1"},
                              {"K3S_URL", "https://10.10.0.1:6443"},
                              {"K3S_TOKEN", "K10::from-file"},
                              {"INSTALL_K3S_EXEC", "agent --flannel-iface=wg1"}},
            .want_json =
                R"({"role":"agent","target_version":"v1.31.0+k3s1","already_at_target":false})"},
        InstallerCase{
            .name = "ServerInstall",
            .type = "k3s-server-install",
            .params = {},
            .want_settings = {{"INSTALL_K3S_EXEC",
                               "server --node-ip=10.10.0.1 --flannel-iface=wg0 "
                               "--write-kubeconfig-mode 600"}},
            .want_json =
                R"({"node_ip":"10.10.0.1","flannel_iface":"wg0","kubeconfig_path":"/etc/rancher/k3s/k3s.yaml","already_present":false})"}),
    [](const auto& case_info) { return case_info.param.name; });

// A download that fails runs nothing and fails the task, for each task that
// downloads; the temporary file is removed all the same.
TEST_P(InstallerSystemTest, FailedDownloadRunsNothingAndFailsTheTask) {
  const InstallerCase& c = GetParam();
  ScopedTmpDir tmp(dir_.MakeDirs("tmp"));
  task::Params params = c.params;
  if (params.contains("node_token")) params["node_token"] = hostileToken(dir_);
  runShellForReal(*fake_);
  auto task = handler(c.type, "file://" + dir_.Join("srv/missing.sh"));

  auto got = task->Run(core::Context::Background(), params, system::discard);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("sh: exit status 37: curl: (37)"));
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kExitStatus));
  EXPECT_FALSE(dir_.Exists("got")) << "the installer ran";
  EXPECT_FALSE(dir_.Exists("injected"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));
  EXPECT_EQ(fake_->Calls().back().program, "sh") << "the task went on after the installer";
}

}  // namespace
}  // namespace kelpo::k3s
