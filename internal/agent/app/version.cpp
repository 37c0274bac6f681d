/*
 * Defines the agent version from KELPO_VERSION; the included declaration gives it external
 * linkage.
 */
#include "internal/agent/app/version.h"

namespace kelpo::app {

const std::string_view kAgentVersion = KELPO_VERSION;

}  // namespace kelpo::app
