// Maintenance of a node that runs k3s: k3s-upgrade moves the server or agent to a
// pinned k3s version by running the installer again; k3s-etcd-snapshot saves a
// snapshot of the server's datastore.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::k3s {

// The environment file the installer writes for the agent's unit.
inline constexpr const char* kDefaultAgentEnvPath = "/etc/systemd/system/k3s-agent.service.env";

// UpgradeResult is the k3s-upgrade result document.
struct UpgradeResult {
  std::string Role;
  std::string TargetVersion;
  std::string PreviousVersion;  // left out when empty
  bool AlreadyAtTarget = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// UpgradeTask is the k3s-upgrade handler. Parameters: "target" (required, a k3s
// release name), "role" ("server" or "agent"), "flannel_iface" (default "wg0"),
// "node_ip" (server default "10.10.0.1"; an agent leaves the flag out), and for an
// agent "server_url" and "node_token", taken from the agent's environment file when
// not given (the run fails before any command when they cannot be found). The
// unit's current "--node-ip" and "--flannel-iface" are kept where the parameters give
// none, since the installer rewrites the unit from what it is given. A node already
// at the target only gets its unit enabled and started. Either way the run succeeds
// only when the unit's process runs the executable now in place: one that still runs
// a replaced executable is restarted. A retry after an attempt whose installer ran
// reports the version found before that attempt, not "already at the target".
// Default run policy; safe for concurrent runs.
class UpgradeTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;
  std::string installURL() const;
  // BinaryPath, or "/usr/local/bin/k3s".
  std::string binaryPath() const;
  // AgentEnvPath, or "/etc/systemd/system/k3s-agent.service.env".
  std::string agentEnvPath() const;
  // params with server_url and node_token filled from the agent's environment file
  // (K3S_URL, K3S_TOKEN) where they are empty; fails when one cannot be found.
  [[nodiscard]] core::Result<task::Params> withAgentCredentials(const task::Params& params) const;

  // UnitDir, or "/etc/systemd/system": where the unit files of "k3s" and "k3s-agent"
  // are read for their current flags.
  std::string unitDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string InstallURL;
  std::string BinaryPath;
  std::string AgentEnvPath;
  std::string UnitDir;

 private:
  // The version found before an attempt ran the installer, by unit and target, until
  // a run of that upgrade succeeds: attempts of one task share the handler.
  struct Started {
    std::mutex mu;
    std::map<std::string, std::string> previous;
  };
  std::shared_ptr<Started> started_ = std::make_shared<Started>();
};

// SnapshotResult is the k3s-etcd-snapshot result document.
struct SnapshotResult {
  std::string Name;  // empty when k3s named no snapshot

  void WriteJSON(core::JsonWriter& w) const;
};

// SnapshotTask is the k3s-etcd-snapshot handler. Parameter: "name" (optional, the
// snapshot name to ask for). Default run policy.
class SnapshotTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;

  std::shared_ptr<const system::Commander> Cmd;
};

namespace internal {

// unitName: "k3s-agent" for the role "agent", "k3s" for any other.
std::string unitName(std::string_view role);

// parseK3sVersion: in the first line with a field "version" followed by another
// field, that field ("v1.30.2+k3s1" of "k3s version v1.30.2+k3s1 (aa4794b9)"); empty
// when no line has one.
std::string parseK3sVersion(const std::vector<std::string>& lines);

// readK3sVersion reads "k3s --version" (a read, which a plan runs), its lines also
// reaching the log. A failed run gives the empty text when nothing exists at `binary`
// (k3s not installed), and otherwise fails with "k3s-upgrade: read k3s version: %w".
[[nodiscard]] core::Result<std::string> readK3sVersion(const core::Context& ctx,
                                                       const system::Commander& cmd,
                                                       const core::LogFunc& log,
                                                       const std::string& binary);

// EnvFile is a systemd environment file's NAME=value entries, quotes taken off.
using EnvFile = std::map<std::string, std::string>;
[[nodiscard]] core::Result<EnvFile> readEnvFile(const std::string& path);

// ensureRunningBinary: the unit has a main process, and that process runs the k3s
// executable now in place; one that runs a replaced (deleted) executable gets the
// unit restarted once. In a plan, where the unit's start ("systemctl enable --now
// UNIT") or its restart was only recorded, the process it would check is known only
// after that and the check passes.
[[nodiscard]] core::Status ensureRunningBinary(const core::Context& ctx,
                                               const system::Commander& cmd,
                                               const core::LogFunc& log, const std::string& unit);

// unitFlags reads the values of "--node-ip" and "--flannel-iface" from a unit file's
// command line as the installer writes it ('--node-ip=10.10.0.5', quoted or not, or
// the flag and its value as two words), keyed "node_ip" and "flannel_iface"; a file
// that cannot be read gives none.
std::map<std::string, std::string> unitFlags(const std::string& path);

// upgradeExec is the installer's settings for the role, after the target version:
// K3S_URL and K3S_TOKEN when an agent has them, then INSTALL_K3S_EXEC. Fails with
// "k3s: invalid argument %q" or "k3s-upgrade: invalid server_url %q".
[[nodiscard]] core::Result<InstallerSettings> upgradeExec(const task::Params& params,
                                                          std::string_view role,
                                                          std::string_view flannel_iface);

// parseSnapshotName: in the first line with a field equal to "Snapshot" in any case
// followed by another field, that field without one trailing ","; empty when none.
std::string parseSnapshotName(const std::vector<std::string>& lines);

}  // namespace internal

}  // namespace kelpo::k3s
