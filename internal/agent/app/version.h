// The agent version, fixed when the executable is built.
#pragma once

#include <string_view>

namespace kelpo::app {

// Printed by -version, logged at start and sent when a connection registers.
inline constexpr std::string_view kAgentVersion = KELPO_VERSION;

}  // namespace kelpo::app
