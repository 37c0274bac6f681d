// The retry sweep of the k3s handlers: every command of a clean run fails in turn on
// the first attempt, and the retried run must end where the clean run ends, or fail.
// The node is a small model of the k3s executable, its units and the installer, with
// the files the handlers look at in a real temporary directory.
#include "internal/testing/retry_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/k3s/upgrade.h"
#include "internal/agent/k3s/verify.h"
#include "internal/core/fs.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::k3s {
namespace {

using kelpo::testing::FakeCall;
using kelpo::testing::FakeReply;
using kelpo::testing::InjectedFailure;
using kelpo::testing::RetrySweep;
using kelpo::testing::SweepMachine;
using kelpo::testing::TempDir;
using ::testing::IsEmpty;

constexpr char kOld[] = "v1.30.2+k3s1";
constexpr char kNew[] = "v1.31.0+k3s1";

// K3sNode: the executable's version, the two units (enabled, active, and the version
// their process runs), the agent's state directories and environment file, the
// snapshots saved.
class K3sNode : public SweepMachine {
 public:
  struct Unit {
    bool enabled = false, active = false;
    std::string running;  // the version of the executable the process was started from
  };

  std::string Path(const std::string& name) const { return dir.Join(name); }

  // k3s installed at `at` as a server or an agent, and running.
  void Installed(bool server, const std::string& at) {
    install(server, at,
            server ? std::map<std::string, std::string>{}
                   : std::map<std::string, std::string>{{"K3S_URL", "https://10.10.0.1:6443"},
                                                        {"K3S_TOKEN", "K10::tok"}});
    start(server ? "k3s" : "k3s-agent");
  }

  FakeReply Apply(const FakeCall& call, bool fail) override {
    const std::string line = call.Line();
    if (line == "k3s --version") {
      if (version.empty())
        return {.error = R"(k3s: exec: "k3s": executable file not found in $PATH)"};
      if (fail) return InjectedFailure();
      return {.lines = {fmt::format("k3s version {} (aa4794b9)", version)}};
    }
    if (call.program == "k3s") {
      if (fail) return InjectedFailure();
      ++snapshots;
      return {.lines = {fmt::format("Snapshot on-demand-{} saved.", snapshots)}};
    }
    if (call.program == "sh" && call.args.size() == 2 && call.args[1].starts_with("rm -f")) {
      std::map<std::string, std::string> env;
      for (const auto& e : call.env) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
      const bool server = env["INSTALL_K3S_EXEC"].starts_with("server");
      env.erase("INSTALL_K3S_EXEC");
      const std::string v = env.contains("INSTALL_K3S_VERSION") ? env["INSTALL_K3S_VERSION"] : kOld;
      env.erase("INSTALL_K3S_VERSION");
      // The executable and the unit are in place before the service is (re)started: a
      // failure in between leaves the service on the old executable.
      install(server, v, env);
      if (fail) return InjectedFailure();
      const std::string unit = server ? "k3s" : "k3s-agent";
      units[unit].enabled = true;
      start(unit, /*restart=*/true);
      return {};
    }
    if (call.program == "sh" && call.args.size() == 2 &&
        call.args[1] == Path("k3s-agent-uninstall.sh")) {
      if (fail) return InjectedFailure();
      units.erase("k3s-agent");
      for (const char* name : {"k3s-agent.service", "k3s-agent.env", "k3s-agent-uninstall.sh"}) {
        ::unlink(Path(name).c_str());
      }
      return {};
    }
    if (call.program == "rm") {
      if (fail) return InjectedFailure();
      agent_state.erase(call.args.back());
      return {};
    }
    if (call.program == "systemctl" && call.args.size() >= 2) {
      const std::string& unit = call.args.back();
      Unit& u = units[unit];
      const std::string verb =
          call.args.size() == 3 ? call.args[0] + " " + call.args[1] : call.args[0];
      if (fail) return InjectedFailure();
      if (verb == "is-active")
        return u.active ? FakeReply{{"active"}}
                        : FakeReply{.lines = {"inactive"}, .exit_status = 3};
      if (verb == "is-enabled")
        return u.enabled ? FakeReply{{"enabled"}}
                         : FakeReply{.lines = {"disabled"}, .exit_status = 1};
      if (call.args[0] == "show") {
        return {.lines = {u.active ? (unit == "k3s" ? "100" : "200") : "0"}};
      }
      if (verb == "enable --now" || verb == "enable") u.enabled = true;
      if (verb == "enable --now" && !u.active) start(unit);
      if (verb == "restart") start(unit, true);
      if (verb == "stop" || verb == "disable --now") u.active = false;
      if (verb == "disable --now") u.enabled = false;
      return {};
    }
    if (call.program == "readlink") {
      if (fail) return InjectedFailure();
      const Unit& u = units[call.args[0] == "/proc/100/exe" ? "k3s" : "k3s-agent"];
      return {
          .lines = {u.running == version ? "/usr/local/bin/k3s" : "/usr/local/bin/k3s (deleted)"}};
    }
    return fail ? InjectedFailure() : FakeReply{};
  }

  std::string State() const override {
    std::string out = fmt::format("version={} snapshots={} agent_state={}", version, snapshots,
                                  agent_state.size());
    for (const auto& [name, u] : units) {
      out += fmt::format("\n{}: enabled={} active={} running={}", name, u.enabled, u.active,
                         u.running);
    }
    for (const char* name : {"k3s", "k3s.service", "k3s-agent.service", "k3s-agent.env"}) {
      auto text = core::ReadFile(Path(name));
      out += fmt::format("\n{}: {}", name, text ? *text : "(none)");
    }
    return out;
  }

 private:
  void install(bool server, const std::string& v, const std::map<std::string, std::string>& env) {
    version = v;
    dir.Write("k3s", "", 0755);
    dir.Write("k3s-killall.sh", "#!/bin/sh\n", 0755);
    if (server) {
      dir.Write("k3s.service", "[Unit]\n");
      dir.MakeDirs("server/db");
      return;
    }
    dir.Write("k3s-agent.service", "[Unit]\n");
    dir.Write("k3s-agent-uninstall.sh", "#!/bin/sh\n", 0755);
    // The installer writes the agent's environment file from the K3S_ settings it got.
    std::string text;
    for (const auto& [k, v2] : env) text += fmt::format("{}='{}'\n", k, v2);
    dir.Write("k3s-agent.env", text, 0600);
    agent_state = {"/var/lib/rancher/k3s/agent", "/etc/rancher/node"};
  }
  void start(const std::string& unit, bool restart = false) {
    Unit& u = units[unit];
    if (!u.active || restart) u.running = version;
    u.active = true;
  }

  TempDir dir;
  std::string version;
  std::map<std::string, Unit> units;
  std::set<std::string> agent_state;
  int snapshots = 0;
};

// Members that report what a run found (a retry finds what the failed attempt did), and
// the node's own temporary path.
std::string withoutFindings(const std::string& result) {
  nlohmann::json doc = nlohmann::json::parse(result);
  for (auto* obj : {&doc, doc.contains("agent_join") ? &doc["agent_join"] : nullptr}) {
    if (obj == nullptr) continue;
    for (const char* key : {"already_present", "previous_version", "already_at_target",
                            "rogue_server_torn_down", "kubeconfig_path"}) {
      obj->erase(key);
    }
  }
  return doc.dump();
}

using Attempt = std::function<core::Result<std::string>(
    K3sNode&, const std::shared_ptr<const system::Commander>&)>;

struct SweepCase {
  std::string name;
  std::function<void(K3sNode&)> setup;
  Attempt run;
  // A verification reports a failed probe in its result by design: only the node's
  // state must stay as the clean run leaves it, which is untouched.
  bool read_only = false;
};

template <typename T>
Attempt runs(task::Params params) {
  return [params](K3sNode& node, const std::shared_ptr<const system::Commander>& cmd) {
    T t;
    t.Cmd = cmd;
    if constexpr (std::is_same_v<T, Task>) {
      t.BinaryPath = node.Path("k3s");
      t.KubeconfigPath = node.Path("k3s.yaml");
    }
    if constexpr (std::is_same_v<T, AgentJoinTask>) {
      t.UnitPath = node.Path("k3s-agent.service");
      t.KillallPath = node.Path("k3s-killall.sh");
      t.ServerDataDir = node.Path("server");
    }
    if constexpr (std::is_same_v<T, AgentUninstallTask>)
      t.ScriptPath = node.Path("k3s-agent-uninstall.sh");
    if constexpr (std::is_same_v<T, UpgradeTask>) {
      t.BinaryPath = node.Path("k3s");
      t.AgentEnvPath = node.Path("k3s-agent.env");
    }
    if constexpr (std::is_same_v<T, RepairTask>) t.ServerDataDir = node.Path("server");
    return t.Run(core::Context::Background(), params, [](std::string_view) {});
  };
}

const task::Params kJoin{{"server_url", "https://10.10.0.1:6443"}, {"node_token", "K10::tok"}};

TEST(RetrySweep, K3sHandlers) {
  auto server = [](K3sNode& n) { n.Installed(true, kOld); };
  auto agent = [](K3sNode& n) { n.Installed(false, kOld); };
  const SweepCase cases[] = {
      {"ServerInstall", {}, runs<Task>({})},
      {"ServerInstallPresent", server, runs<Task>({})},
      {"JoinFresh", {}, runs<AgentJoinTask>(kJoin)},
      {"JoinOverAnAgent", agent, runs<AgentJoinTask>(kJoin)},
      {"Uninstall", agent, runs<AgentUninstallTask>({})},
      {"UpgradeServer", server, runs<UpgradeTask>({{"target", kNew}, {"role", "server"}})},
      {"UpgradeAgentFromItsEnvironmentFile", agent,
       runs<UpgradeTask>({{"target", kNew}, {"role", "agent"}})},
      {"UpgradeAtTarget", server, runs<UpgradeTask>({{"target", kOld}, {"role", "server"}})},
      {"Snapshot", server, runs<SnapshotTask>({})},
      {"RepairMaster", server, runs<RepairTask>({{"role", "master"}})},
      {"RepairWorker", {}, runs<RepairTask>(kJoin)},
      {"Verify", agent, runs<VerifyTask>({{"hub_overlay_ip", "10.10.0.1"}}), true},
  };
  for (const SweepCase& c : cases) {
    auto make = [&c] {
      auto node = std::make_unique<K3sNode>();
      if (c.setup) c.setup(*node);
      return node;
    };
    std::function<std::string(const std::string&)> normalize = withoutFindings;
    if (c.read_only) normalize = [](const std::string&) { return std::string(); };
    EXPECT_THAT(RetrySweep<K3sNode>(make, c.run, normalize), IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace kelpo::k3s
