// Plans of every k3s task on a node laid out in a temporary directory. k3s itself,
// systemd and the k3s installer cannot run here: stand-in systemctl, k3s and
// journalctl on the search path answer the reads from a state directory and record
// every change they are asked for, and a stand-in installer is served from
// 127.0.0.1, where the real curl downloads it and the real sh runs it. The plan runs
// under strace, following every program it starts, and must start none that changes
// the node, download nothing and touch no file; then the same parameters run for
// real and do, step by step, what the plan said.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "internal/agent/k3s/test_node.h"
#include "internal/agent/system/capture.h"
#include "internal/agent/task/plan.h"
#include "internal/core/text.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/child_process.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

using kelpo::testing::ApplyingRecorder;
using kelpo::testing::ChildProcess;
using kelpo::testing::FakeCommander;
using kelpo::testing::ScopedEnv;
using kelpo::testing::StepLines;
using kelpo::testing::TempDir;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kToken = "K10::server:it's \"plan\" $(secret)";
const char* const kSettingNames[] = {"INSTALL_K3S_VERSION", "K3S_URL", "K3S_TOKEN",
                                     "INSTALL_K3S_EXEC"};

// The stand-ins of the search path. Reads use shell built-ins only, so that a plan's
// trace shows no program but the stand-in; every change appends its command line to
// "calls". A unit is active while "state/active-UNIT" holds its main process ID.
std::string systemctl(const std::string& dir) {
  return fmt::format(R"sh(#!/bin/sh
s={0}/state
case "$1" in
is-active)
  if [ -e "$s/active-$2" ]; then echo active; exit 0; fi
  echo inactive; exit 3;;
is-enabled)
  if [ -e "$s/enabled-$2" ]; then echo enabled; exit 0; fi
  echo disabled; exit 1;;
show)
  if [ "$2" = --property=InvocationID ]; then echo 0123456789abcdef0123456789abcdef; exit 0; fi
  if [ -e "$s/active-$4" ]; then read pid < "$s/active-$4"; echo "$pid"; else echo 0; fi
  exit 0;;
esac
echo "systemctl $*" >> {0}/calls
# A restarted unit runs as the process that asked for it, whose executable is in place.
if [ "$1" = restart ]; then echo "$PPID" > "$s/active-$2"; fi
exit 0
)sh",
                     dir);
}

std::string k3s(const std::string& dir) {
  return fmt::format(R"sh(#!/bin/sh
if [ "$1" = --version ]; then
  if [ -e {0}/state/version ]; then
    read v < {0}/state/version
    echo "k3s version $v (0123abcd)"; echo "go version go1.22.4"; exit 0
  fi
  echo "k3s: not installed" >&2; exit 1
fi
echo "k3s $*" >> {0}/calls
if [ "$1" = etcd-snapshot ]; then echo "Snapshot $4-node1-1700000000 saved."; fi
exit 0
)sh",
                     dir);
}

// The installer records the settings it was given and does what the k3s installer
// does to this node's files: the executable, the role's unit and, for a server, the
// admin kubeconfig readable by its owner only.
std::string installer(const std::string& dir) {
  std::string text = fmt::format("#!/bin/sh\nmkdir -p {0}/got {0}/units {0}/bin\n", dir);
  for (const char* name : kSettingNames) {
    text += fmt::format("if [ -n \"${{{0}+set}}\" ]; then printf '%s' \"${0}\" > {1}/got/{0}; fi\n",
                        name, dir);
  }
  text += fmt::format(R"sh(echo "installer $INSTALL_K3S_EXEC" >> {0}/calls
if [ -n "$INSTALL_K3S_VERSION" ]; then echo "$INSTALL_K3S_VERSION" > {0}/state/version; fi
: > {0}/bin/k3s
case "$INSTALL_K3S_EXEC" in
server*) echo "[Service]" > {0}/units/k3s.service; (umask 077; echo "apiVersion: v1" > {0}/k3s.yaml);;
agent*) echo "[Service]" > {0}/units/k3s-agent.service;;
esac
)sh",
                      dir);
  return text;
}

// The installer's download site on 127.0.0.1, counting its downloads. It listens
// from the start but answers only once Serve is called: the plan runs in a child
// forked from this process, which must have no thread then (a thread that held a
// lock at the fork would leave it held in the child for ever). A download the plan
// asked for waits in the queue and is counted once the site serves.
class InstallerSite {
 public:
  explicit InstallerSite(std::string script) : script_(std::move(script)) {
    server_.Get("/install.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(script_, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  InstallerSite(const InstallerSite&) = delete;
  InstallerSite& operator=(const InstallerSite&) = delete;
  ~InstallerSite() {
    if (!thread_.joinable()) return;
    // A stop before the server runs would be lost, and the join would wait for ever.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.stop();
    thread_.join();
  }

  void Serve() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}/install.sh", port_); }
  int Downloads() const { return downloads_; }

 private:
  std::string script_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> downloads_ = 0;
};

class PlanSystem;

struct SystemCase {
  std::string name;
  std::string type;
  task::Params params;
  std::function<void(PlanSystem&)> prepare;
  // The plan's steps as StepLines; "$DIR" is the node's directory and "$INSTALLER"
  // the installer run with `settings`.
  std::vector<std::string> want_steps;
  internal::InstallerSettings settings{};
  // What the stand-ins recorded in the real run.
  std::vector<std::string> want_calls{};
  // The programs the plan must have run for its reads.
  std::vector<std::string> want_reads{};
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

// The programs a plan may start, for its reads; a change asked of a stand-in among
// them would write "calls", which the trace shows.
const std::vector<std::string> kReaders = {"systemctl", "k3s", "journalctl", "readlink"};

class PlanSystem : public ::testing::TestWithParam<SystemCase> {
 protected:
  void SetUp() override {
    for (const char* tool : {"strace", "sh", "curl", "mktemp", "readlink", "sleep"}) {
      if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed on this machine";
    }
    if (system::Captured traced = system::capture(core::Context::Background(), system::Exec(),
                                                  "strace", {"-qq", "-o", "/dev/null", "true"});
        !traced.ok()) {
      GTEST_SKIP() << "strace cannot trace here: " << traced.Err.error().Message();
    }
    dir.Write("path/systemctl", systemctl(dir.Path()), 0755);
    dir.Write("path/k3s", k3s(dir.Path()), 0755);
    dir.Write("path/journalctl", "#!/bin/sh\necho '-- No entries --'\n", 0755);
    dir.MakeDirs("state");
    dir.MakeDirs("tmp");
    path_ = std::make_unique<ScopedEnv>(
        "PATH", dir.Join("path") + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", dir.Join("tmp"));
    site = std::make_unique<InstallerSite>(installer(dir.Path()));
    // The stale agent state that a join deletes lies outside the node's directory: its
    // removal is only recorded. Everything else runs for real.
    tools->On("rm", {});
    tools->On("apt-get", {.error = "apt-get: not in a test"});
    tools->OnAny(kelpo::testing::RunForReal);
  }

  void TearDown() override {
    site.reset();
    tmpdir_.reset();
    path_.reset();
  }

 public:
  // Marks the unit active with the given main process (this one by default).
  void Active(const std::string& unit, pid_t pid = ::getpid()) {
    dir.Write("state/active-" + unit, fmt::format("{}\n", pid));
  }

  // Starts a process whose executable is then deleted: a service still running the
  // k3s executable an installer replaced.
  pid_t ReplacedExecutable() {
    const std::string old = dir.Join("old-k3s");
    std::filesystem::copy_file(*system::LookPath("sleep"), old);
    std::filesystem::permissions(old, std::filesystem::perms(0755));
    sleeper_ = std::make_unique<ChildProcess>(old, std::vector<std::string>{"60"});
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", sleeper_->Pid()), ec) == old) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(old);
    return sleeper_->Pid();
  }

  TempDir dir;
  std::shared_ptr<FakeCommander> tools = std::make_shared<FakeCommander>();
  std::unique_ptr<InstallerSite> site;

 private:
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> tmpdir_;
  std::unique_ptr<ChildProcess> sleeper_;
};

std::string expand(std::string s, const std::string& dir, const std::string& installer_line) {
  for (size_t at; (at = s.find("$INSTALLER")) != std::string::npos;) {
    s.replace(at, 10, installer_line);
  }
  for (size_t at; (at = s.find("$DIR")) != std::string::npos;) s.replace(at, 4, dir);
  return s;
}

TEST_P(PlanSystem, PlanChangesNothingAndTheRealRunFollowsIt) {
  const SystemCase& c = GetParam();
  if (c.prepare) c.prepare(*this);
  const std::string url = site->URL();
  const std::string node = dir.Path();
  std::vector<std::string> readers = kReaders;
  if (c.type == "k3s-verify") readers.push_back("curl");  // its probe of the hub

  dir.MakeDirs("trace");
  auto traced = kelpo::testing::TracedPlan(
      [&](const std::string& type, std::shared_ptr<const system::Commander> cmd) {
        return testnode::HandlerOnNode(type, node, url, std::move(cmd));
      },
      c.type, tools, c.params, dir.Join("trace"), readers);
  ASSERT_EQ(traced.Exit, 0) << traced.Plan;
  std::cout << "plan of " << c.type << ": " << traced.Plan << "\n";
  EXPECT_THAT(traced.Changes, IsEmpty());
  for (const auto& program : c.want_reads) {
    EXPECT_THAT(traced.Trace, ::testing::HasSubstr(fmt::format("/{}\", [\"{}\"", program, program)))
        << program << " did not run";
  }
  EXPECT_FALSE(dir.Exists("calls")) << dir.Read("calls");
  EXPECT_FALSE(dir.Exists("got"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("tmp")));
  EXPECT_EQ(traced.Plan.find("$(secret)"), std::string::npos) << "the plan shows the token";

  const std::string installer_line = "run sh -c " + internal::installerScript(url, c.settings);
  std::vector<std::string> want;
  for (const auto& line : c.want_steps) want.push_back(expand(line, node, installer_line));
  const auto planned = kelpo::testing::StepsOfPlan(traced.Plan);
  ASSERT_THAT(StepLines(planned), ElementsAreArray(want)) << traced.Plan;

  site->Serve();
  auto real = std::make_shared<ApplyingRecorder>(tools);
  std::string log;
  auto done = testnode::HandlerOnNode(c.type, node, url, real)
                  ->Run(core::Context::Background(), c.params, [&log](std::string_view line) {
                    log.append(line);
                    log.push_back('\n');
                  });
  ASSERT_TRUE(done.has_value()) << done.error().Message() << "\n" << log;
  EXPECT_EQ(StepLines(real->Steps()), StepLines(planned));
  std::vector<std::string> calls;
  if (dir.Exists("calls")) calls = core::SplitLines(dir.Read("calls"));
  EXPECT_THAT(calls, ElementsAreArray(c.want_calls));
  // The installer was downloaded by the real run alone, and got the settings' values.
  EXPECT_EQ(site->Downloads(), c.settings.empty() ? 0 : 1);
  for (const auto& [name, value] : c.settings) {
    EXPECT_EQ(dir.Read("got/" + name), value) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("tmp")));
}

const char* const kServerExec =
    "server --node-ip=10.10.0.1 --flannel-iface=wg0 --write-kubeconfig-mode 600";
const char* const kAgentExec = "agent --node-ip=10.10.0.7 --flannel-iface=wg0";
const task::Params kJoinParams = {
    {"server_url", "https://10.10.0.1:6443"}, {"node_token", kToken}, {"node_ip", "10.10.0.7"}};
const internal::InstallerSettings kJoinSettings = {
    {"K3S_URL", "https://10.10.0.1:6443"}, {"K3S_TOKEN", kToken}, {"INSTALL_K3S_EXEC", kAgentExec}};
const char* const kRemoveAgentState = "run rm -rf /var/lib/rancher/k3s/agent";
const char* const kRemoveNodeIdentity = "run rm -rf /etc/rancher/node";

INSTANTIATE_TEST_SUITE_P(
    Types, PlanSystem,
    ::testing::Values(
        SystemCase{.name = "ServerInstallOnAFreshNode",
                   .type = "k3s-server-install",
                   .params = {},
                   .prepare = nullptr,
                   .want_steps = {"$INSTALLER"},
                   .settings = {{"INSTALL_K3S_EXEC", kServerExec}},
                   .want_calls = {std::string("installer ") + kServerExec}},
        SystemCase{.name = "ServerInstalledWithAReadableKubeconfig",
                   .type = "k3s-server-install",
                   .params = {},
                   .prepare =
                       [](PlanSystem& n) {
                         n.dir.Write(testnode::kBinary, "");
                         n.dir.Write(testnode::kServerUnit, "[Service]\n");
                         n.dir.Write(testnode::kKubeconfig, "apiVersion: v1\n", 0644);
                       },
                   .want_steps = {"service systemctl enable --now k3s", "write $DIR/k3s.yaml 0600"},
                   .want_calls = {"systemctl enable --now k3s"}},
        SystemCase{.name = "JoinOverAnOldAgentAndARogueServer",
                   .type = "k3s-agent-join",
                   .params = kJoinParams,
                   .prepare =
                       [](PlanSystem& n) {
                         n.Active("k3s");
                         n.dir.Write(testnode::kAgentUnit, "[Service]\n");
                         n.dir.Write(testnode::kKillall,
                                     fmt::format("#!/bin/sh\necho k3s-killall.sh >> {}/calls\n",
                                                 n.dir.Path()),
                                     0755);
                       },
                   .want_steps = {"service systemctl disable --now k3s",
                                  "service systemctl stop k3s-agent", "run $DIR/bin/k3s-killall.sh",
                                  kRemoveAgentState, kRemoveNodeIdentity, "$INSTALLER",
                                  "service systemctl enable --now k3s-agent"},
                   .settings = kJoinSettings,
                   .want_calls = {"systemctl disable --now k3s", "systemctl stop k3s-agent",
                                  "k3s-killall.sh", std::string("installer ") + kAgentExec,
                                  "systemctl enable --now k3s-agent"},
                   .want_reads = {"systemctl"}},
        SystemCase{.name = "RepairOfTheMaster",
                   .type = "k3s-repair",
                   .params = {{"role", "master"}},
                   .prepare = nullptr,
                   .want_steps = {"service systemctl enable k3s", "service systemctl restart k3s"},
                   .want_calls = {"systemctl enable k3s", "systemctl restart k3s"}},
        SystemCase{.name = "RepairOfAWorker",
                   .type = "k3s-repair",
                   .params = kJoinParams,
                   .prepare = nullptr,
                   .want_steps = {kRemoveAgentState, kRemoveNodeIdentity, "$INSTALLER",
                                  "service systemctl enable --now k3s-agent"},
                   .settings = kJoinSettings,
                   .want_calls = {std::string("installer ") + kAgentExec,
                                  "systemctl enable --now k3s-agent"},
                   .want_reads = {"systemctl"}},
        // The version is read for real; what the installer leaves is read only in the
        // real run, which then checks the new version and the service's process.
        SystemCase{.name = "UpgradeOfTheServer",
                   .type = "k3s-upgrade",
                   .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
                   .prepare =
                       [](PlanSystem& n) {
                         n.dir.Write(testnode::kBinary, "");
                         n.dir.Write("state/version", "v1.30.2+k3s1\n");
                         n.dir.Write(testnode::kServerUnit,
                                     "[Service]\nExecStart=/usr/local/bin/k3s \\\n    server \\\n"
                                     "\t'--node-ip=10.10.0.1' \\\n\t'--flannel-iface=wg0' \\\n");
                         n.Active("k3s");
                       },
                   .want_steps = {"$INSTALLER"},
                   .settings = {{"INSTALL_K3S_VERSION", "v1.31.0+k3s1"},
                                {"INSTALL_K3S_EXEC", kServerExec}},
                   .want_calls = {std::string("installer ") + kServerExec},
                   .want_reads = {"k3s"}},
        // At the target, with the service on the executable an earlier installer
        // replaced: the plan reads the process for real and plans its restart.
        SystemCase{
            .name = "UpgradeAtTheTargetOnAReplacedExecutable",
            .type = "k3s-upgrade",
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
            .prepare =
                [](PlanSystem& n) {
                  n.dir.Write(testnode::kBinary, "");
                  n.dir.Write("state/version", "v1.31.0+k3s1\n");
                  n.Active("k3s", n.ReplacedExecutable());
                },
            .want_steps = {"service systemctl enable --now k3s", "service systemctl restart k3s"},
            .want_calls = {"systemctl enable --now k3s", "systemctl restart k3s"},
            .want_reads = {"k3s", "systemctl", "readlink"}},
        SystemCase{
            .name = "UninstallOfAnInstalledAgent",
            .type = "k3s-agent-uninstall",
            .params = {},
            .prepare =
                [](PlanSystem& n) {
                  n.dir.Write(testnode::kBinary, "");
                  n.dir.Write(testnode::kAgentUnit, "[Service]\n");
                  n.dir.Write(testnode::kUninstall,
                              fmt::format("#!/bin/sh\necho k3s-agent-uninstall.sh >> "
                                          "{0}/calls\nrm -f {0}/{1} {0}/{2} \"$0\"\n",
                                          n.dir.Path(), testnode::kBinary, testnode::kAgentUnit),
                              0755);
                },
            .want_steps = {"run sh -c $DIR/bin/k3s-agent-uninstall.sh"},
            .want_calls = {"k3s-agent-uninstall.sh"}},
        SystemCase{.name = "Snapshot",
                   .type = "k3s-etcd-snapshot",
                   .params = {{"name", "nightly"}},
                   .prepare = nullptr,
                   .want_steps = {"run k3s etcd-snapshot save --name nightly"},
                   .want_calls = {"k3s etcd-snapshot save --name nightly"}},
        SystemCase{
            .name = "VerifyOfAWorker",
            .type = "k3s-verify",
            .params = {{"role", "worker"}, {"hub_overlay_ip", "127.0.0.1"}},
            .prepare =
                [](PlanSystem& n) {
                  n.dir.Write("state/version", "v1.31.0+k3s1\n");
                  n.dir.Write("state/enabled-k3s-agent", "");
                  n.Active("k3s-agent");
                },
            .want_steps = {},
            .want_reads = {"systemctl", "k3s", "journalctl", "curl"}}),
    [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace kelpo::k3s
