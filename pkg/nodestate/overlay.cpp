/*
 * Turns an overlay document into JSON and back. Payload writes the full document, while Digest
 * first projects it onto a narrower view, so a change in a field the view lacks leaves the digest
 * alone. Both paths put the peers in public key order without touching the document itself. The
 * field lists in namespace record fix the keys and their order, and the one for OverlayState also
 * drives FromJSON and equality.
 */
#include "pkg/nodestate/overlay.h"

#include "pkg/nodestate/digest.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {
namespace {

struct OverlayPeerView {
  std::string PublicKey;
  std::string Endpoint;
  std::string AllowedIPs;
  bool Stale = false;
};

struct OverlayView {
  bool InterfaceUp = false;
  std::string Address;
  bool AddressOK = false;
  std::vector<OverlayPeerView> Peers;
  bool HubReachable = false;
  bool HubReachChecked = false;
  bool ConfigDrift = false;
  bool ProbeUnavailable = false;
  std::string Verdict;
};

const std::string& byPublicKey(const OverlayPeer& p) { return p.PublicKey; }

OverlayView view(const OverlayState& s) {
  // Filled by position, so the values must follow the member order of OverlayView. The four flags
  // after the peers are all bool: swapping two would still compile and alter the digest.
  OverlayView v{s.InterfaceUp,     s.Address,     s.AddressOK,        {},       s.HubReachable,
                s.HubReachChecked, s.ConfigDrift, s.ProbeUnavailable, s.Verdict};
  v.Peers.reserve(s.Peers.size());
  // Makes the digest independent of the order in which peers were listed: keys "b", "a" and keys
  // "a", "b" give the same view.
  for (const OverlayPeer* p : record::inOrder(s.Peers, byPublicKey)) {
    v.Peers.push_back({p->PublicKey, p->Endpoint, p->AllowedIPs, p->Stale});
  }
  return v;
}

}  // namespace

namespace record {
template <>
struct Schema<OverlayPeer> {
  using P = OverlayPeer;
  // Peers compare with their own defaulted operator==, so a new member counts in equality at once
  // but reaches the payload and FromJSON only when listed here.
  static constexpr auto fields =
      std::make_tuple(always("public_key", &P::PublicKey), omitEmpty("endpoint", &P::Endpoint),
                      omitEmpty("allowed_ips", &P::AllowedIPs),
                      always("last_handshake_age_seconds", &P::LastHandshakeAgeSeconds),
                      always("stale", &P::Stale));
};
template <>
struct Schema<OverlayState> {
  using S = OverlayState;
  static constexpr auto fields = std::make_tuple(
      always("interface", &S::Interface), always("interface_up", &S::InterfaceUp),
      omitEmpty("address", &S::Address), omitEmpty("expected_address", &S::ExpectedAddress),
      always("address_ok", &S::AddressOK), omitEmpty("peers", &S::Peers),
      omitEmpty("hub_overlay_ip", &S::HubOverlayIP), always("hub_reachable", &S::HubReachable),
      always("hub_reachability_checked", &S::HubReachChecked),
      always("config_drift", &S::ConfigDrift), always("probe_unavailable", &S::ProbeUnavailable),
      always("verdict", &S::Verdict), omitEmpty("reason", &S::Reason));
};
template <>
struct Schema<OverlayPeerView> {
  using P = OverlayPeerView;
  static constexpr auto fields =
      std::make_tuple(always("public_key", &P::PublicKey), omitEmpty("endpoint", &P::Endpoint),
                      omitEmpty("allowed_ips", &P::AllowedIPs), always("stale", &P::Stale));
};
template <>
struct Schema<OverlayView> {
  using S = OverlayView;
  // Key order is part of the digested text, so moving, renaming or adding an always-written entry
  // changes the digest of documents that did not change.
  static constexpr auto fields = std::make_tuple(
      always("interface_up", &S::InterfaceUp), omitEmpty("address", &S::Address),
      always("address_ok", &S::AddressOK), omitEmpty("peers", &S::Peers),
      always("hub_reachable", &S::HubReachable),
      always("hub_reachability_checked", &S::HubReachChecked),
      always("config_drift", &S::ConfigDrift), always("probe_unavailable", &S::ProbeUnavailable),
      always("verdict", &S::Verdict));
};
}  // namespace record

std::vector<OverlayPeer> sortedOverlayPeers(const std::vector<OverlayPeer>& peers) {
  return record::sortedCopy(peers, byPublicKey);
}

std::string OverlayState::Digest() const { return digestHex(view(*this)); }

core::Result<std::string> OverlayState::Payload() const {
  return record::canonicalJSONSorted(*this, &OverlayState::Peers, byPublicKey);
}

core::Result<OverlayState> OverlayState::FromJSON(std::string_view text) {
  return record::fromJSON<OverlayState>(text);
}

// Peers are compared in stored order, so two documents with the same peers listed differently are
// unequal even where their payloads match.
bool OverlayState::operator==(const OverlayState& other) const {
  return record::equal(*this, other);
}

std::string internal::digestView(const OverlayState& s) { return record::canonicalJSON(view(s)); }

}  // namespace kelpo::nodestate
