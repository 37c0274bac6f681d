// The digest recipe shared by the five documents: SHA-256 over the canonical JSON of
// a digest view, as 64 lower-case hexadecimal digits. The canonical writer cannot
// fail on a view (texts, numbers, booleans and lists of them), so neither can this.
#pragma once

#include <string>

#include "internal/crypto/sha256.h"
#include "pkg/nodestate/record.h"

namespace kelpo::nodestate {

template <class View>
std::string digestHex(const View& view) {
  return crypto::SHA256Hex(record::canonicalJSON(view));
}

}  // namespace kelpo::nodestate
