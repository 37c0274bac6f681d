/*
 * Encodes, decodes and compares the k3s document from a single field list. The digest has no list
 * of its own: it is taken from a copy with two texts blanked, written through the same list. A
 * field added to that list therefore enters the payload, the decoder, equality and the digest
 * together, unless view clears it as well.
 */
#include "pkg/nodestate/k3s.h"

#include "pkg/nodestate/digest.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {
namespace {

// The view is the document without the hub's address and the reason: both are left
// out of the JSON when empty, so clearing them encodes exactly the view's keys.
K3sState view(const K3sState& s) {
  K3sState v = s;
  v.HubOverlayIP.clear();
  v.Reason.clear();
  return v;
}

}  // namespace

namespace record {
template <>
struct Schema<K3sState> {
  using S = K3sState;
  // The tuple order is the order of the keys in the text, so moving an entry changes the payload
  // and the digest even when no value changed.
  static constexpr auto fields = std::make_tuple(
      omitEmpty("role", &S::Role), always("service_name", &S::ServiceName),
      always("service_active", &S::ServiceActive), always("service_enabled", &S::ServiceEnabled),
      always("binary_present", &S::BinaryPresent), omitEmpty("binary_version", &S::BinaryVersion),
      always("rogue_server_checked", &S::RogueServerChecked),
      always("rogue_server_active", &S::RogueServerActive),
      always("rogue_server_enabled", &S::RogueServerEnabled), always("stale_ca", &S::StaleCA),
      always("node_password_rejected", &S::NodePasswordRejected),
      omitEmpty("hub_overlay_ip", &S::HubOverlayIP), always("hub_reachable", &S::HubReachable),
      always("hub_reachability_checked", &S::HubReachChecked),
      always("probe_unavailable", &S::ProbeUnavailable), always("verdict", &S::Verdict),
      omitEmpty("reason", &S::Reason));
};
}  // namespace record

std::string K3sState::Digest() const { return digestHex(view(*this)); }

core::Result<std::string> K3sState::Payload() const { return record::canonicalJSON(*this); }

core::Result<K3sState> K3sState::FromJSON(std::string_view text) {
  return record::fromJSON<K3sState>(text);
}

// Equality also compares the hub address and the reason, so two unequal documents can share a
// digest.
bool K3sState::operator==(const K3sState& other) const { return record::equal(*this, other); }

std::string internal::digestView(const K3sState& s) { return record::canonicalJSON(view(s)); }

}  // namespace kelpo::nodestate
