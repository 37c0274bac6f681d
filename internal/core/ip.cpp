/*
 * Turns address text into bytes and back, and tests network membership bit by bit. Parsing a
 * prefix goes through ParseIP for the address part, and URLHost goes through FormatIP, so each
 * textual rule lives in one place. The V4 flag decides how Bytes is read: 4 bytes or 16.
 */
#include "internal/core/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

namespace kelpo::core {

std::optional<IPAddr> ParseIP(std::string_view text) {
  const std::string s(text);
  IPAddr out;
  if (::inet_pton(AF_INET, s.c_str(), out.Bytes.data()) == 1) return out;
  out.V4 = false;
  if (::inet_pton(AF_INET6, s.c_str(), out.Bytes.data()) == 1) return out;
  return std::nullopt;
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIP(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  if (!addr || len.empty() || len.size() > 3) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  // At most three characters reach from_chars, so n cannot overflow. It takes no sign, which
  // refuses "+8", and the whole text must be consumed, which refuses "2x".
  if (ec != std::errc() || end != len.data() + len.size() || n > addr->Bits()) return std::nullopt;
  return IPPrefix{*addr, n};
}

std::string FormatIP(const IPAddr& addr) {
  const auto& b = addr.Bytes;
  if (addr.V4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::array<unsigned, 8> words{};
  for (size_t i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  bool mapped = words[5] == 0xffff;
  for (size_t i = 0; i < 5; ++i) mapped = mapped && words[i] == 0;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  // The first longest run of two or more zero groups is written "::".
  size_t best = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For 1:0:0:1:0:0:0:1 the run at 1 has
    // length 2 and the one at 4 has length 3, so best is 4 and the text is 1:0:0:1::1.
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

bool PrefixContains(const IPPrefix& prefix, const IPAddr& addr) {
  if (prefix.Addr.V4 != addr.V4) return false;
  for (unsigned bit = 0; bit < prefix.Length; ++bit) {
    // Bits count from the top of each byte: bit 6 has mask 0x02.
    const unsigned mask = 0x80u >> (bit % 8);
    if ((prefix.Addr.Bytes[bit / 8] & mask) != (addr.Bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::string URLHost(const IPAddr& addr) {
  return addr.V4 ? FormatIP(addr) : fmt::format("[{}]", FormatIP(addr));
}

}  // namespace kelpo::core
