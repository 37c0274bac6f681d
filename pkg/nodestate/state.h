// State is one node state document as the connection client and the state runner
// see it: a digest of its material content and its JSON payload.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace kelpo::nodestate {

// State is immutable once built and shared between threads through
// std::shared_ptr<const State>; both operations are safe from any thread.
class State {
 public:
  virtual ~State() = default;
  // 64 lower-case hexadecimal characters.
  virtual std::string Digest() const = 0;
  // The document as compact JSON text.
  [[nodiscard]] virtual core::Result<std::string> Payload() const = 0;
};

}  // namespace kelpo::nodestate
