// The SHA-256 of the agent's own executable, which registration reports to the
// control plane and the self-update task compares with the digest it is asked for.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace kelpo::selfupdate {

// RunningSHA256 hashes "/proc/self/exe": the executable this process was started
// from, even when its file has since been replaced or removed. Returns 64
// lower-case hexadecimal characters; open and read failures as core::OsError.
[[nodiscard]] core::Result<std::string> RunningSHA256();

// FileSHA256 hashes the file at `path` the same way.
[[nodiscard]] core::Result<std::string> FileSHA256(const std::string& path);

}  // namespace kelpo::selfupdate
