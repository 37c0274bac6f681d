// SHA-256 of bytes, of a stream of pieces and of a file, as raw digests or as the
// 64 lower-case hexadecimal characters that registration, the token digest and the
// self-update compare.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/crypto/openssl.h"

namespace kelpo::crypto {

inline constexpr size_t kSHA256Size = 32;
using SHA256Digest = std::array<unsigned char, kSHA256Size>;

// SHA256Sum and SHA256Hex digest bytes held in memory.
SHA256Digest SHA256Sum(std::string_view bytes);
std::string SHA256Hex(std::string_view bytes);

// SHA256Hasher digests bytes that arrive in pieces (a file, a download). Call Update
// any number of times, then Sum once. Not for concurrent use.
class SHA256Hasher {
 public:
  SHA256Hasher();
  void Update(std::string_view bytes);
  SHA256Digest Sum();

 private:
  MdCtxPtr ctx_;
};

// FileSHA256Hex digests a file read in pieces, never held whole. Errors read
// "open PATH: ..." or "read PATH: ..." (core::OsError).
[[nodiscard]] core::Result<std::string> FileSHA256Hex(const std::string& path);

}  // namespace kelpo::crypto
