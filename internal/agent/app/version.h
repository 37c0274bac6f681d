// The agent version, fixed when the executable is built.
#pragma once

#include <string_view>

namespace kelpo::app {

// Printed by -version, logged at start, sent when a connection registers and named
// in the enrollment request's user agent. Defined in version.cpp, the one file that
// a version bump recompiles.
extern const std::string_view kAgentVersion;

}  // namespace kelpo::app
