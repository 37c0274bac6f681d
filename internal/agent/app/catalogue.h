// The task catalogue: the handlers this agent runs, and the registry built from them.
#pragma once

#include <map>
#include <memory>
#include <set>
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
// its commander unset and its path fields empty so that the built-in defaults apply,
// then "task-plan", which plans any of them with a recording commander.
// The self-update task gets `fetcher` and `wiring`; without a fetcher (kelpo-task has
// no identity to fetch with) it fails before downloading anything.
std::vector<std::shared_ptr<const task::Task>> Handlers(
    std::shared_ptr<const selfupdate::Fetcher> fetcher = nullptr, SelfUpdateWiring wiring = {});

// PlannableTypes are the types whose every change goes through their commander and
// its file layer, so that a plan of them records each; CannotPlanReasons says, for
// each other type of the catalogue, why task-plan answers cannot_plan for it.
const std::set<std::string>& PlannableTypes();
const std::map<std::string, std::string>& CannotPlanReasons();

// NewTaskRunner is the registry over Handlers(fetcher, wiring), keyed by each handler's
// type.
task::Runner NewTaskRunner(std::shared_ptr<const selfupdate::Fetcher> fetcher,
                           SelfUpdateWiring wiring = {});

}  // namespace kelpo::app
