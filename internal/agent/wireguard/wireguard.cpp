#include "internal/agent/wireguard/wireguard.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/crypto/x25519.h"

namespace kelpo::wireguard {
namespace {

bool isOverlayChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '.' || c == ':';
}

// The RFC 5952 text of an IPv6 address: lower-case hexadecimal without leading zeros,
// the first longest run of two or more zero groups written "::", and an IPv4-mapped
// address as ::ffff: and dotted decimal.
std::string formatIPv6(const std::array<unsigned char, 16>& b) {
  std::array<unsigned, 8> words{};
  for (size_t i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  bool mapped = words[5] == 0xffff;
  for (size_t i = 0; i < 5; ++i) mapped = mapped && words[i] == 0;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  size_t best = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

// The canonical text of a bare IPv4 or IPv6 address, or nothing.
std::optional<std::string> canonicalAddress(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return formatIPv6(bytes);
  return std::nullopt;
}

// A prefix length: decimal digits only, at most the address's bit count.
bool validPrefixLength(std::string_view text, unsigned max_bits) {
  if (text.empty() || text.size() > 3) return false;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n <= max_bits;
}

}  // namespace

bool IsOverlayValue(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isOverlayChar(c)) return false;
  }
  return true;
}

core::Status checkSingleLine(std::string_view task_type, std::string_view key,
                             std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return core::Fail(core::Errorf("{}: {} must be a single line", task_type, key));
}

core::Result<int> resolvePort(std::string_view text) {
  if (text.empty()) return kDefaultListenPort;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  long long value = 0;
  if (ok) {
    // Too many digits to fit is out of range all the same.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (ok && negative) value = -value;
  if (!ok || value < 1 || value > 65535) {
    return core::Fail(core::Errorf("wireguard: invalid listen_port {}", core::Quote(text)));
  }
  return static_cast<int>(value);
}

std::string OverlayHost(std::string_view text) {
  if (text.empty()) return {};
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view addr = text.substr(0, slash);
    if (auto canonical = canonicalAddress(addr)) {
      const unsigned bits = canonical->find(':') == std::string::npos ? 32 : 128;
      if (validPrefixLength(text.substr(slash + 1), bits)) return *canonical;
    }
    return std::string(addr);
  }
  if (auto canonical = canonicalAddress(text)) return *canonical;
  return std::string(text);
}

core::Result<std::string> generateKey() { return crypto::NewX25519PrivateKeyBase64(); }

core::Result<std::string> publicKey(std::string_view private_key) {
  std::string text;
  text.reserve(private_key.size());
  for (char c : private_key) {
    if (c != '\r' && c != '\n') text += c;
  }
  auto pub = crypto::X25519PublicKeyBase64(text);
  if (!pub) return core::Fail(core::Error("wireguard: invalid private key"));
  return pub;
}

core::Result<std::string> loadOrCreateKeyIn(const std::string& dir, std::string_view reuse_line,
                                            std::string_view generate_line,
                                            const core::LogFunc& log) {
  const std::string path = joinPath(dir, kKeyFileName);
  if (auto existing = core::ReadFile(path)) {
    log(reuse_line);
    return existing;
  }
  auto key = generateKey();
  if (!key) return core::Fail(key.error());
  KELPO_RETURN_IF_ERROR(core::MkdirAll(dir, 0700));
  log(generate_line);
  // NoReplace: a key file that exists but failed to read is left as it is.
  KELPO_RETURN_IF_ERROR(core::WriteFileAtomic(path, *key, 0600, {.NoReplace = true}));
  return key;
}

core::Result<std::string> loadOrCreatePrivKey(const std::string& dir, const core::LogFunc& log) {
  return loadOrCreateKeyIn(dir, "reusing existing wireguard key", "generating wireguard keypair",
                           log);
}

core::Status writeConfig(const std::string& path, std::string_view text) {
  return core::WriteFileAtomic(path, text, 0600, {.KeepMode = true});
}

core::Status ensureWireGuardTools(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log) {
  if (system::LookPath("wg-quick")) return {};
  log("installing wireguard-tools");
  if (auto st = cmd.Run(ctx, log, "apt-get", {"install", "-y", "wireguard-tools"}); !st) {
    return core::Fail(core::Wrap(st.error(), "install wireguard-tools"));
  }
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

std::string configDirOr(const std::string& dir) { return dir.empty() ? kConfigDir : dir; }

}  // namespace kelpo::wireguard
