// secfile tightens the permissions of files that hold secrets, such as the agent's
// identity in its data directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace kelpo::secfile {

// Chmod sets the mode of path when it differs. A path that does not exist is no
// error: hardening must not fail for a file that is optional. A symbolic link is left
// as it is, and so is what it points to: the target may be shared with others (a
// system CA bundle) and is not ours to restrict. Links in the leading directories are
// followed, so a data directory that was moved and linked keeps its files hardened.
[[nodiscard]] core::Status Chmod(const std::string& path, mode_t mode);

// Harden sets dir to 0700 and then each dir/name to 0600, in order, stopping at the
// first failure. Links are treated as by Chmod; callers that need a regular file
// (the private key) check for one themselves.
[[nodiscard]] core::Status Harden(const std::string& dir, const std::vector<std::string>& names);

}  // namespace kelpo::secfile
