// The task catalogue: the handlers this agent runs, and the registry built from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/selfupdate/fetcher.h"
#include "internal/agent/task/task.h"

namespace kelpo::app {

// SelfUpdateWiring is what start-up gives the self-update task besides its fetcher:
// the data directory of its trial record and the trial's limit (empty and zero: the
// task's defaults).
struct SelfUpdateWiring {
  std::string DataDir;
  core::Duration TrialLimit{};
};

// Handlers builds every task handler of the catalogue, in catalogue order, each with
// its commander unset and its path fields empty so that the built-in defaults apply.
// The self-update task gets `fetcher` and `wiring`; without a fetcher (kelpo-task has
// no identity to fetch with) it fails before downloading anything.
std::vector<std::shared_ptr<const task::Task>> Handlers(
    std::shared_ptr<const selfupdate::Fetcher> fetcher = nullptr, SelfUpdateWiring wiring = {});

// NewTaskRunner is the registry over Handlers(fetcher, wiring), keyed by each handler's
// type.
task::Runner NewTaskRunner(std::shared_ptr<const selfupdate::Fetcher> fetcher,
                           SelfUpdateWiring wiring = {});

}  // namespace kelpo::app
