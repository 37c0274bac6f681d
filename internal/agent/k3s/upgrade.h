// Maintenance of a node that runs k3s: k3s-upgrade moves the server or agent to a
// pinned k3s version by running the installer again; k3s-etcd-snapshot saves a
// snapshot of the server's datastore.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::k3s {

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
// agent "server_url" and "node_token", passed to the installer when given. A node
// already at the target only gets its unit enabled and started. Default run policy.
class UpgradeTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;
  std::string installURL() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string InstallURL;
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

// readK3sVersion runs "k3s --version", its lines also reaching the log; a failed run
// gives the empty text.
std::string readK3sVersion(const core::Context& ctx, const system::Commander& cmd,
                           const core::LogFunc& log);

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
