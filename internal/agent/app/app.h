// The agent's entry: start-up in a fixed order, the process exit statuses, and the
// operator tool that runs one task of the catalogue on this node.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/agent/config/config.h"
#include "internal/agent/state/runner.h"
#include "internal/agent/task/task.h"

namespace kelpo::app {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Main runs the agent with the arguments after the program name. Standard output
// carries only the version line; flag errors, the usage text and the log go to
// `err`. Returns kExitOK after -version or a clean stop on SIGINT, SIGTERM or
// SIGHUP, kExitFailure when start-up or serving fails, kExitUsage on a command-line
// error. SIGPIPE is ignored for the life of the process.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// BindAgentFlags registers the agent's command line on `flags`: -version into
// show_version, then the settings of cfg (config::Config::BindFlags). The manual page
// is printed from the same registration.
void BindAgentFlags(core::FlagSet& flags, config::Config& cfg, bool& show_version);

// collectFactsJSON is the facts document of this node, freshly collected with the
// default sources, as sent in each connection's registration.
std::string collectFactsJSON();

// newStateRunner is the state runner of the agent: the producers of storage, overlay,
// k3s and apt with their defaults and of facts with the default sources; the
// block-device events for "storage" and file watches on /var/run/reboot-required for
// "facts" and /var/lib/dpkg/status for "apt"; the runner's own periods; each
// collection under collect_timeout (zero or less: the manager's default).
std::shared_ptr<state::Runner> newStateRunner(std::shared_ptr<core::Logger> logger,
                                              core::Duration collect_timeout = {});

// ResolvePairingToken gives PairingToken as it stands when set; otherwise the whole
// content of PairingTokenFile with surrounding white space removed; otherwise, or
// when the file cannot be read, the empty text.
std::string ResolvePairingToken(const config::Config& cfg);

// TaskMain is `kelpo-task TYPE [key=value ...]`: it runs one task through the
// registry built from `handlers`, with the agent's run policy, until it ends or
// SIGINT, SIGTERM or SIGHUP cancels it. Log lines go to `err`, one per line; the result text
// goes to `out` with a newline. Returns kExitOK on success, kExitFailure with the
// error text on `err` when the task fails, kExitUsage with the usage text on `err`
// for a malformed command line. `--help` (or -h) alone prints the usage and the types,
// after TYPE that type's parameters, on `out` with kExitOK, and runs nothing.
int TaskMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             std::vector<std::shared_ptr<const task::Task>> handlers);

}  // namespace kelpo::app
