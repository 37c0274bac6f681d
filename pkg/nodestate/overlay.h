// OverlayState, the "overlay" document: the WireGuard interface as the
// wireguard-verify probe sees it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nodestate/state.h"

namespace kelpo::nodestate {

struct OverlayPeer {
  std::string PublicKey;
  std::string Endpoint;    // left out when empty
  std::string AllowedIPs;  // left out when empty
  int64_t LastHandshakeAgeSeconds = 0;
  bool Stale = false;

  bool operator==(const OverlayPeer&) const = default;
};

// OverlayState: the digest view leaves out the interface name, the expected address,
// the hub's address, the reason text and the peers' handshake ages.
struct OverlayState : State {
  std::string Interface;
  bool InterfaceUp = false;
  std::string Address;          // left out when empty
  std::string ExpectedAddress;  // left out when empty
  bool AddressOK = false;
  std::vector<OverlayPeer> Peers;  // left out when empty
  std::string HubOverlayIP;        // left out when empty
  bool HubReachable = false;
  bool HubReachChecked = false;
  bool ConfigDrift = false;
  bool ProbeUnavailable = false;
  std::string Verdict;
  std::string Reason;  // left out when empty

  std::string Digest() const override;
  core::Result<std::string> Payload() const override;
  // Decodes a wireguard-verify result: keys it does not know (node_ip_interface) are
  // ignored, missing or null ones leave their field empty.
  [[nodiscard]] static core::Result<OverlayState> FromJSON(std::string_view text);
  bool operator==(const OverlayState& other) const;
};

// By PublicKey, ascending byte-wise; equal keys in no defined order.
std::vector<OverlayPeer> sortedOverlayPeers(const std::vector<OverlayPeer>& peers);

namespace internal {
// The canonical JSON of the document's digest view.
std::string digestView(const OverlayState& s);
}  // namespace internal

}  // namespace kelpo::nodestate
