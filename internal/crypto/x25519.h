// X25519 keys as WireGuard uses them: a private key drawn from the kernel's random
// source and clamped, the public key derived from it, and both in the 44-character
// base64 form of WireGuard's configuration files and tools.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::crypto {

inline constexpr size_t kX25519KeySize = 32;
using X25519Key = std::array<unsigned char, kX25519KeySize>;

// NewX25519PrivateKey draws 32 bytes from getrandom(2) and clamps them as WireGuard
// does (the low three bits and the top bit cleared, the bit below it set). It fails
// only when the kernel refuses: "getrandom: ...".
[[nodiscard]] core::Result<X25519Key> NewX25519PrivateKey();

// X25519PublicKey multiplies the base point by the clamped private key: the key that
// `wg pubkey` prints for it, whether or not the given bytes were clamped.
X25519Key X25519PublicKey(const X25519Key& private_key);

// X25519KeyToBase64 writes a key as 44 base64 characters.
std::string X25519KeyToBase64(const X25519Key& key);

// X25519KeyFromBase64 reads exactly that form, without surrounding white space.
// Errors: "invalid key: illegal base64 data at input byte N" or
// "invalid key: 31 bytes, want 32".
[[nodiscard]] core::Result<X25519Key> X25519KeyFromBase64(std::string_view text);

// The same in base64: a new private key, and the public key of one.
[[nodiscard]] core::Result<std::string> NewX25519PrivateKeyBase64();
[[nodiscard]] core::Result<std::string> X25519PublicKeyBase64(std::string_view private_key);

}  // namespace kelpo::crypto
