/*
 * Makes X25519 private keys from kernel randomness, derives public keys through OpenSSL and
 * converts keys to and from base64. The base64 functions wrap the raw ones: text is decoded,
 * checked for length, used as a raw key and encoded again.
 */
#include "internal/crypto/x25519.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "internal/crypto/encoding.h"
#include "internal/crypto/openssl.h"

namespace kelpo::crypto {

core::Result<X25519Key> NewX25519PrivateKey() {
  X25519Key key{};
  size_t got = 0;
  while (got < key.size()) {
    // Flags 0: block until the kernel's pool is initialised, which matters only
    // early in boot.
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("getrandom", "", errno));
    }
    // getrandom may deliver fewer bytes than asked for; the loop then requests just the remainder.
    got += static_cast<size_t>(n);
  }
  // Clamping: a first byte of 0xff becomes 0xf8, and the last byte lands in 0x40 to 0x7f, 0xff
  // giving 0x7f and 0x00 giving 0x40.
  key[0] &= 248;
  key[31] = static_cast<unsigned char>((key[31] & 127) | 64);
  return key;
}

X25519Key X25519PublicKey(const X25519Key& private_key) {
  PKeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                            private_key.size()));
  if (!pkey) Broken("load an X25519 private key");
  X25519Key pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    Broken("derive an X25519 public key");
  }
  return pub;
}

std::string X25519KeyToBase64(const X25519Key& key) { return Base64Encode(key); }

core::Result<X25519Key> X25519KeyFromBase64(std::string_view text) {
  auto bytes = Base64Decode(text);
  if (!bytes) return core::Fail(core::Wrap(bytes.error(), "invalid key"));
  X25519Key key{};
  const size_t size = bytes->size();
  // Copies only on an exact match, since a longer decode would run past the end of key. The
  // mismatch is reported after the wipe, so both outcomes clear the decoded bytes.
  if (size == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  // The text may hold a private key.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (size != key.size()) {
    return core::Fail(core::Errorf("invalid key: {} bytes, want {}", size, key.size()));
  }
  return key;
}

core::Result<std::string> NewX25519PrivateKeyBase64() {
  auto key = NewX25519PrivateKey();
  if (!key) return core::Fail(key.error());
  std::string text = X25519KeyToBase64(*key);
  // Clears the raw copy; the returned text still carries the private key.
  OPENSSL_cleanse(key->data(), key->size());
  return text;
}

core::Result<std::string> X25519PublicKeyBase64(std::string_view private_key) {
  auto key = X25519KeyFromBase64(private_key);
  if (!key) return core::Fail(key.error());
  const X25519Key pub = X25519PublicKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return X25519KeyToBase64(pub);
}

}  // namespace kelpo::crypto
