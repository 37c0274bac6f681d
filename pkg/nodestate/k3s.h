// K3sState, the "k3s" document: the local Kubernetes service as the k3s-verify probe
// sees it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/nodestate/state.h"

namespace kelpo::nodestate {

// K3sState: the digest view leaves out the hub's address and the reason text.
struct K3sState : State {
  std::string Role;  // left out when empty
  std::string ServiceName;
  bool ServiceActive = false;
  bool ServiceEnabled = false;
  bool BinaryPresent = false;
  std::string BinaryVersion;  // left out when empty
  bool RogueServerChecked = false;
  bool RogueServerActive = false;
  bool RogueServerEnabled = false;
  bool StaleCA = false;
  bool NodePasswordRejected = false;
  std::string HubOverlayIP;  // left out when empty
  bool HubReachable = false;
  bool HubReachChecked = false;
  bool ProbeUnavailable = false;
  std::string Verdict;
  std::string Reason;  // left out when empty

  std::string Digest() const override;
  core::Result<std::string> Payload() const override;
  // Decodes a k3s-verify result: keys it does not know are ignored, missing or null
  // ones leave their field empty.
  [[nodiscard]] static core::Result<K3sState> FromJSON(std::string_view text);
  bool operator==(const K3sState& other) const;
};

namespace internal {
// The canonical JSON of the document's digest view.
std::string digestView(const K3sState& s);
}  // namespace internal

}  // namespace kelpo::nodestate
