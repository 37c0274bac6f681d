// secfile tightens the permissions of files that hold secrets, such as the agent's
// identity in its data directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace kelpo::secfile {

// Chmod sets the mode of path, following symbolic links. A path that does not exist
// is no error: hardening must not fail for a file that is optional.
[[nodiscard]] core::Status Chmod(const std::string& path, mode_t mode);

// Harden sets dir to 0700 and then each dir/name to 0600, in order, stopping at the
// first failure.
[[nodiscard]] core::Status Harden(const std::string& dir, const std::vector<std::string>& names);

}  // namespace kelpo::secfile
