// The collect-node-facts task: gathers the node's facts and returns them as its JSON
// result, logging a short summary.
#pragma once

#include <string>

#include "internal/agent/facts/facts.h"
#include "internal/agent/task/task.h"

namespace kelpo::facts {

// CollectTask runs Collect with its Sources; when Sources has no Hostname function,
// the whole record is replaced by DefaultSources(). Reads no parameter and uses the
// registry's default run policy. The fact commands carry their own limits, so the
// task's context does not bound them.
class CollectTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  facts::Sources Sources;
};

}  // namespace kelpo::facts
