// Short read-only commands whose output becomes a node fact (the bootloader report,
// the root device, the bootloader configuration). They run directly as child
// processes, outside the task's Commander, each bounded by a limit of its own, and
// their output is returned whole, never logged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/context.h"

namespace kelpo::facts {

enum class ProbeOutput {
  kStdout,    // standard error goes to /dev/null
  kCombined,  // standard output and error share one pipe, interleaved as written
};

// The limit every fact command gets.
inline constexpr core::Duration kProbeLimit = std::chrono::seconds(5);

// RunProbe runs `program` (looked up in PATH when it holds no "/") with `args`,
// standard input from /dev/null, and returns what it wrote, whatever its exit status.
// It returns empty text when the program cannot be started, or when it has not
// exited within `limit`; the child's process group is then killed and the child
// reaped. The child is run as the command runner runs it (system::RunProcess). At
// most 1 MiB of output is kept. Safe to call from any thread.
std::string RunProbe(const std::string& program, const std::vector<std::string>& args,
                     ProbeOutput mode, core::Duration limit = kProbeLimit);

}  // namespace kelpo::facts
