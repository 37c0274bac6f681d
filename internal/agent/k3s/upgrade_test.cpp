// Tests of k3s-upgrade and k3s-etcd-snapshot with a scripted command runner: the
// version and snapshot-name parsers, the installer's settings per role, and the
// commands of each case. Parameter refusals are in k3s_test.cpp.
#include "internal/agent/k3s/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/system/capture.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

using internal::parseK3sVersion;
using internal::parseSnapshotName;

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Takes base by value and returns the changed copy, so the caller's params stay as they were and
// can serve several runs. Where both maps have a key, the value in more wins; keys found only in
// more are added.
task::Params with(task::Params base, const task::Params& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// Fields are split at runs of spaces and tabs. In the fourth row "k3s version" has no field after
// the word, so the search moves on to the next line and finds go1.22.4: the parser does not ask
// which program the version belongs to and relies on k3s printing its own line first.
TEST(ParseK3sVersion, TakesTheFieldAfterTheWordVersion) {
  struct Case {
    std::vector<std::string> lines;
    const char* want;
  } const cases[] = {
      {{"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4"}, "v1.30.2+k3s1"},
      {{"", "  k3s   version\tv1.29.0+k3s1  "}, "v1.29.0+k3s1"},
      // The word must stand alone, in lower case, and have a field after it.
      {{"k3s Version v1", "k3s versions v2", "k3s version"}, ""},
      {{"k3s version", "go version go1.22.4"}, "go1.22.4"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseK3sVersion(c.lines), c.want);
}

// Exactly one trailing comma comes off: "nightly-1," gives "nightly-1", while "a,," gives "a,". A
// line without the word, such as the INFO line of the first row, is passed over.
TEST(ParseSnapshotName, TakesTheFieldAfterSnapshotInAnyCase) {
  struct Case {
    std::vector<std::string> lines;
    const char* want;
  } const cases[] = {
      {{"INFO[0000] Managed etcd cluster bootstrap already complete",
        "Snapshot on-demand-node1-1718000000 saved."},
       "on-demand-node1-1718000000"},
      {{"SNAPSHOT nightly-1, size 42"}, "nightly-1"},
      {{"snapshot a,,"}, "a,"},
      {{"Managed etcd cluster bootstrap already complete", "saved"}, ""},
      {{"Snapshot"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSnapshotName(c.lines), c.want);
}

// The "go version" line also holds the word the parser looks for, so each case that uses this
// reply also shows that the first match is the one taken.
const FakeReply kVersion{.lines = {"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4"}};
const FakeReply kNewVersion{.lines = {"k3s version v1.31.0+k3s1 (bb12cd34)"}};

// Only the start of the script is pinned. It clears the installer files that earlier runs left in
// TMPDIR, or in /tmp when that is unset, before mktemp makes a new one; the pattern stands outside
// the quotes so that the shell expands it.
const char* const kUpgradeScriptStart =
    "rm -f \"${TMPDIR:-/tmp}\"/kelpo-k3s-install.*; tmp=$(mktemp";

// The check that the unit's process runs the executable in place, for unit k3s or
// k3s-agent.
std::vector<std::string> runningCheck(const std::string& unit) {
  // The 4242 here has to be the PID that the fake gives for "systemctl show", since the second
  // command is built from the first one's answer. /proc/PID/exe links to the executable the
  // process was started from.
  return {"systemctl show --property=MainPID --value " + unit, "readlink /proc/4242/exe"};
}

// Appends the lists in argument order to a copy of the first. The first argument may be a plain
// braced list because its type is fixed; the others are deduced, which is why callers spell out
// std::vector<std::string>{"done"} even for one line.
template <typename... Parts>
std::vector<std::string> concat(std::vector<std::string> first, const Parts&... rest) {
  (first.insert(first.end(), rest.begin(), rest.end()), ...);
  return first;
}

// An agent's unit as the k3s installer writes it.
const char* const kAgentUnit =
    "[Unit]\nDescription=Lightweight Kubernetes\n\n[Service]\nType=exec\n"
    "EnvironmentFile=-/etc/systemd/system/k3s-agent.service.env\n"
    "ExecStart=/usr/local/bin/k3s \\\n    agent \\\n\t'--node-ip=10.10.0.5' \\\n"
    "\t'--flannel-iface=wg7' \\\n\n";

// One row of the table. Fields left out of a row are empty, and designated initializers must keep
// the order of declaration, so a new field has to go where the rows can name it in order.
struct UpgradeCase {
  std::string name{};
  // One reply suffices when the node is at the target. A run that installs needs two, since the
  // version is read again after the installer.
  std::vector<FakeReply> versions{};  // the replies to "k3s --version", in turn
  task::Params params{};
  std::string env_file{};                 // the agent's environment file; "" for none
  std::string unit_file{};                // the role's unit file; "" for none
  std::vector<std::string> want_calls{};  // "INSTALLER" stands for the sh -c run
  // Compared in order, NAME=value by NAME=value. The test also requires that none of these values
  // appears in the script's text.
  std::vector<std::string> want_env{};    // of the installer run
  std::vector<std::string> want_log{};
  std::string want_json{};
};

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

// Runs a fresh handler once per row and compares everything it shows to the outside: the result
// document, the log lines, and the commands with their environment, in order. Every row is a
// success; failing runs have their own tests below.
TEST_P(UpgradeTest, EnsuresOrInstallsTheTarget) {
  const UpgradeCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  // Replies are used up in turn, so the second one plays the version that the installer put in
  // place.
  fake->OnSequence("k3s --version", c.versions);
  fake->On("systemctl show", {.lines = {"4242"}});
  // A path without the " (deleted)" ending means that the process runs the executable now in
  // place, so no row expects a "systemctl restart".
  fake->On("readlink", {.lines = {"/usr/local/bin/k3s"}});
  UpgradeTask t;
  t.Cmd = fake;
  // Set even when the row has no such file: an empty AgentEnvPath would fall back to the path
  // under /etc and make the result depend on the machine running the test. The same holds for
  // UnitDir below.
  t.AgentEnvPath = dir.Join("k3s-agent.service.env");
  if (!c.env_file.empty()) dir.Write("k3s-agent.service.env", c.env_file, 0600);
  t.UnitDir = dir.Join("units");
  if (!c.unit_file.empty()) {
    // The file name follows the role: "agent" gives units/k3s-agent.service and "server" gives
    // units/k3s.service. Under the other name it would not be read, and the defaults would replace
    // the unit's flags in want_env.
    dir.Write(fmt::format("units/{}.service", internal::unitName(task::Param(c.params, "role"))),
              c.unit_file);
  }
  std::vector<std::string> lines;
  auto got = t.Run(core::Context::Background(), c.params,
                   [&](std::string_view l) { lines.emplace_back(l); });

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_THAT(lines, ElementsAreArray(c.want_log));
  auto calls = fake->Calls();
  // Must stop the test on a mismatch, because the loop indexes want_calls with positions taken
  // from calls. The message prints the commands that did run.
  ASSERT_EQ(calls.size(), c.want_calls.size()) << ::testing::PrintToString(fake->Lines());
  for (size_t i = 0; i < calls.size(); ++i) {
    if (c.want_calls[i] != "INSTALLER") {
      EXPECT_EQ(calls[i].Line(), c.want_calls[i]);
      // The settings, the node token among them, go to the installer run alone; any other command
      // must get no extra environment.
      EXPECT_THAT(calls[i].env, IsEmpty());
      continue;
    }
    EXPECT_EQ(calls[i].program, "sh");
    ASSERT_EQ(calls[i].args.size(), 2u);
    // rfind with position 0 can match only at the very start, so this is a "starts with" check
    // that does not search the rest of the script.
    EXPECT_EQ(calls[i].args[1].rfind(kUpgradeScriptStart, 0), 0u) << calls[i].args[1];
    EXPECT_THAT(calls[i].env, ElementsAreArray(c.want_env));
    for (const auto& entry : c.want_env) {
      std::string value = entry.substr(entry.find('=') + 1);
      // Values must reach the installer through its environment and never as script text. A token
      // like the one in AgentWithCredentials, with a quote, $(a) and backquotes, would be parsed
      // and expanded by the shell if it were pasted into the script.
      EXPECT_EQ(calls[i].args[1].find(value), std::string::npos) << value;
    }
  }
}

// Copied while the program starts. Objects at namespace scope in one source file are initialized
// from top to bottom, so this and kNewLines must stay below the replies they copy and above the
// lists built from them.
const std::vector<std::string> kOldLines = kVersion.lines;
const std::vector<std::string> kNewLines = kNewVersion.lines;

// An agent moved from v1.30.2+k3s1 to v1.31.0+k3s1.
const std::vector<std::string> kAgentUpgradeCalls =
    concat({"k3s --version", "INSTALLER", "k3s --version"}, runningCheck("k3s-agent"));
// The order shows the course of an upgrade: the output of the first version read, the
// announcement, the output of the second read, then "done".
const std::vector<std::string> kAgentUpgradeLog =
    concat(kOldLines, std::vector<std::string>{"upgrading k3s agent to v1.31.0+k3s1"}, kNewLines,
           std::vector<std::string>{"done"});
// Compared as text, so the order of the fields counts as well as their values.
const char* const kAgentUpgradeJSON =
    R"({"role":"agent","target_version":"v1.31.0+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":false})";

// ServerNotInstalled leaves BinaryPath at its default and needs nothing to exist at
// /usr/local/bin/k3s, since a failed version read counts as "not installed" only then; its result
// has no previous_version. Credentials are filled in one by one: with node_token "given" and no
// server_url, the token stays and only the URL comes from the file. An agent with no node IP from
// either source gets no --node-ip flag, while a server gets 10.10.0.1.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeTest,
    ::testing::Values(
        UpgradeCase{
            .name = "ServerAtTarget",
            .versions = {kVersion},
            .params = {{"target", "v1.30.2+k3s1"}, {"role", "server"}},
            .want_calls = concat({"k3s --version", "systemctl enable --now k3s"},
                                 runningCheck("k3s")),
            .want_log = concat(kOldLines,
                               std::vector<std::string>{
                                   "k3s already at v1.30.2+k3s1 — ensuring the service is up",
                                   "done"}),
            .want_json =
                R"({"role":"server","target_version":"v1.30.2+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":true})"},
        UpgradeCase{
            .name = "AgentAtTarget",
            .versions = {kVersion},
            .params = {{"target", "v1.30.2+k3s1"},
                       {"role", "agent"},
                       {"server_url", "https://10.10.0.1:6443"},
                       {"node_token", "t"}},
            .want_calls = concat({"k3s --version", "systemctl enable --now k3s-agent"},
                                 runningCheck("k3s-agent")),
            .want_log = concat(kOldLines,
                               std::vector<std::string>{
                                   "k3s already at v1.30.2+k3s1 — ensuring the service is up",
                                   "done"}),
            .want_json =
                R"({"role":"agent","target_version":"v1.30.2+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":true})"},
        UpgradeCase{
            .name = "ServerNotInstalled",
            .versions = {{.error = "k3s: exec: \"k3s\": executable file not found in $PATH"},
                         kNewVersion},
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
            .want_calls = concat({"k3s --version", "INSTALLER", "k3s --version"},
                                 runningCheck("k3s")),
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1",
                         "INSTALL_K3S_EXEC=server --node-ip=10.10.0.1 --flannel-iface=wg0 "
                         "--write-kubeconfig-mode 600"},
            .want_log = concat(std::vector<std::string>{"upgrading k3s server to v1.31.0+k3s1"},
                               kNewLines, std::vector<std::string>{"done"}),
            .want_json =
                R"({"role":"server","target_version":"v1.31.0+k3s1","already_at_target":false})"},
        UpgradeCase{
            .name = "AgentWithCredentials",
            .versions = {kVersion, kNewVersion},
            .params = {{"target", "v1.31.0+k3s1"},
                       {"role", "agent"},
                       {"node_ip", "10.10.0.4"},
                       {"flannel_iface", "wg1"},
                       {"server_url", "https://10.10.0.1:6443"},
                       {"node_token", "K10x::server:it's $(a) `b`"}},
            .env_file = "K3S_URL='https://10.10.0.9:6443'\nK3S_TOKEN='old'\n",
            .want_calls = kAgentUpgradeCalls,
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1", "K3S_URL=https://10.10.0.1:6443",
                         "K3S_TOKEN=K10x::server:it's $(a) `b`",
                         "INSTALL_K3S_EXEC=agent --node-ip=10.10.0.4 --flannel-iface=wg1"},
            .want_log = kAgentUpgradeLog,
            .want_json = kAgentUpgradeJSON},
        // The installer rewrites the agent's environment file from what it is given: the
        // agent keeps its server and token only when they are passed on.
        UpgradeCase{
            .name = "AgentCredentialsFromItsEnvironmentFile",
            .versions = {kVersion, kNewVersion},
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "agent"}, {"node_token", "given"}},
            .env_file = "# written by the installer\nK3S_TOKEN=\"from-file\"\n"
                        "K3S_URL='https://10.10.0.1:6443'\n",
            .want_calls = kAgentUpgradeCalls,
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1", "K3S_URL=https://10.10.0.1:6443",
                         "K3S_TOKEN=given", "INSTALL_K3S_EXEC=agent --flannel-iface=wg0"},
            .want_log = kAgentUpgradeLog,
            .want_json = kAgentUpgradeJSON},
        // The installer writes the unit afresh from what it is given: what the
        // parameters leave out keeps the unit's current value, not the default.
        UpgradeCase{.name = "AgentKeepsItsNodeIPAndInterface",
                    .versions = {kVersion, kNewVersion},
                    .params = {{"target", "v1.31.0+k3s1"}, {"role", "agent"}},
                    .env_file = "K3S_TOKEN=K10kept::node\nK3S_URL=https://10.10.0.1:6443\n",
                    .unit_file = kAgentUnit,
                    .want_calls = kAgentUpgradeCalls,
                    .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1",
                                 "K3S_URL=https://10.10.0.1:6443", "K3S_TOKEN=K10kept::node",
                                 "INSTALL_K3S_EXEC=agent --node-ip=10.10.0.5 --flannel-iface=wg7"},
                    .want_log = kAgentUpgradeLog,
                    .want_json = kAgentUpgradeJSON},
        UpgradeCase{.name = "GivenValuesWinOverTheUnits",
                    .versions = {kVersion, kNewVersion},
                    .params = {{"target", "v1.31.0+k3s1"},
                               {"role", "agent"},
                               {"node_ip", "10.10.0.6"},
                               {"server_url", "https://10.10.0.1:6443"},
                               {"node_token", "K10given::node"}},
                    .unit_file = kAgentUnit,
                    .want_calls = kAgentUpgradeCalls,
                    .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1",
                                 "K3S_URL=https://10.10.0.1:6443", "K3S_TOKEN=K10given::node",
                                 "INSTALL_K3S_EXEC=agent --node-ip=10.10.0.6 --flannel-iface=wg7"},
                    .want_log = kAgentUpgradeLog,
                    .want_json = kAgentUpgradeJSON},
        UpgradeCase{
            .name = "ServerKeepsItsInterface",
            .versions = {kVersion, kNewVersion},
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
            .unit_file = "[Service]\nExecStart=/usr/local/bin/k3s \\\n    server \\\n"
                         "\t'--node-ip=10.10.0.1' \\\n\t'--flannel-iface' \\\n\t'wg9' \\\n"
                         "\t'--write-kubeconfig-mode' \\\n\t'600' \\\n",
            .want_calls = concat({"k3s --version", "INSTALLER", "k3s --version"},
                                 runningCheck("k3s")),
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1",
                         "INSTALL_K3S_EXEC=server --node-ip=10.10.0.1 --flannel-iface=wg9 "
                         "--write-kubeconfig-mode 600"},
            .want_log = concat(kOldLines,
                               std::vector<std::string>{"upgrading k3s server to v1.31.0+k3s1"},
                               kNewLines, std::vector<std::string>{"done"}),
            .want_json =
                R"({"role":"server","target_version":"v1.31.0+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":false})"},
        // A version that only starts like the target is another version.
        UpgradeCase{
            .name = "PrefixOfTheTarget",
            .versions = {{.lines = {"k3s version v1.30.2+k3s1-rc1 (aa4794b9)"}}, kVersion},
            .params = {{"target", "v1.30.2+k3s1"}, {"role", "server"}},
            .want_calls = concat({"k3s --version", "INSTALLER", "k3s --version"},
                                 runningCheck("k3s")),
            .want_env = {"INSTALL_K3S_VERSION=v1.30.2+k3s1",
                         "INSTALL_K3S_EXEC=server --node-ip=10.10.0.1 --flannel-iface=wg0 "
                         "--write-kubeconfig-mode 600"},
            .want_log = concat(std::vector<std::string>{"k3s version v1.30.2+k3s1-rc1 (aa4794b9)",
                                                        "upgrading k3s server to v1.30.2+k3s1"},
                               kOldLines, std::vector<std::string>{"done"}),
            .want_json =
                R"({"role":"server","target_version":"v1.30.2+k3s1","previous_version":"v1.30.2+k3s1-rc1","already_at_target":false})"}),
    [](const auto& case_info) { return case_info.param.name; });

// The rows cover single-quoted words spread over continued lines, a flag and its value as two
// words, and a double-quoted word. A flag that the unit lacks leaves its key out of the map,
// rather than giving an empty value.
TEST(UnitFlags, ReadsTheInstallersCommandLine) {
  TempDir dir;
  const struct {
    const char* text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {kAgentUnit, {{"node_ip", "10.10.0.5"}, {"flannel_iface", "wg7"}}},
      {"ExecStart=/usr/local/bin/k3s server --node-ip 10.10.0.1 \"--flannel-iface=wg0\"\n",
       {{"node_ip", "10.10.0.1"}, {"flannel_iface", "wg0"}}},
      {"ExecStart=/usr/local/bin/k3s agent\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::unitFlags(dir.Write("k3s-agent.service", c.text)), c.want) << c.text;
  }
  // An absent unit reads like one without flags, so a first install goes on with the defaults
  // instead of failing.
  EXPECT_TRUE(internal::unitFlags(dir.Join("absent.service")).empty());
}

// With both values missing, the error names server_url first. The reason for a failed read is
// added only when the file could not be opened; a file that merely lacks the key gives the shorter
// text. A URL taken from the file passes the same check as one given as a parameter.
TEST(Upgrade, AgentWithoutCredentialsFailsBeforeAnyCommand) {
  const struct {
    const char* name;
    const char* env_file;  // nullptr: no file
    const char* want_error;
  } cases[] = {
      {"NoFile", nullptr,
       "k3s-upgrade: an agent upgrade needs server_url and node_token: server_url not given and "
       "K3S_URL not found in DIR/agent.env: open DIR/agent.env: no such file or directory"},
      {"NoToken", "K3S_URL=https://10.10.0.1:6443\n",
       "k3s-upgrade: an agent upgrade needs server_url and node_token: node_token not given and "
       "K3S_TOKEN not found in DIR/agent.env"},
      {"BadURLInFile", "K3S_URL=https://h:6443/$(id)\nK3S_TOKEN=t\n",
       "k3s-upgrade: invalid server_url \"https://h:6443/$(id)\""},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so that no environment file is left over from the row before.
    TempDir dir;
    if (c.env_file != nullptr) dir.Write("agent.env", c.env_file, 0600);
    auto fake = std::make_shared<FakeCommander>();
    UpgradeTask t;
    t.Cmd = fake;
    t.AgentEnvPath = dir.Join("agent.env");
    auto got = t.Run(core::Context::Background(), {{"target", "v1.31.0+k3s1"}, {"role", "agent"}},
                     system::discard);
    ASSERT_FALSE(got.has_value()) << c.name;
    std::string want = c.want_error;
    // Puts the real directory in place of each DIR; the first row has two. The loop ends only when
    // no DIR is left, so the directory's own path must not contain that word.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir.Path());
    EXPECT_EQ(got.error().Message(), want) << c.name;
    // Not even "k3s --version" may run: the credentials are settled before the node is touched or
    // read.
    EXPECT_THAT(fake->Calls(), IsEmpty()) << c.name;
  }
}

// The installer replaced the executable and then failed: the retry finds the version
// at the target, but the server still runs the old executable. It is restarted, and
// only a server on the new executable is a success, which reports the version found
// before the first attempt and that this task did the upgrade.
TEST(Upgrade, RetryAfterAFailedInstallerRestartsTheServiceOnTheNewExecutable) {
  TempDir dir;
  const std::string binary = dir.Write("k3s", "", 0755);
  // The state of the simulated node, shared by the fake's replies over both attempts: the version
  // of the executable on disk, and whether the running service still uses the one it replaced.
  struct Node {
    std::string version = "v1.30.2+k3s1";
    bool replaced_under_service = false;
  };
  // Each round builds its own node and handler, so the version remembered in one round cannot leak
  // into the other.
  for (bool restart_helps : {true, false}) {
    auto node = std::make_shared<Node>();
    auto fake = std::make_shared<FakeCommander>();
    fake->OnAny([node, restart_helps](const FakeCall& call) {
      if (call.program == "k3s") {
        return FakeReply{{fmt::format("k3s version {} (aa4794b9)", node->version)}};
      }
      if (call.program == "sh") {
        // The executable changes before the failure is reported, which leaves the node half
        // upgraded: the disk is at v1.31.0+k3s1 while the process is still the old one.
        node->version = "v1.31.0+k3s1";
        node->replaced_under_service = true;
        return FakeReply{.lines = {"[ERROR]  Failed to start k3s"}, .exit_status = 1};
      }
      if (call.Line() == "systemctl show --property=MainPID --value k3s")
        return FakeReply{{"4242"}};
      if (call.program == "readlink") {
        // Linux adds " (deleted)" to the link's target once the file that a process was started
        // from has been removed or replaced.
        return FakeReply{
            {node->replaced_under_service ? "/usr/local/bin/k3s (deleted)" : "/usr/local/bin/k3s"}};
      }
      // When restart_helps is false the command still reports success but changes nothing, so the
      // handler can learn the outcome only by looking at the process again after the restart.
      if (call.Line() == "systemctl restart k3s" && restart_helps) {
        node->replaced_under_service = false;
      }
      return FakeReply{};
    });
    // Both attempts must use this one handler, since it remembers the version found before the
    // installer ran. A new handler would see v1.31.0+k3s1 on the retry and report the node as
    // already at the target.
    UpgradeTask t;
    t.Cmd = fake;
    t.BinaryPath = binary;
    const task::Params params{{"target", "v1.31.0+k3s1"}, {"role", "server"}};

    auto first = t.Run(core::Context::Background(), params, system::discard);
    ASSERT_FALSE(first.has_value());
    std::vector<std::string> lines;
    auto retry = t.Run(core::Context::Background(), params,
                       [&](std::string_view l) { lines.emplace_back(l); });

    // Counted over both attempts. The first ends at the failed installer and restarts nothing; the
    // retry restarts once and does not try again, even when that did not help.
    EXPECT_THAT(fake->Lines(), ::testing::Contains("systemctl restart k3s").Times(1));
    if (restart_helps) {
      ASSERT_TRUE(retry.has_value()) << retry.error().Message();
      EXPECT_EQ(
          *retry,
          R"({"role":"server","target_version":"v1.31.0+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":false})");
      EXPECT_THAT(lines, ::testing::Contains(
                             "the k3s executable changed under the running k3s — restarting it"));
    } else {
      ASSERT_FALSE(retry.has_value());
      EXPECT_EQ(retry.error().Message(), "k3s-upgrade: k3s still runs a replaced k3s executable");
    }
  }
}

// The same installed version serves the first two runs, and the target picks the path:
// v1.31.0+k3s1 differs and runs the installer, v1.30.2+k3s1 matches and only enables the unit.
// Their errors come back without a "k3s-upgrade:" prefix, unlike a failed version read.
TEST(Upgrade, FailuresAreTheRunnersErrorsUnchanged) {
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  fake->On("k3s --version", kVersion);
  fake->On("sh", {.lines = {"[ERROR]  Download failed"}, .exit_status = 1});
  fake->On("systemctl", {.lines = {"Failed to enable unit"}, .exit_status = 1});
  UpgradeTask t;
  t.Cmd = fake;
  const task::Params agent{
      {"role", "agent"}, {"server_url", "https://h:6443"}, {"node_token", "t"}};
  auto install = t.Run(core::Context::Background(), with(agent, {{"target", "v1.31.0+k3s1"}}),
                       system::discard);
  ASSERT_FALSE(install.has_value());
  // The error is the one from sh although systemctl would fail too: a failed installer ends the
  // run before the unit is looked at.
  EXPECT_EQ(install.error().Message(), "sh: exit status 1: [ERROR]  Download failed");
  auto ensure = t.Run(core::Context::Background(), with(agent, {{"target", "v1.30.2+k3s1"}}),
                      system::discard);
  ASSERT_FALSE(ensure.has_value());
  EXPECT_EQ(ensure.error().Message(), "systemctl: exit status 1: Failed to enable unit");

  // An executable that is there but does not tell its version is neither at the
  // target nor below it.
  t.BinaryPath = dir.Write("k3s", "", 0755);
  // Replaces the runner in the handler and in the local variable together, so the reply scripted
  // next reaches the runner that the handler uses.
  t.Cmd = fake = std::make_shared<FakeCommander>();
  // BinaryPath now names an existing file, so this failure is an error. With nothing there, the
  // same failure would mean "not installed" and lead to the installer.
  fake->On("k3s --version", {.lines = {"segfault"}, .exit_status = 139});
  auto unknown = t.Run(core::Context::Background(), with(agent, {{"target", "v1.31.0+k3s1"}}),
                       system::discard);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "k3s-upgrade: read k3s version: k3s: exit status 139: segfault");
}

// The name reported is the one k3s prints, not the one asked for: "pre-upgrade" comes back as
// "pre-upgrade-node1-1718000000". Output without a name is still a success, and the result keeps
// the "name" key with an empty value.
TEST(Snapshot, SavesAndReportsTheName) {
  struct Case {
    const char* name;
    task::Params params;
    FakeReply reply;
    const char* want_call;
    const char* want_json;
  } const cases[] = {
      {"NoName",
       {},
       {.lines = {"Snapshot on-demand-node1-1718000000 saved."}},
       "k3s etcd-snapshot save",
       R"({"name":"on-demand-node1-1718000000"})"},
      {"Named",
       {{"name", "pre-upgrade"}},
       {.lines = {"INFO[0001] Snapshot pre-upgrade-node1-1718000000, saved"}},
       "k3s etcd-snapshot save --name pre-upgrade",
       R"({"name":"pre-upgrade-node1-1718000000"})"},
      {"UnnamedInOutput", {}, {.lines = {"saved"}}, "k3s etcd-snapshot save", R"({"name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCommander>();
    fake->On("k3s", c.reply);
    SnapshotTask t;
    t.Cmd = fake;
    std::vector<std::string> lines;
    auto got = t.Run(core::Context::Background(), c.params,
                     [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want_json);
    EXPECT_THAT(fake->Lines(), ElementsAre(c.want_call));
    // k3s's own output must reach the log unchanged and in order, between the opening line and
    // "done".
    std::vector<std::string> want_log{"saving k3s etcd snapshot"};
    want_log.insert(want_log.end(), c.reply.lines.begin(), c.reply.lines.end());
    want_log.emplace_back("done");
    EXPECT_EQ(lines, want_log);
  }
}

// The runner's message, with the command's exit status and output, is passed on with no task name
// in front.
TEST(Snapshot, FailureIsTheRunnersErrorUnchanged) {
  auto fake = std::make_shared<FakeCommander>();
  fake->On("k3s", {.lines = {"etcd datastore is not enabled"}, .exit_status = 1});
  SnapshotTask t;
  t.Cmd = fake;
  auto got = t.Run(core::Context::Background(), {}, system::discard);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "k3s: exit status 1: etcd datastore is not enabled");
}

}  // namespace
}  // namespace kelpo::k3s
