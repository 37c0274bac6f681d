/*
 * Gives the apt document two JSON forms, the payload and the digest view, both written from a copy
 * with the packages sorted by name. The order in which packages were listed therefore does not
 * matter to either, as long as names are unique. The schemas pair each key with its member for the
 * record functions.
 */
#include "pkg/nodestate/apt.h"

#include "pkg/nodestate/digest.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {
namespace {

struct AptView {
  std::vector<AptPackage> Packages;
  int AutoremovableCount = 0;
};

AptView view(const AptState& s) { return {sortedAptPackages(s.Packages), s.AutoremovableCount}; }

const std::string& byName(const AptPackage& p) { return p.Name; }

AptState sorted(const AptState& s) {
  // Sorts a copy, because Payload is const and must leave the document's own order alone.
  AptState out = s;
  record::sortInPlace(out.Packages, byName);
  return out;
}

}  // namespace

namespace record {
// A specialization has to be declared before the first use that would instantiate Schema for its
// type, so these stand above the functions that need them.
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
// Changing a key or an omission rule here changes the digests of documents whose contents did not
// change.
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

std::string AptState::Digest() const { return digestHex(view(*this)); }

core::Result<std::string> AptState::Payload() const { return record::canonicalJSON(sorted(*this)); }

core::Result<AptState> AptState::FromJSON(std::string_view text) {
  return record::fromJSON<AptState>(text);
}

bool AptState::operator==(const AptState& other) const { return record::equal(*this, other); }

std::string internal::digestView(const AptState& s) { return record::canonicalJSON(view(s)); }

}  // namespace kelpo::nodestate
