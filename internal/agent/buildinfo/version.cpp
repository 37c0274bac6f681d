/*
 * Defines the version from KELPO_VERSION; the included declaration gives it external linkage.
 */
#include "internal/agent/buildinfo/version.h"

namespace kelpo::buildinfo {

const std::string_view kAgentVersion = KELPO_VERSION;

}  // namespace kelpo::buildinfo
