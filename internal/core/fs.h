// File-system helpers whose errors carry the operation and path, as in
// "open /var/lib/kelpo-agent/ca.pem: no such file or directory".
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/core/error.h"

namespace kelpo::core {

// ReadFile reads a whole file; errors read "open PATH: ..." or "read PATH: ...".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// MkdirAll creates dir and its missing parents with `mode`; directories that exist keep
// their mode. A path that exists but is no directory fails with "mkdir DIR: not a
// directory".
[[nodiscard]] Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace kelpo::core
