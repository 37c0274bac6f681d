// LogFunc: the callback through which tasks and the tools they run report progress.
#pragma once

#include <functional>
#include <string_view>

namespace kelpo::core {

// LogFunc receives one log line of a task; inside a task every call becomes one task
// log message. A LogFunc handed to any component is never empty: a caller that wants
// the lines dropped passes system::discard, so no callee guards the call.
using LogFunc = std::function<void(std::string_view line)>;

}  // namespace kelpo::core
