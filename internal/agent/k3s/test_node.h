// For the k3s tests: the k3s handlers pointed at a node laid out in a test's
// directory instead of the machine's own paths.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/k3s/upgrade.h"
#include "internal/agent/k3s/verify.h"

namespace kelpo::k3s::testnode {

// The node's layout below its directory.
inline constexpr const char* kBinary = "bin/k3s";
inline constexpr const char* kKillall = "bin/k3s-killall.sh";
inline constexpr const char* kUninstall = "bin/k3s-agent-uninstall.sh";
inline constexpr const char* kUnits = "units";
inline constexpr const char* kServerUnit = "units/k3s.service";
inline constexpr const char* kAgentUnit = "units/k3s-agent.service";
inline constexpr const char* kAgentEnv = "units/k3s-agent.service.env";
inline constexpr const char* kKubeconfig = "k3s.yaml";
inline constexpr const char* kServerData = "server";

// A handler of type T with cmd as its commander, the installer fetched from url, and
// every path it has in dir.
template <typename T>
std::shared_ptr<T> OnNode(const std::string& dir, const std::string& url,
                          std::shared_ptr<const system::Commander> cmd) {
  const auto at = [&dir](const char* rel) { return dir + "/" + rel; };
  auto t = std::make_shared<T>();
  t->Cmd = std::move(cmd);
  if constexpr (requires { t->InstallURL; }) t->InstallURL = url;
  if constexpr (requires { t->BinaryPath; }) t->BinaryPath = at(kBinary);
  if constexpr (requires { t->UnitPath; }) {
    t->UnitPath = at(std::is_same_v<T, Task> ? kServerUnit : kAgentUnit);
  }
  if constexpr (requires { t->KubeconfigPath; }) t->KubeconfigPath = at(kKubeconfig);
  if constexpr (requires { t->KillallPath; }) t->KillallPath = at(kKillall);
  if constexpr (requires { t->ServerDataDir; }) t->ServerDataDir = at(kServerData);
  if constexpr (requires { t->ScriptPath; }) t->ScriptPath = at(kUninstall);
  if constexpr (requires { t->UnitDir; }) t->UnitDir = at(kUnits);
  if constexpr (requires { t->AgentEnvPath; }) t->AgentEnvPath = at(kAgentEnv);
  return t;
}

// OnNode of the handler of a k3s type; null for any other type.
inline std::shared_ptr<task::Task> HandlerOnNode(const std::string& type, const std::string& dir,
                                                 const std::string& url,
                                                 std::shared_ptr<const system::Commander> cmd) {
  if (type == "k3s-server-install") return OnNode<Task>(dir, url, cmd);
  if (type == "k3s-agent-join") return OnNode<AgentJoinTask>(dir, url, cmd);
  if (type == "k3s-agent-uninstall") return OnNode<AgentUninstallTask>(dir, url, cmd);
  if (type == "k3s-upgrade") return OnNode<UpgradeTask>(dir, url, cmd);
  if (type == "k3s-etcd-snapshot") return OnNode<SnapshotTask>(dir, url, cmd);
  if (type == "k3s-verify") return OnNode<VerifyTask>(dir, url, cmd);
  if (type == "k3s-repair") return OnNode<RepairTask>(dir, url, cmd);
  return nullptr;
}

}  // namespace kelpo::k3s::testnode
