/*
 * Hashes a file, or this process's own executable through its /proc link, with one shared crypto
 * helper.
 */
#include "internal/agent/selfupdate/running_sha256.h"

#include "internal/crypto/sha256.h"

namespace kelpo::selfupdate {

core::Result<std::string> FileSHA256(const std::string& path) {
  return crypto::FileSHA256Hex(path);
}

core::Result<std::string> RunningSHA256() { return FileSHA256("/proc/self/exe"); }

}  // namespace kelpo::selfupdate
