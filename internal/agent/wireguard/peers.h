// Changes to an overlay that is up: wireguard-add-peer and wireguard-remove-peer change
// the hub's running interface and then save its live state into "wg0.conf";
// wireguard-teardown takes the node off the overlay for good.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::wireguard {

// PeerResult is the wireguard-add-peer result document.
struct PeerResult {
  std::string PeerPublicKey;
  std::string PeerOverlayIP;

  void WriteJSON(core::JsonWriter& w) const;
};

// PeerTask is the wireguard-add-peer handler. Parameters: "peer_public_key" and
// "peer_overlay_ip" (a bare address of the overlay's network), both required; the key
// must be a WireGuard key. Runs under the interface lock of configDir, so concurrent
// peer tasks of this process and of others take turns. Default run policy.
class PeerTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard": the directory whose wg0.conf `wg-quick save`
  // writes, which names the lock and is tidied.
  std::string configDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
};

// RemovePeerResult is the wireguard-remove-peer result document.
struct RemovePeerResult {
  std::string PeerPublicKey;

  void WriteJSON(core::JsonWriter& w) const;
};

// RemovePeerTask is the wireguard-remove-peer handler. Parameter: "peer_public_key",
// required. Runs under the interface lock of configDir. Default run policy.
class RemovePeerTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard": the directory whose wg0.conf `wg-quick save`
  // writes, which names the lock and is tidied.
  std::string configDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
};

// TeardownResult is the wireguard-teardown result document.
struct TeardownResult {
  std::string Interface;

  void WriteJSON(core::JsonWriter& w) const;
};

// TeardownTask is the wireguard-teardown handler: the unit disabled and stopped, a wg0
// that outlived it taken down (the run fails while it remains), then "wg0.conf" and
// "wg0.privkey" deleted. No parameters. Default run policy.
class TeardownTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard".
  std::string configDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
};

}  // namespace kelpo::wireguard
