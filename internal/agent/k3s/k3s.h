// The k3s lifecycle on a node bound to the overlay: the server install, the agent
// join (always a clean rejoin) and the agent uninstall, and what every k3s task
// shares: parameter patterns, the installer run, curl and the service-state queries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::k3s {

// Result is the k3s-server-install result document.
struct Result {
  std::string NodeIP;
  std::string FlannelIface;
  std::string KubeconfigPath;
  bool AlreadyPresent = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// Task is the k3s-server-install handler. Parameters: "node_ip" (default
// "10.10.0.1"), "flannel_iface" (default "wg0"). Once the executable and the unit
// "k3s" exist a run only makes sure the unit is enabled and running; an executable
// without its unit is an install that stopped halfway, and the installer runs again.
// The admin kubeconfig is written 0600. Default run policy.
class Task : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // BinaryPath, or "/usr/local/bin/k3s".
  std::string binaryPath() const;
  // KubeconfigPath, or "/etc/rancher/k3s/k3s.yaml".
  std::string kubeconfigPath() const;
  // InstallURL, or the public k3s install script.
  std::string installURL() const;
  // UnitPath, or "/etc/systemd/system/k3s.service": the server's unit file.
  std::string unitPath() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string BinaryPath;
  std::string KubeconfigPath;
  std::string InstallURL;
  std::string UnitPath;
};

// AgentJoinResult is the k3s-agent-join result document, and a part of a worker's
// k3s-repair result.
struct AgentJoinResult {
  std::string NodeIP;  // written even when empty
  std::string FlannelIface;
  bool AlreadyPresent = false;
  bool RogueServerTornDown = false;  // left out when false

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const AgentJoinResult&) const = default;
};

// AgentJoinTask is the k3s-agent-join handler. Parameters: "server_url" and
// "node_token" (both required), "node_ip" (optional), "flannel_iface" (default
// "wg0"). Every run is a clean rejoin: a rogue k3s server is disabled, an existing
// agent stopped and its processes reaped, the local agent state deleted, then the
// installer runs with this run's credentials. A server unit that is enabled or active
// on a node that holds server data is the master's, whatever leftover agent unit the
// node has: the join refuses to touch the node. The token reaches the installer only
// through its environment, never an argument list. Default run policy.
class AgentJoinTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;
  std::string installURL() const;
  // UnitPath, or "/etc/systemd/system/k3s-agent.service".
  std::string unitPath() const;
  // Whether the agent's unit file exists.
  bool agentInstalled() const;
  // KillallPath, or "/usr/local/bin/k3s-killall.sh".
  std::string killallPath() const;
  // ServerDataDir, or "/var/lib/rancher/k3s/server": where a server keeps its data.
  std::string serverDataDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string InstallURL;
  std::string UnitPath;
  std::string KillallPath;
  std::string ServerDataDir;
};

// AgentUninstallResult is the k3s-agent-uninstall result document.
struct AgentUninstallResult {
  bool Uninstalled = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// AgentUninstallTask is the k3s-agent-uninstall handler: runs k3s's own uninstall
// script when it exists, and succeeds only when the k3s executable and the agent's
// unit file are gone afterwards; without the script, only a node with neither has
// nothing to uninstall (a script that removed itself and then failed leaves the rest
// behind). No parameters; default run policy.
class AgentUninstallTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;
  // ScriptPath, or "/usr/local/bin/k3s-agent-uninstall.sh" when it is empty.
  std::string scriptPath() const;
  // BinaryPath, or "/usr/local/bin/k3s".
  std::string binaryPath() const;
  // UnitPath, or "/etc/systemd/system/k3s-agent.service".
  std::string unitPath() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ScriptPath;
  std::string BinaryPath;
  std::string UnitPath;
};

// The steps shared by the k3s tasks, for this package and its tests.
namespace internal {

// The public k3s install script.
inline constexpr const char* kDefaultInstallURL = "https://get.k3s.io";
// Where the server writes the admin kubeconfig.
inline constexpr const char* kDefaultKubeconfigPath = "/etc/rancher/k3s/k3s.yaml";
// The k3s executable that the installer writes.
inline constexpr const char* kDefaultBinaryPath = "/usr/local/bin/k3s";
// Where the installer writes the units "k3s" (server) and "k3s-agent".
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
// The installer's download: its copy's name in $TMPDIR (or /tmp), and its bounds.
inline constexpr const char* kInstallerTempPrefix = "kelpo-k3s-install";
inline constexpr int kDownloadConnectSeconds = 15;
inline constexpr int kDownloadMaxSeconds = 120;

// The whitelists that every value placed on a command line passes; each must match
// the whole value, which must not be empty.
// argument pattern: [A-Za-z0-9._:-]+ (node_ip, flannel_iface, a snapshot name)
bool matchArg(std::string_view value);
// server-URL pattern: [A-Za-z0-9._:/-]+
bool matchServerURL(std::string_view value);
// version pattern: [A-Za-z0-9._:+-]+ (k3s release names such as v1.30.2+k3s1)
bool matchVersion(std::string_view value);

// orDefault gives `def` when value is empty or only white space, else value.
std::string orDefault(std::string_view value, std::string_view def);

// resolveArg: an empty value gives `def` (not matched); a value that matches the
// argument pattern is returned; anything else fails with "k3s: invalid argument %q".
[[nodiscard]] core::Result<std::string> resolveArg(std::string_view value, std::string_view def);

// fileExists: something exists at path (stat succeeds).
bool fileExists(const std::string& path);

// ensureCurl installs curl with apt-get when `look` does not find it on the search
// path; the failure reads "install curl: %w".
using LookFunc = std::function<core::Result<std::string>(std::string_view name)>;
[[nodiscard]] core::Status ensureCurl(const core::Context& ctx, const system::Commander& cmd,
                                      const core::LogFunc& log,
                                      const LookFunc& look = system::LookPath);

// isActive: "systemctl is-active UNIT", trimmed, is "active". A failing query that
// printed a state ("inactive") is an answer; only a silent failure is an error.
[[nodiscard]] core::Result<bool> isActive(const core::Context& ctx, const system::Commander& cmd,
                                          const std::string& unit);
// isEnabled: the same with "is-enabled" and "enabled".
[[nodiscard]] core::Result<bool> isEnabled(const core::Context& ctx, const system::Commander& cmd,
                                           const std::string& unit);

// runKeeping runs a program whose output both reaches the task's log and is parsed:
// the lines it printed, also on failure, and how the run ended.
struct Kept {
  std::vector<std::string> Lines;
  core::Status Err;
};
Kept runKeeping(const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
                const std::string& program, const std::vector<std::string>& args);
// readKeeping is runKeeping for a program that only reads the node (Commander::Read):
// a plan runs it for real.
Kept readKeeping(const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
                 const std::string& program, const std::vector<std::string>& args);

// knownAfter tells whether what the change `program args`, just asked of cmd, leads
// to can be read yet: in a plan, which records a change without making it, the
// change's text (a read of its outcome is known only after it); empty once the
// change is made.
std::string knownAfter(const system::Commander& cmd, const std::string& program,
                       const std::vector<std::string>& args);

// The settings the k3s installer reads, in the order they are given to it.
using InstallerSettings = std::vector<std::pair<std::string, std::string>>;

// installerScript is the "sh -c" text that removes copies left by killed runs, then
// downloads the installer from `url` into a mktemp file with "curl -fsSL" (connect and
// total time bounded), runs it with `sh` only when the download succeeded, deletes
// the file whatever happened and exits with the status of that chain. The settings are named in it
// but their values are not: they come from the environment of the run, so no value is ever parsed
// by the shell or shown in an argument list.
std::string installerScript(std::string_view url, const InstallerSettings& settings);

// runInstaller runs installerScript through `sh -c`, the settings given as the run's
// environment entries, one run at a time on the node (the cross-process lock of the
// executable's path, waited for under ctx: "k3s installer: lock PATH: %w"). The
// commander's error is returned unchanged.
[[nodiscard]] core::Status runInstaller(const core::Context& ctx, const system::Commander& cmd,
                                        const core::LogFunc& log, std::string_view url,
                                        const InstallerSettings& settings);
// installerKnownAfter is knownAfter of that run: in a plan, what the installer
// installs, writes and starts is known only after it.
std::string installerKnownAfter(const system::Commander& cmd, std::string_view url,
                                const InstallerSettings& settings);

// serverExec is the installer's INSTALL_K3S_EXEC for a server on the overlay.
std::string serverExec(std::string_view node_ip, std::string_view flannel_iface);
// agentExec is the same for an agent: " --node-ip=" only when an address is given.
std::string agentExec(std::string_view node_ip, std::string_view flannel_iface);

// marshal is a result document's compact JSON text.
template <typename Doc>
std::string marshal(const Doc& result) {
  core::JsonWriter w;
  result.WriteJSON(w);
  return w.Take();
}

// finish ends a successful run: the result's JSON text, after the last log line
// "done".
template <typename Doc>
std::string finish(const Doc& result, const core::LogFunc& log) {
  std::string json = marshal(result);
  log("done");
  return json;
}

// restrictToOwner gives an existing regular file mode 0600 (the admin kubeconfig);
// best effort.
void restrictToOwner(const system::Files& fs, const std::string& path);

// serverRuns tells the cluster's server from a leftover unit: the unit "k3s" is
// enabled or active (a query that fails counts as no).
bool serverRuns(const core::Context& ctx, const system::Commander& cmd);

// The k3s agent state that a join deletes, in this order.
const std::vector<std::string>& staleAgentState();

}  // namespace internal

}  // namespace kelpo::k3s
