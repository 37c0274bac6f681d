// The manual pages kelpo-agent(8) and kelpo-task(8) and the bash completion of
// kelpo-task, printed from the agent's flag registration and the task types' parameter
// tables, so that the shipped documentation cannot drift from what the programs take.
// The build runs kelpo-docgen, which writes these texts, and the package installs them.
#pragma once

#include <string>
#include <vector>

namespace kelpo::app {

// AgentManual is kelpo-agent(8) in man(7) markup: every flag with its kind, meaning,
// environment variable and built-in default, and the settings file.
std::string AgentManual();

// TaskManual is kelpo-task(8): the command line, then each type of `types` (in that
// order) with its purpose, whether it changes the node, and its parameters.
std::string TaskManual(const std::vector<std::string>& types);

// TaskCompletion is the bash completion script of kelpo-task: the types (and --help)
// for the first word, then the chosen type's parameter names followed by "=".
std::string TaskCompletion(const std::vector<std::string>& types);

// CatalogueTypes lists the types of the agent's catalogue in catalogue order.
std::vector<std::string> CatalogueTypes();

// AgentVariable names the environment variable that the flag's setting is read from,
// or gives the empty text for a flag that has none.
std::string AgentVariable(const std::string& flag);

}  // namespace kelpo::app
