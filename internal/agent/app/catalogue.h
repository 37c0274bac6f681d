// The task catalogue: the handlers this agent runs, and the registry built from them.
#pragma once

#include <memory>
#include <vector>

#include "internal/agent/task/task.h"

namespace kelpo::app {

// Handlers builds every task handler of the catalogue, in catalogue order, each with
// its commander unset and its path fields empty so that the built-in defaults apply.
std::vector<std::shared_ptr<const task::Task>> Handlers();

// NewTaskRunner is the registry over Handlers(), keyed by each handler's type.
task::Runner NewTaskRunner();

}  // namespace kelpo::app
