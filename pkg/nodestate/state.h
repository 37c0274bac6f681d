// State is one node state document as the connection client and the state runner
// see it: a digest of its material content and its JSON payload. The five documents
// (facts.h, apt.h, storage.h, k3s.h, overlay.h) implement it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/error.h"

namespace kelpo::nodestate {

// The domain names, in the order of every walk over all domains.
inline constexpr std::string_view kStorage = "storage";
inline constexpr std::string_view kOverlay = "overlay";
inline constexpr std::string_view kK3s = "k3s";
inline constexpr std::string_view kApt = "apt";
inline constexpr std::string_view kFacts = "facts";
inline constexpr std::array<std::string_view, 5> kDomains = {kStorage, kOverlay, kK3s, kApt,
                                                             kFacts};

// A document's payload and digest, taken together.
struct Encoded {
  std::string Payload;
  std::string Digest;
};

// State is immutable once built and shared between threads through
// std::shared_ptr<const State>; both operations are safe from any thread and leave
// the document unchanged (lists are sorted in a copy).
class State {
 public:
  virtual ~State() = default;
  // 64 lower-case hexadecimal characters: the SHA-256 of the canonical JSON of the
  // document's digest view, which leaves out what changes without a material change.
  virtual std::string Digest() const = 0;
  // The document as canonical JSON with its lists sorted.
  [[nodiscard]] virtual core::Result<std::string> Payload() const = 0;
  // Both of the above, as a state report needs them: the same texts, for documents
  // whose digest covers their payload's bytes (apt) with one encoding instead of two.
  [[nodiscard]] virtual core::Result<Encoded> PayloadAndDigest() const {
    core::Result<std::string> payload = Payload();
    if (!payload) return core::Fail(payload.error());
    return Encoded{std::move(*payload), Digest()};
  }
};

}  // namespace kelpo::nodestate
