// The renderings of "wg0.conf": the hub's as provisioned, a spoke's (also written by a
// worker's repair) and the hub's as repaired with its peers. Each line ends with a line
// feed; keys and values are joined by " = ".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/task/managed.h"

namespace kelpo::wireguard {

// RepairPeer is one peer of the desired state that a repair receives.
struct RepairPeer {
  std::string PublicKey;
  std::string OverlayIP;   // with or without prefix length
  std::string Endpoint;    // may be empty
  std::string AllowedIPs;  // empty: OverlayHost(OverlayIP) + "/32"
  bool Keepalive = false;  // "PersistentKeepalive = 25" in the hub rendering

  bool operator==(const RepairPeer&) const = default;
};

using task::ManagedHeader;

// renderConfig is the hub's file as wireguard-hub writes it: the interface alone, no
// peers.
std::string renderConfig(std::string_view private_key, std::string_view address, int port);

// renderSpokeConfig is a spoke's file: its interface ("ListenPort" only for a port
// above 0) and the hub as its one peer, reaching the whole overlay.
std::string renderSpokeConfig(std::string_view private_key, std::string_view address, int port,
                              std::string_view hub_public_key, std::string_view hub_endpoint);

// renderHubConfig is the hub's file as a repair writes it: the interface and, in order,
// each peer with a public key (the others are skipped). Hub peers get no "Endpoint":
// the spokes dial the hub.
std::string renderHubConfig(std::string_view private_key, std::string_view address, int port,
                            const std::vector<RepairPeer>& peers);

}  // namespace kelpo::wireguard
