// Tests of k3s-upgrade and k3s-etcd-snapshot with a scripted command runner: the
// version and snapshot-name parsers, the installer's settings per role, and the
// commands of each case. Parameter refusals are in k3s_test.cpp.
#include "internal/agent/k3s/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/system/capture.h"
#include "internal/testing/fake_commander.h"

namespace kelpo::k3s {
namespace {

using internal::parseK3sVersion;
using internal::parseSnapshotName;

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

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

const FakeReply kVersion{.lines = {"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4"}};

const char* const kUpgradeScriptStart = "tmp=$(mktemp) && { curl -fsSL https://get.k3s.io -o";

struct UpgradeCase {
  std::string name{};
  FakeReply version{};  // the reply to "k3s --version"
  task::Params params{};
  std::vector<std::string> want_calls{};  // "INSTALLER" stands for the sh -c run
  std::vector<std::string> want_env{};    // of the installer run
  std::vector<std::string> want_log{};
  std::string want_json{};
};

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeTest, EnsuresOrInstallsTheTarget) {
  const UpgradeCase& c = GetParam();
  auto fake = std::make_shared<FakeCommander>();
  fake->On("k3s --version", c.version);
  UpgradeTask t;
  t.Cmd = fake;
  std::vector<std::string> lines;
  auto got = t.Run(core::Context::Background(), c.params,
                   [&](std::string_view l) { lines.emplace_back(l); });

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_THAT(lines, ElementsAreArray(c.want_log));
  auto calls = fake->Calls();
  ASSERT_EQ(calls.size(), c.want_calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    if (c.want_calls[i] != "INSTALLER") {
      EXPECT_EQ(calls[i].Line(), c.want_calls[i]);
      EXPECT_THAT(calls[i].env, IsEmpty());
      continue;
    }
    EXPECT_EQ(calls[i].program, "sh");
    ASSERT_EQ(calls[i].args.size(), 2u);
    EXPECT_EQ(calls[i].args[1].rfind(kUpgradeScriptStart, 0), 0u) << calls[i].args[1];
    EXPECT_THAT(calls[i].env, ElementsAreArray(c.want_env));
    for (const auto& entry : c.want_env) {
      std::string value = entry.substr(entry.find('=') + 1);
      EXPECT_EQ(calls[i].args[1].find(value), std::string::npos) << value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeTest,
    ::testing::Values(
        UpgradeCase{
            .name = "ServerAtTarget",
            .version = kVersion,
            .params = {{"target", "v1.30.2+k3s1"}, {"role", "server"}},
            .want_calls = {"k3s --version", "systemctl enable --now k3s"},
            .want_log = {"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4",
                         "k3s already at v1.30.2+k3s1 — ensuring the service is up", "done"},
            .want_json =
                R"({"role":"server","target_version":"v1.30.2+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":true})"},
        UpgradeCase{
            .name = "AgentAtTarget",
            .version = kVersion,
            .params = {{"target", "v1.30.2+k3s1"}, {"role", "agent"}},
            .want_calls = {"k3s --version", "systemctl enable --now k3s-agent"},
            .want_log = {"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4",
                         "k3s already at v1.30.2+k3s1 — ensuring the service is up", "done"},
            .want_json =
                R"({"role":"agent","target_version":"v1.30.2+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":true})"},
        UpgradeCase{
            .name = "ServerNotInstalled",
            .version = {.error = "k3s: exec: \"k3s\": executable file not found in $PATH"},
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "server"}},
            .want_calls = {"k3s --version", "INSTALLER"},
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1",
                         "INSTALL_K3S_EXEC=server --node-ip=10.10.0.1 --flannel-iface=wg0 "
                         "--write-kubeconfig-mode 644"},
            .want_log = {"upgrading k3s server to v1.31.0+k3s1", "done"},
            .want_json =
                R"({"role":"server","target_version":"v1.31.0+k3s1","already_at_target":false})"},
        UpgradeCase{
            .name = "AgentWithCredentials",
            .version = kVersion,
            .params = {{"target", "v1.31.0+k3s1"},
                       {"role", "agent"},
                       {"node_ip", "10.10.0.4"},
                       {"flannel_iface", "wg1"},
                       {"server_url", "https://10.10.0.1:6443"},
                       {"node_token", "K10x::server:it's $(a) `b`"}},
            .want_calls = {"k3s --version", "INSTALLER"},
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1", "K3S_URL=https://10.10.0.1:6443",
                         "K3S_TOKEN=K10x::server:it's $(a) `b`",
                         "INSTALL_K3S_EXEC=agent --node-ip=10.10.0.4 --flannel-iface=wg1"},
            .want_log = {"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4",
                         "upgrading k3s agent to v1.31.0+k3s1", "done"},
            .want_json =
                R"({"role":"agent","target_version":"v1.31.0+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":false})"},
        UpgradeCase{
            .name = "AgentWithoutCredentials",
            .version = kVersion,
            .params = {{"target", "v1.31.0+k3s1"}, {"role", "agent"}},
            .want_calls = {"k3s --version", "INSTALLER"},
            .want_env = {"INSTALL_K3S_VERSION=v1.31.0+k3s1",
                         "INSTALL_K3S_EXEC=agent --flannel-iface=wg0"},
            .want_log = {"k3s version v1.30.2+k3s1 (aa4794b9)", "go version go1.22.4",
                         "upgrading k3s agent to v1.31.0+k3s1", "done"},
            .want_json =
                R"({"role":"agent","target_version":"v1.31.0+k3s1","previous_version":"v1.30.2+k3s1","already_at_target":false})"},
        // A version that only starts like the target is another version.
        UpgradeCase{
            .name = "PrefixOfTheTarget",
            .version = {.lines = {"k3s version v1.30.2+k3s1-rc1 (aa4794b9)"}},
            .params = {{"target", "v1.30.2+k3s1"}, {"role", "server"}},
            .want_calls = {"k3s --version", "INSTALLER"},
            .want_env = {"INSTALL_K3S_VERSION=v1.30.2+k3s1",
                         "INSTALL_K3S_EXEC=server --node-ip=10.10.0.1 --flannel-iface=wg0 "
                         "--write-kubeconfig-mode 644"},
            .want_log = {"k3s version v1.30.2+k3s1-rc1 (aa4794b9)",
                         "upgrading k3s server to v1.30.2+k3s1", "done"},
            .want_json =
                R"({"role":"server","target_version":"v1.30.2+k3s1","previous_version":"v1.30.2+k3s1-rc1","already_at_target":false})"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(Upgrade, FailuresAreTheRunnersErrorsUnchanged) {
  auto fake = std::make_shared<FakeCommander>();
  fake->On("k3s --version", kVersion);
  fake->On("sh", {.lines = {"[ERROR]  Download failed"}, .exit_status = 1});
  fake->On("systemctl", {.lines = {"Failed to enable unit"}, .exit_status = 1});
  UpgradeTask t;
  t.Cmd = fake;
  auto install = t.Run(core::Context::Background(), {{"target", "v1.31.0+k3s1"}, {"role", "agent"}},
                       system::discard);
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().Message(), "sh: exit status 1: [ERROR]  Download failed");
  auto ensure = t.Run(core::Context::Background(), {{"target", "v1.30.2+k3s1"}, {"role", "agent"}},
                      system::discard);
  ASSERT_FALSE(ensure.has_value());
  EXPECT_EQ(ensure.error().Message(), "systemctl: exit status 1: Failed to enable unit");
}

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
    std::vector<std::string> want_log{"saving k3s etcd snapshot"};
    want_log.insert(want_log.end(), c.reply.lines.begin(), c.reply.lines.end());
    want_log.emplace_back("done");
    EXPECT_EQ(lines, want_log);
  }
}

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
