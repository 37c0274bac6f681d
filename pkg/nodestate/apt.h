// AptState, the "apt" document: the package inventory of the apt-list probe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/nodestate/state.h"

namespace kelpo::nodestate {

struct AptPackage {
  std::string Name;
  std::string InstalledVersion;
  std::string CandidateVersion;  // left out when empty
  bool Upgradable = false;

  bool operator==(const AptPackage&) const = default;
};

// AptState: the payload always holds "packages" ([] when empty); the digest view
// leaves an empty list out.
struct AptState : State {
  std::vector<AptPackage> Packages;
  int AutoremovableCount = 0;

  std::string Digest() const override;
  core::Result<std::string> Payload() const override;
  // One encoding for both: the digest view of a document with packages is its payload.
  core::Result<Encoded> PayloadAndDigest() const override;
  // Decodes an apt-list result: keys it does not know are ignored, missing or null
  // ones leave their field empty.
  [[nodiscard]] static core::Result<AptState> FromJSON(std::string_view text);
  bool operator==(const AptState& other) const;
};

// By Name, ascending byte-wise; equal names in no defined order.
std::vector<AptPackage> sortedAptPackages(const std::vector<AptPackage>& packages);

namespace internal {
// The canonical JSON of the document's digest view.
std::string digestView(const AptState& s);
}  // namespace internal

}  // namespace kelpo::nodestate
