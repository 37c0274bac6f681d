// The task catalogue: the handlers this agent runs, and the registry built from them.
#pragma once

#include <memory>
#include <vector>

#include "internal/agent/selfupdate/fetcher.h"
#include "internal/agent/task/task.h"

namespace kelpo::app {

// Handlers builds every task handler of the catalogue, in catalogue order, each with
// its commander unset and its path fields empty so that the built-in defaults apply,
// then "task-plan", which plans any of them with a recording commander.
// The self-update task gets `fetcher`; without one (kelpo-task has no identity to
// fetch with) it fails before downloading anything.
std::vector<std::shared_ptr<const task::Task>> Handlers(
    std::shared_ptr<const selfupdate::Fetcher> fetcher = nullptr);

// NewTaskRunner is the registry over Handlers(fetcher), keyed by each handler's type.
task::Runner NewTaskRunner(std::shared_ptr<const selfupdate::Fetcher> fetcher);

}  // namespace kelpo::app
