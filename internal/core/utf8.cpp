/*
 * Checks and repairs text by stepping through it with DecodeRune, whose negative code point marks
 * a byte that starts no valid sequence.
 */
#include "internal/core/utf8.h"

#include "internal/core/text.h"

namespace kelpo::core {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t validSequenceAt(std::string_view s, std::size_t i) {
  auto [cp, n] = DecodeRune(s, i);
  return cp < 0 ? 0 : n;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string s) {
  if (IsValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  bool in_invalid = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSequenceAt(s, i);
    if (n == 0) {
      // Only the first byte of a bad run adds U+FFFD, so ff fe gives one.
      if (!in_invalid) out += "\xef\xbf\xbd";
      in_invalid = true;
      // Advance one byte only, since a valid sequence may start at the next.
      ++i;
      continue;
    }
    in_invalid = false;
    out.append(s, i, n);
    i += n;
  }
  return out;
}

}  // namespace kelpo::core
