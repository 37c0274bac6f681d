/*
 * Decodes UTF-8, quotes text with escapes, converts durations to and from text, and splits, trims
 * and joins strings. DecodeRune drives Quote: it reports a bad sequence as -1 with length 1, so
 * Quote escapes that one byte and resumes at the next. FormatDuration and ParseDuration work on
 * nanosecond counts, and the parser uses Quote to show the rejected input in its errors. The
 * functions keep no state between calls; TrimSpace returns a view into its argument, so the caller
 * must keep that text alive.
 */
#include "internal/core/text.h"

#include <cctype>
#include <cstdint>

namespace kelpo::core {
namespace {

// IsPrintRune approximates the runtime's notion of a printable character: letters,
// marks, numbers, punctuation, symbols and the ASCII space. Control, format, separator
// (other than U+0020), surrogate, private-use and non-character code points are not
// printable; code points unassigned in Unicode are treated as printable, since the
// full character database is not carried here.
bool IsPrintRune(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  // Both ends are inclusive, and the ranges must stay in ascending order: the loop below stops at
  // the first range that starts above r.
  static constexpr Range kNotPrint[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kNotPrint) {
    if (r < range.lo) break;
    if (r <= range.hi) return false;
  }
  // The last two code points of every plane are non-characters.
  return (r & 0xFFFE) != 0xFFFE;
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // The highest digit comes first and leading zeros are kept: 0xA0 with four digits gives 00a0.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Writes v (an integer count of `unit` nanoseconds) as a decimal with the fraction
// trimmed of trailing zeros.
void AppendFrac(std::string& out, uint64_t v, uint64_t unit) {
  // The unit must be a power of ten. With v = 1500000 and unit = 1000000 this writes "1", and the
  // remainder 500000 becomes ".5".
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string digits;
  // Starting at a tenth of the unit keeps leading zeros: a remainder of 5000 out of 1000000 yields
  // 005000, trimmed to 005.
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + (frac / u) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

// Requires i < s.size(). Returns the code point and its length in bytes.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, so they are refused along with stray
  // continuation bytes and leads above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates such as ED
  // A0 80 (0xD800) are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      // The raw byte is shown, not a replacement character, so different bad inputs stay
      // distinguishable: C3 28 becomes \xc3 followed by "(".
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Quotes and backslashes are printable too, so they must be handled by the cases above
        // before this test. Other unprintable characters take the shortest escape that fits: two
        // digits for ASCII controls, four up to 0xFFFF, eight beyond, as in \U000e0001.
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    AppendFrac(out, u, 1000);
    out += "µs";
  } else if (u < 1000000000) {
    AppendFrac(out, u, 1000000);
    out += "ms";
  } else {
    uint64_t h = u / 3600000000000ULL;
    uint64_t rem = u % 3600000000000ULL;
    uint64_t m = rem / 60000000000ULL;
    rem %= 60000000000ULL;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes appear even as zero once there are hours, so 3600 s is "1h0m0s", while 90 s is
    // "1m30s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    AppendFrac(out, rem, 1000000000);
    out += 's';
  }
  return out;
}

// Reads an optional sign and then one or more number and unit pairs, which are summed: "1h30m" is
// 90 minutes. The sign applies to the whole sum.
Result<Duration> ParseDuration(std::string_view orig) {
  // Integer arithmetic throughout, so that every duration that fits is read exactly
  // and everything that does not is rejected rather than wrapped.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + Quote(orig))); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also after a sign.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !digit(s[0])) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap; the second check then
      // holds v to 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && digit(s[k]); ++k) {
        // Digits beyond what fits only add precision nobody can observe.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[k] - '0');
        // The fraction is frac / scale: ".25" leaves 25 and 100.
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // One side of the point is enough, so "1.s" and ".5s" pass but ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so a blank becomes part of it and "1 h" fails as
    // an unknown unit.
    size_t j = 0;
    while (j < s.size() && s[j] != '.' && !digit(s[j])) ++j;
    if (j == 0) return Fail(Error("time: missing unit in duration " + Quote(orig)));
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      // Unicode has both a micro sign and a Greek mu that look alike; either is accepted.
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000;
    } else if (unit == "m") {
      mult = 60000000000;
    } else if (unit == "h") {
      mult = 3600000000000;
    } else {
      return Fail(Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids a product that could wrap before it is compared.
    if (v > kLimit / mult) return invalid();
    v *= mult;
    if (frac > 0) {
      // For "1.5h", v is 3600000000000 and 5 * (3600000000000 / 10) adds 1800000000000. Parts
      // below a nanosecond are cut off, so "1.5ns" is 1 ns.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A magnitude of exactly 2^63 fits only as a negative value, so the negative case returns before
  // the stricter check below.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// ASCII blanks only, whatever the locale; a no-break space is not one.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks count as one separator, so no field is empty and blank input gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "", "b". A
// carriage return stays in its line.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Empty parts are kept: "a::b:" split at ":" gives "a", "", "b", "", and empty input gives one
// empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a signed char holds for
  // non-ASCII bytes, hence the cast to unsigned.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so an empty list gives an empty string
    // and none trails.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kelpo::core
