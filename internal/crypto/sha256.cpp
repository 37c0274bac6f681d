/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory or through a
 * hasher fed piece by piece, which the file digest drives from a read loop. OpenSSL failures end
 * the process through Broken, so only opening and reading a file produce errors for the caller.
 */
#include "internal/crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/core/fd.h"
#include "internal/crypto/encoding.h"

namespace kelpo::crypto {

SHA256Digest SHA256Sum(std::string_view bytes) {
  SHA256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    Broken("compute SHA-256");
  }
  return out;
}

std::string SHA256Hex(std::string_view bytes) { return HexEncode(SHA256Sum(bytes)); }

SHA256Hasher::SHA256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    Broken("start SHA-256");
  }
}

void SHA256Hasher::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) Broken("compute SHA-256");
}

SHA256Digest SHA256Hasher::Sum() {
  SHA256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
    Broken("finish SHA-256");
  }
  return out;
}

core::Result<std::string> FileSHA256Hex(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return core::Fail(core::OsError("open", path, errno));
  SHA256Hasher hasher;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      // The interrupted read delivered nothing and the hasher is unchanged, so the same read can
      // be repeated.
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("read", path, errno));
    }
    if (n == 0) break;
    // Passes on just the n bytes read, since after a short read the rest of the buffer still holds
    // older data.
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return HexEncode(hasher.Sum());
}

}  // namespace kelpo::crypto
