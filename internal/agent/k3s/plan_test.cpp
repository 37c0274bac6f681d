// Plans of the k3s tasks with a scripted command runner: every read runs, every change
// is recorded and none is made; the installer is neither downloaded nor run, and a
// plan shows its settings' names, never their values.
#include "internal/agent/task/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/k3s/test_node.h"
#include "internal/agent/system/capture.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::TempDir;
using ::testing::ElementsAreArray;

constexpr const char* kURL = "http://127.0.0.1:9/install.sh";
// The test looks for this exact text in the plan's JSON. It holds no character that JSON escapes,
// so a plain search finds it wherever it stands.
constexpr const char* kToken = "K10::server:secret-token";
const char* const kServerExec =
    "server --node-ip=10.10.0.1 --flannel-iface=wg0 --write-kubeconfig-mode 600";

// The expected script comes from internal::installerScript itself, so a case checks which settings
// are handed over and where the step stands in the plan, not the wording of the script.
std::string installerLine(const internal::InstallerSettings& settings) {
  return "run sh -c " + internal::installerScript(kURL, settings);
}

// One row of the table: a task, its node, and the exact reads and steps expected of it, both in
// order.
struct PlanCase {
  std::string name;
  task::Params params;
  // The node: files in the test's directory and the runner's answers to reads.
  std::function<void(const TempDir&, FakeCommander&)> prepare;
  // Must be a type that testnode::HandlerOnNode knows: it returns null for any other, and the test
  // calls Run on what it gets.
  std::string type;
  // Compared with every line that reached the fake runner. A change that ran instead of being
  // recorded would show up here as an extra line.
  std::vector<std::string> want_reads;
  std::vector<std::string> want_steps;  // "$DIR" is the test's directory
  // The names of the installer's environment, when the plan runs it.
  std::vector<std::string> want_env{};
};

// gtest finds this by argument-dependent lookup and prints a failing case by its name rather than
// as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

// Replaces each "$DIR": with dir /tmp/t1, "write $DIR/k3s.yaml 0600" becomes "write
// /tmp/t1/k3s.yaml 0600". The search starts again from the front after each replacement, so dir
// must not contain "$DIR" itself or the loop would not end.
std::string inDir(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find("$DIR")) != std::string::npos;) s.replace(at, 4, dir);
  return s;
}

// A join and a worker's repair both remove these directories, in this order, before the installer
// runs.
const std::vector<std::string> kStaleState = {"run rm -rf /var/lib/rancher/k3s/agent",
                                              "run rm -rf /etc/rancher/node"};

// Takes `a` by value, so the shared constants stay as they are and calls can be nested to build a
// longer list.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What kJoinParams must turn into. The parameters name no interface, so wg0 comes from the
// default.
const internal::InstallerSettings kJoinSettings = {
    {"K3S_URL", "https://10.10.0.1:6443"},
    {"K3S_TOKEN", kToken},
    {"INSTALL_K3S_EXEC", "agent --node-ip=10.10.0.7 --flannel-iface=wg0"}};
const task::Params kJoinParams = {
    {"server_url", "https://10.10.0.1:6443"}, {"node_token", kToken}, {"node_ip", "10.10.0.7"}};
// In the order of kJoinSettings: the test compares the names as a list, so a reordered environment
// fails too.
const std::vector<std::string> kJoinEnv = {"K3S_URL", "K3S_TOKEN", "INSTALL_K3S_EXEC"};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

// The node is laid out first, then the handler runs against a recorder around the fake runner.
// Reads are checked on the fake, changes on the recorder.
TEST_P(PlanTest, RecordsTheChangesAndRunsOnlyTheReads) {
  const PlanCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  // Without a prepare function the directory stays empty and no answer is scripted, which stands
  // for a fresh node.
  if (c.prepare) c.prepare(dir, *fake);
  // The recorder passes reads on to the fake and keeps changes as steps; the fake stays reachable
  // here so that its lines can be compared afterwards.
  auto plan = std::make_shared<task::Recorder>(fake);
  auto handler = testnode::HandlerOnNode(c.type, dir.Path(), kURL, plan);
  auto got = handler->Run(core::Context::Background(), c.params, system::discard);
  // Stops the case here, since the steps of a failed run would only add misleading mismatches.
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  EXPECT_THAT(fake->Lines(), ElementsAreArray(c.want_reads));
  const std::vector<task::PlanStep> steps = plan->Steps();
  std::vector<std::string> want;
  // The directory differs from run to run, so the expected lines can only be completed now.
  for (const auto& line : c.want_steps) want.push_back(inDir(line, dir.Path()));
  EXPECT_THAT(kelpo::testing::StepLines(steps), ElementsAreArray(want));
  for (const auto& step : steps) {
    // "sh -c" alone does not mark the installer: the uninstall case also plans three words, "sh -c
    // $DIR/bin/k3s-agent-uninstall.sh". The curl call inside the script tells the two apart.
    const bool installer = step.Argv.size() == 3 && step.Argv[0] == "sh" &&
                           step.Argv[2].find("curl -fsSL") != std::string::npos;
    // Steps other than the installer must carry no names at all, so a setting handed to the wrong
    // command is caught as well.
    EXPECT_EQ(step.EnvNames, installer ? c.want_env : std::vector<std::string>{})
        << step.Argv.back();
  }
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& step : steps) step.WriteJSON(w);
  w.EndArray();
  // Searches the whole array, so the token is found in an argument as well as in an environment
  // entry.
  EXPECT_EQ(w.Take().find(kToken), std::string::npos) << "the plan shows the token";
}

// The last argument makes each case's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, PlanTest,
    ::testing::Values(
        PlanCase{.name = "ServerInstallOnAFreshNode",
                 .params = {},
                 .prepare = nullptr,
                 .type = "k3s-server-install",
                 .want_reads = {},
                 .want_steps = {installerLine({{"INSTALL_K3S_EXEC", kServerExec}})},
                 .want_env = {"INSTALL_K3S_EXEC"}},
        // The kubeconfig the installer's server rewrites is not judged by the old one.
        PlanCase{.name = "ServerInstalledHalfwayWithAReadableKubeconfig",
                 .params = {},
                 .prepare =
                     [](const TempDir& dir, FakeCommander&) {
                       // An executable without a unit file does not count as installed: the
                       // installer is expected, not just a start of the service.
                       dir.Write(testnode::kBinary, "", 0755);
                       dir.Write(testnode::kKubeconfig, "apiVersion: v1\n", 0644);
                     },
                 .type = "k3s-server-install",
                 .want_reads = {},
                 .want_steps = {installerLine({{"INSTALL_K3S_EXEC", kServerExec}})},
                 .want_env = {"INSTALL_K3S_EXEC"}},
        PlanCase{.name = "ServerInstalledWithAReadableKubeconfig",
                 .params = {},
                 .prepare =
                     [](const TempDir& dir, FakeCommander&) {
                       dir.Write(testnode::kBinary, "", 0755);
                       // With the unit beside the executable the server counts as installed, so
                       // the plan starts it and does not run the installer.
                       dir.Write(testnode::kServerUnit, "[Unit]\n");
                       // Mode 0644 lets others read the file, which is why a write with mode 0600
                       // is expected as the last step.
                       dir.Write(testnode::kKubeconfig, "apiVersion: v1\n", 0644);
                     },
                 .type = "k3s-server-install",
                 .want_reads = {},
                 .want_steps = {"service systemctl enable --now k3s", "write $DIR/k3s.yaml 0600"}},
        // A worker with an old agent and a rogue server: the whole clean rejoin.
        PlanCase{.name = "JoinOverAnOldAgentAndARogueServer",
                 .params = kJoinParams,
                 .prepare =
                     [](const TempDir& dir, FakeCommander& fake) {
                       dir.Write(testnode::kAgentUnit, "[Unit]\n");
                       dir.Write(testnode::kKillall, "#!/bin/sh\n", 0755);
                       // The answer "active" is what brings in the "disable --now k3s" step;
                       // compare the worker's repair below, where the server is inactive and no
                       // such step is planned.
                       fake.On("systemctl is-active k3s", {.lines = {"active"}});
                     },
                 .type = "k3s-agent-join",
                 .want_reads = {"systemctl is-active k3s"},
                 .want_steps =
                     joined({"service systemctl disable --now k3s",
                             "service systemctl stop k3s-agent", "run $DIR/bin/k3s-killall.sh"},
                            joined(kStaleState, {installerLine(kJoinSettings),
                                                 "service systemctl enable --now k3s-agent"})),
                 .want_env = kJoinEnv},
        PlanCase{.name = "RepairOfTheMaster",
                 .params = {{"role", "master"}},
                 .prepare = nullptr,
                 .type = "k3s-repair",
                 .want_reads = {},
                 .want_steps = {"service systemctl enable k3s", "service systemctl restart k3s"}},
        PlanCase{.name = "RepairOfAWorker",
                 .params = kJoinParams,
                 .prepare =
                     [](const TempDir&, FakeCommander& fake) {
                       // systemctl exits with 3 for an inactive unit. That is an answer and not a
                       // failed read, so the repair goes on.
                       fake.On("systemctl is-active k3s",
                               {.lines = {"inactive"}, .exit_status = 3});
                     },
                 .type = "k3s-repair",
                 .want_reads = {"systemctl is-active k3s"},
                 .want_steps = joined(kStaleState, {installerLine(kJoinSettings),
                                                    "service systemctl enable --now k3s-agent"}),
                 .want_env = kJoinEnv},
        // The version is read for real; the installer is recorded, and what it leaves
        // (the new version, the restarted service) is not read.
        PlanCase{.name = "UpgradeOfTheServer",
                 .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
                 .prepare =
                     [](const TempDir& dir, FakeCommander& fake) {
                       dir.Write(testnode::kBinary, "", 0755);
                       // The version is the word after "version", here v1.30.2+k3s1. It differs
                       // from the target, so the upgrade takes the installer's path. No unit file
                       // is laid out, so the server's defaults apply.
                       fake.On("k3s --version", {.lines = {"k3s version v1.30.2+k3s1 (aa4794b9)"}});
                     },
                 .type = "k3s-upgrade",
                 .want_reads = {"k3s --version"},
                 .want_steps = {installerLine({{"INSTALL_K3S_VERSION", "v1.31.0+k3s1"},
                                               {"INSTALL_K3S_EXEC", kServerExec}})},
                 .want_env = {"INSTALL_K3S_VERSION", "INSTALL_K3S_EXEC"}},
        // At the target with the service stopped: its process is known only after the
        // recorded start.
        PlanCase{.name = "UpgradeAtTheTargetWithTheServiceStopped",
                 .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
                 .prepare =
                     [](const TempDir& dir, FakeCommander& fake) {
                       dir.Write(testnode::kBinary, "", 0755);
                       fake.On("k3s --version", {.lines = {"k3s version v1.31.0+k3s1 (bb12cd34)"}});
                       // A MainPID of 0 means that there is no process. The start before it was
                       // only recorded, so the handler stops there and no readlink is expected.
                       fake.On("systemctl show", {.lines = {"0"}});
                     },
                 .type = "k3s-upgrade",
                 .want_reads = {"k3s --version", "systemctl show --property=MainPID --value k3s"},
                 .want_steps = {"service systemctl enable --now k3s"}},
        // At the target with the service on a replaced executable: the restart is
        // planned, and the process after it is not read.
        PlanCase{
            .name = "UpgradeAtTheTargetOnAReplacedExecutable",
            .params = {{"target", "v1.31.0+k3s1"},
                       {"role", "agent"},
                       {"server_url", "https://10.10.0.1:6443"},
                       {"node_token", kToken}},
            .prepare =
                [](const TempDir& dir, FakeCommander& fake) {
                  // No environment file is laid out: both server_url and node_token are given, so
                  // the handler never needs to read one.
                  dir.Write(testnode::kBinary, "", 0755);
                  fake.On("k3s --version", {.lines = {"k3s version v1.31.0+k3s1 (bb12cd34)"}});
                  // This number goes into the next read, /proc/4242/exe.
                  fake.On("systemctl show", {.lines = {"4242"}});
                  // The " (deleted)" ending marks a replaced executable and leads to the restart
                  // step. As that is only recorded, the process is not looked up a second time.
                  fake.On("readlink", {.lines = {"/usr/local/bin/k3s (deleted)"}});
                },
            .type = "k3s-upgrade",
            .want_reads = {"k3s --version", "systemctl show --property=MainPID --value k3s-agent",
                           "readlink /proc/4242/exe"},
            .want_steps = {"service systemctl enable --now k3s-agent",
                           "service systemctl restart k3s-agent"}},
        // What the script leaves is known only after it: the plan does not fail on the
        // files it would remove.
        PlanCase{.name = "UninstallOfAnInstalledAgent",
                 .params = {},
                 .prepare =
                     [](const TempDir& dir, FakeCommander&) {
                       dir.Write(testnode::kBinary, "", 0755);
                       dir.Write(testnode::kAgentUnit, "[Unit]\n");
                       dir.Write(testnode::kUninstall, "#!/bin/sh\n", 0755);
                     },
                 .type = "k3s-agent-uninstall",
                 .want_reads = {},
                 .want_steps = {"run sh -c $DIR/bin/k3s-agent-uninstall.sh"}},
        PlanCase{.name = "Snapshot",
                 .params = {{"name", "nightly"}},
                 .prepare = nullptr,
                 .type = "k3s-etcd-snapshot",
                 .want_reads = {},
                 .want_steps = {"run k3s etcd-snapshot save --name nightly"}}),
    [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace kelpo::k3s
