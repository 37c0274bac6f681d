// X25519 keys: RFC 7748 vectors, clamping, base64 forms, and agreement with the real
// `wg pubkey` where wireguard-tools is installed.
#include "internal/crypto/x25519.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "internal/agent/system/commander.h"
#include "internal/crypto/encoding.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::crypto {
namespace {

// Expects 64 digits and reads two for each byte, so a leading "77" makes key[0] 0x77.
X25519Key FromHex(std::string_view hex) {
  X25519Key key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

TEST(X25519, PublicKeysOfRFC7748) {
  // Section 6.1; these private keys are not clamped, the derivation clamps them.
  const std::pair<const char*, const char*> cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  // Each vector runs through the raw and the base64 function, which tells a wrong derivation from
  // a wrong conversion.
  for (const auto& [priv, pub] : cases) {
    EXPECT_EQ(HexEncode(X25519PublicKey(FromHex(priv))), pub);
    auto b64 = X25519PublicKeyBase64(Base64Encode(FromHex(priv)));
    ASSERT_TRUE(b64) << b64.error().Message();
    EXPECT_EQ(*b64, Base64Encode(FromHex(pub)));
  }
}

TEST(X25519, NewPrivateKeysAreClampedAndDistinct) {
  std::set<X25519Key> seen;
  for (int i = 0; i < 16; ++i) {
    auto key = NewX25519PrivateKey();
    ASSERT_TRUE(key) << key.error().Message();
    // Mask 7 selects the three low bits, which must be clear; 0xc0 selects the two top bits, which
    // must read 01.
    EXPECT_EQ((*key)[0] & 7, 0);
    EXPECT_EQ((*key)[31] & 0xc0, 0x40);
    seen.insert(*key);
  }
  // Clamping leaves 251 random bits, so a repeat among 16 keys would point to a broken source
  // rather than to chance.
  EXPECT_EQ(seen.size(), 16u);

  auto text = NewX25519PrivateKeyBase64();
  ASSERT_TRUE(text) << text.error().Message();
  // 32 bytes encode to (32 + 2) / 3 * 4 = 44 characters, the last one "=".
  ASSERT_EQ(text->size(), 44u);
  auto back = X25519KeyFromBase64(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(X25519KeyToBase64(*back), *text);
}

TEST(X25519, KeyFromBase64Rejects) {
  // The digits give 32 bytes of 0x11. The text's only "=" stands at offset 43, so the first two
  // cases report the same offset for different reasons: padding before the final group, and text
  // that ends inside a group.
  const std::string good = X25519KeyToBase64(FromHex(std::string(64, '1')));
  const std::pair<std::string, std::string> cases[] = {
      {good + "\n", "invalid key: illegal base64 data at input byte 43"},  // "=" not last
      {good.substr(0, 43), "invalid key: illegal base64 data at input byte 43"},
      {Base64Encode(std::string(31, 'k')), "invalid key: 31 bytes, want 32"},
      {Base64Encode(std::string(33, 'k')), "invalid key: 33 bytes, want 32"},
      {"", "invalid key: 0 bytes, want 32"},
  };
  for (const auto& [text, want] : cases) {
    auto got = X25519KeyFromBase64(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
    // The public key function must hand on the decoding error unchanged, without a prefix of its
    // own.
    auto pub = X25519PublicKeyBase64(text);
    ASSERT_FALSE(pub) << text;
    EXPECT_EQ(pub.error().Message(), want) << text;
  }
}

// Runs `wg ARGS < input_file` and returns its first output line without the newline.
std::string RunWg(const std::string& args, const std::string& input_file) {
  // Standard error is merged into the output so that a complaint from wg shows up in the failed
  // comparison.
  FILE* p = ::popen(("wg " + args + " < '" + input_file + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  // The newline has to go because Base64Decode rejects white space, and wg's output is both
  // decoded and compared as text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(X25519, AgreesWithWgPubkey) {
  if (!system::LookPath("wg")) {
    GTEST_SKIP() << "wg not found in PATH; install wireguard-tools (scripts/install-deps)";
  }
  testing::TempDir tmp;
  for (int i = 0; i < 4; ++i) {
    auto priv = NewX25519PrivateKeyBase64();
    ASSERT_TRUE(priv) << priv.error().Message();
    auto ours = X25519PublicKeyBase64(*priv);
    ASSERT_TRUE(ours) << ours.error().Message();
    // Both sides start from the same private key text, so a difference lies in the derivation or
    // the encoding.
    EXPECT_EQ(RunWg("pubkey", tmp.Write("priv", *priv + "\n", 0600)), *ours) << *priv;
  }
  // And the other way: a key that wg made.
  const std::string wg_priv = RunWg("genkey", "/dev/null");
  // If wg printed an error instead of a key, decoding fails here and the assertion shows that
  // text.
  auto ours = X25519PublicKeyBase64(wg_priv);
  ASSERT_TRUE(ours) << wg_priv << ": " << ours.error().Message();
  EXPECT_EQ(RunWg("pubkey", tmp.Write("wg-priv", wg_priv + "\n", 0600)), *ours);
}

}  // namespace
}  // namespace kelpo::crypto
