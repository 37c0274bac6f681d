/*
 * Converts bytes to base64 and hexadecimal text, and base64 back to bytes. Both base64 directions
 * rest on one alphabet: the encoder indexes it directly, while the decoder uses a reverse table
 * built from it at compile time. Decoding runs in groups of four characters and returns at the
 * first broken rule, so a caller gets either the whole result or an error.
 */
#include "internal/crypto/encoding.h"

#include <array>
#include <cstdint>

namespace kelpo::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character back to its six bits, 'A' to 0 and '/' to 63. The element type is signed so
// that -1 can mark bytes outside the alphabet; "=" is one of them, which is why the decoder tests
// for it before the lookup.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

core::Error illegalAt(size_t offset) {
  return core::Errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the step through unsigned char, a byte such as 0xff could sign-extend and overwrite
  // its neighbours' bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = byte(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

core::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 >= text.size();
    uint32_t v = 0;
    int data = 0;  // characters of the group before any padding
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = group + k;
      if (at >= text.size()) return core::Fail(illegalAt(text.size()));
      const char c = text[at];
      if (c == '=') {
        // Only the final group pads, after at least two characters; a "=" third in
        // the group needs a second one after it.
        if (!last || k < 2) return core::Fail(illegalAt(at));
        if (k == 2 && at + 1 >= text.size()) return core::Fail(illegalAt(text.size()));
        if (k == 2 && text[at + 1] != '=') return core::Fail(illegalAt(at + 1));
        break;
      }
      const int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return core::Fail(illegalAt(at));
      // For "Zg==" this gives 25 << 18 | 32 << 12 = 0x660000, whose top byte is "f".
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
      ++data;
    }
    // The bits of the last character beyond the final byte must be zero.
    if ((data == 2 && (v & 0xffff) != 0) || (data == 3 && (v & 0xff) != 0)) {
      // Blames the last data character: "Zh==" leaves 0x1000 in the low 16 bits and fails at 0 + 2
      // - 1 = 1.
      return core::Fail(illegalAt(group + static_cast<size_t>(data) - 1));
    }
    out.push_back(static_cast<char>(v >> 16));
    if (data >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (data == 4) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace kelpo::crypto
