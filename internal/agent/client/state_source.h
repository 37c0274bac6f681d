// StateSource is the connection client's view of state reporting; the state runner
// implements it. Header-only, so an implementation needs no gRPC.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "pkg/nodestate/state.h"

namespace kelpo::client {

// ReportFunc receives a state document that should be pushed to the server. The
// client always passes its own ReportState, which never blocks.
using ReportFunc =
    std::function<void(const std::string& domain, std::shared_ptr<const nodestate::State>)>;

// StateSource: every operation may be called from any thread at any time,
// concurrently with the others.
class StateSource {
 public:
  virtual ~StateSource() = default;
  // A fresh map from domain name to its current digest; domains without a digest
  // yet are absent, so the map may be empty.
  virtual std::map<std::string, std::string> Digests() const = 0;
  // Collects each named domain now and calls report for each document it yields;
  // returns when done or soon after ctx ends.
  virtual void RequestReport(const core::Context& ctx, const std::vector<std::string>& domains,
                             const ReportFunc& report) = 0;
  // Calls report whenever a domain's document should be pushed, until ctx ends. It may
  // return before then, once its work is set up on threads of others (an event loop).
  virtual void Run(const core::Context& ctx, const ReportFunc& report) = 0;
};

}  // namespace kelpo::client
