/*
 * Encodes the package inventory as two canonical JSON texts, the payload and the digest view, and
 * hashes the latter. Both list packages by name, so the order in the document does not matter
 * while names differ. The two texts differ only for an empty list, which lets a document with
 * packages be encoded once and that text hashed.
 */
#include "pkg/nodestate/apt.h"

#include "internal/crypto/sha256.h"
#include "pkg/nodestate/digest.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {
namespace {

struct AptView {
  std::vector<AptPackage> Packages;
  int AutoremovableCount = 0;
};

AptView view(const AptState& s) { return {sortedAptPackages(s.Packages), s.AutoremovableCount}; }

// The one sort key for payload and view; with two keys, a digest taken over the payload would no
// longer be the view's.
const std::string& byName(const AptPackage& p) { return p.Name; }

std::string payloadText(const AptState& s) {
  return record::canonicalJSONSorted(s, &AptState::Packages, byName);
}

// The digest of a document whose payload text is at hand. With packages, the view
// declares the payload's keys in the payload's order and encodes to the same bytes,
// so those are hashed; only an empty list is written differently (left out).
std::string digestOf(const AptState& s, const std::string& payload) {
  if (s.Packages.empty()) return digestHex(AptView{{}, s.AutoremovableCount});
  return crypto::SHA256Hex(payload);
}

}  // namespace

namespace record {
template <>
struct Schema<AptPackage> {
  static constexpr auto fields = std::make_tuple(
      always("name", &AptPackage::Name), always("installed_version", &AptPackage::InstalledVersion),
      omitEmpty("candidate_version", &AptPackage::CandidateVersion),
      always("upgradable", &AptPackage::Upgradable));
};
template <>
struct Schema<AptState> {
  static constexpr auto fields =
      std::make_tuple(always("packages", &AptState::Packages),
                      always("autoremovable_count", &AptState::AutoremovableCount));
};
// Key names and order must stay those of Schema<AptState>, since digestOf hashes the payload in
// this text's place. AptState{} gives {"autoremovable_count":0} here, against
// {"packages":[],"autoremovable_count":0} there.
template <>
struct Schema<AptView> {
  static constexpr auto fields =
      std::make_tuple(omitEmpty("packages", &AptView::Packages),
                      always("autoremovable_count", &AptView::AutoremovableCount));
};
}  // namespace record

std::vector<AptPackage> sortedAptPackages(const std::vector<AptPackage>& packages) {
  return record::sortedCopy(packages, byName);
}

std::string AptState::Digest() const {
  // digestOf does not read the payload when the list is empty, so none is encoded.
  if (Packages.empty()) return digestOf(*this, {});
  return digestOf(*this, payloadText(*this));
}

core::Result<std::string> AptState::Payload() const { return payloadText(*this); }

core::Result<Encoded> AptState::PayloadAndDigest() const {
  std::string payload = payloadText(*this);
  // Must come before the move below, which takes the text away.
  std::string digest = digestOf(*this, payload);
  return Encoded{std::move(payload), std::move(digest)};
}

core::Result<AptState> AptState::FromJSON(std::string_view text) {
  return record::fromJSON<AptState>(text);
}

bool AptState::operator==(const AptState& other) const { return record::equal(*this, other); }

std::string internal::digestView(const AptState& s) { return record::canonicalJSON(view(s)); }

}  // namespace kelpo::nodestate
