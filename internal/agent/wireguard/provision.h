// wireguard-hub and wireguard-spoke: bring this node onto the overlay as its hub or as a
// spoke, with the node's lasting key, a freshly written "wg0.conf" and the unit
// "wg-quick@wg0" enabled and restarted.
#pragma once

#include <memory>
#include <string>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::wireguard {

// Result is the wireguard-hub result document.
struct Result {
  std::string Interface;
  std::string PublicKey;
  std::string Address;
  int ListenPort = 0;

  void WriteJSON(core::JsonWriter& w) const;
};

// Task is the wireguard-hub handler. Parameters: "address" (default "10.10.0.1/24", an
// address of the overlay with its prefix length), "listen_port" (default 51820). A
// file that does not come up gives way to the one it replaced. Default run policy.
class Task : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with "DEBIAN_FRONTEND=noninteractive".
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard".
  std::string configDir() const;
  // The node's key from configDir, created on first use.
  [[nodiscard]] core::Result<std::string> loadOrCreateKey(const system::Files& fs,
                                                          const core::LogFunc& log) const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
};

// SpokeResult is the wireguard-spoke result document.
struct SpokeResult {
  std::string Interface;
  std::string PublicKey;
  std::string OverlayIP;
  std::string MasterPubkey;

  void WriteJSON(core::JsonWriter& w) const;
};

// SpokeTask is the wireguard-spoke handler. Parameters: "overlay_ip" (an address of
// the overlay other than the hub's), "master_public_key" (a WireGuard key) and
// "master_endpoint" (HOST:PORT whose name, if any, resolves), all required;
// "listen_port" (default 51820). A file that does not come up gives way to the one it
// replaced. Default run policy.
class SpokeTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with "DEBIAN_FRONTEND=noninteractive".
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard".
  std::string configDir() const;
  // The node's key from configDir, created on first use; the same file as the hub's.
  [[nodiscard]] core::Result<std::string> loadOrCreateSpokeKey(const system::Files& fs,
                                                               const core::LogFunc& log) const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
};

}  // namespace kelpo::wireguard
