/*
 * Turns OpenSSL's error queue into text, either as an error for the caller or as the last line
 * before the process aborts.
 */
#include "internal/crypto/openssl.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kelpo::crypto {
namespace {

std::string firstReason() {
  // Takes the oldest entry, then drops the rest so that a later failure is not reported with a
  // stale reason.
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

core::Error OpenSSLError(std::string_view what) {
  return core::Errorf("{}: {}", what, firstReason());
}

void Broken(std::string_view what) {
  const std::string line =
      fmt::format("kelpo: OpenSSL cannot {}: {} (broken installation)\n", what, firstReason());
  // write(2) rather than a stream: it works whatever state the process is in.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace kelpo::crypto
