// wireguard-repair: brings the node's overlay back to the state the control plane
// sends whole (role, address, port, peers). The file is rewritten from that state
// with the node's key and applied by a bounce of wg0 or by syncing the peers in place;
// mode "restart" bounces from the file on disk. Every mode ends with `wg-quick save`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/agent/wireguard/config.h"
#include "internal/core/json_writer.h"

namespace kelpo::wireguard {

// RepairResult is the wireguard-repair result document.
struct RepairResult {
  std::string Interface;  // always "wg0"
  std::string Mode;       // the mode used
  std::string Role;       // the parameter, unchanged; always written
  std::string Address;    // left out when empty
  std::string PublicKey;  // left out when empty
  int Peers = 0;          // the peers of the parameter, empty keys included
  bool Bounced = false;
  bool Saved = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// RepairTask is the wireguard-repair handler. Parameters: "mode" ("reapply-config"
// when empty, "resync-peers", "restart"; any other text acts as "reapply-config"),
// "role", "address", "overlay_ip", "listen_port" and "peers" (a JSON array of peer
// objects). Every step after the tools runs under the interface lock. A desired
// state that does not apply gives way to the file it replaced, with wg0 brought back.
// Uses the default run policy.
class RepairTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with "DEBIAN_FRONTEND=noninteractive".
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard".
  std::string configDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
};

// The steps of the repair, for this package and its tests.
namespace internal {

// DesiredConfig is what the parameters ask wg0.conf to say, checked whole before the
// run touches anything.
struct DesiredConfig {
  bool Hub = false;               // role "master"
  std::string Address;            // the interface address
  int Port = 0;                   // 0: no "ListenPort" line (a worker without listen_port)
  std::vector<RepairPeer> Peers;  // the hub's peers, or the worker's one hub peer
};

// parseRepairPeers decodes the "peers" parameter ("" and "null" give none) and checks
// that each non-empty key is a WireGuard key and each non-empty overlay address an IP
// address.
[[nodiscard]] core::Result<std::vector<RepairPeer>> parseRepairPeers(std::string_view text);

// singleHubPeer is a worker's only peer, which needs a key and an endpoint.
[[nodiscard]] core::Result<RepairPeer> singleHubPeer(const std::vector<RepairPeer>& peers);

// desiredConfig checks the parameters of a role against the rules of the file and of
// the overlay (the single-line rule, the listen port, the interface address inside the
// overlay, a worker's hub peer and the form of its endpoint, and for the hub each
// listed peer's address and allowed IPs, none of them twice). Resolving a hub
// endpoint's name is left to the run.
[[nodiscard]] core::Result<DesiredConfig> desiredConfig(const task::Params& params,
                                                        const std::vector<RepairPeer>& peers);

// renderConfig is the file text of the desired state with the node's private key.
std::string renderConfig(const DesiredConfig& desired, const std::string& private_key);

// bounce restarts wg0 through its unit (restartUnit); the error reads
// "restart wg-quick@wg0: %w".
[[nodiscard]] core::Status bounce(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log);

// syncConf applies the file to the running wg0 through a stripped copy in dir (the
// strip's standard output only, mode 0600), which
// is deleted on every way out.
[[nodiscard]] core::Status syncConf(const core::Context& ctx, const system::Commander& cmd,
                                    const core::LogFunc& log, const std::string& dir);

}  // namespace internal

}  // namespace kelpo::wireguard
