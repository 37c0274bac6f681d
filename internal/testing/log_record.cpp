/*
 * ParseLogLine walks the line once with a single index, taking a key up to '=' and then a value
 * that is either plain text up to the next space or a quoted string. For a quoted string, unquote
 * decodes the escapes and moves the same index past the closing quote. Malformed input comes back
 * from the helpers as nullopt and ends the parse, so no partly read record is returned. Attributes
 * keep the order of the line, repeated keys included.
 */
#include "internal/testing/log_record.h"

#include <cstdint>

namespace kelpo::testing {
namespace {

// Encodes one code point in one to four bytes, six bits to each continuation byte: 0xE9 becomes C3
// A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each digit shifts the value by four bits, so "4f" gives 4 * 16 + 15 = 79. Eight digits fill the
// result; unquote passes no more than that.
std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads a double-quoted value starting at line[i] == '"', escapes as the
// logger writes them; i ends after the closing quote.
std::optional<std::string> unquote(std::string_view line, size_t& i) {
  std::string out;
  ++i;
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= line.size()) return std::nullopt;
    char e = line[i++];
    size_t width = 0;
    // The simple escapes add their byte and continue the while loop; only x, u and U break out of
    // the switch, with the number of hex digits to read.
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        width = 2;
        break;
      case 'u':
        width = 4;
        break;
      case 'U':
        width = 8;
        break;
      default:
        return std::nullopt;
    }
    // substr would quietly shorten a cut-off escape, and fewer digits would then be taken as a
    // full value.
    if (i + width > line.size()) return std::nullopt;
    auto v = hexValue(line.substr(i, width));
    if (!v) return std::nullopt;
    i += width;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      appendUTF8(out, *v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LogRecord::Get(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<LogRecord> ParseLogLine(std::string_view line) {
  LogRecord rec;
  rec.raw = std::string(line);
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(line.substr(i, eq - i));
    // A space in the key means a bare word came before it: "hello a=1" gives the key "hello a" and
    // is refused.
    if (key.empty() || key.find(' ') != std::string::npos) return std::nullopt;
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      auto v = unquote(line, i);
      if (!v) return std::nullopt;
      value = std::move(*v);
    } else {
      // An '=' at the very end of the line leaves i at line.size(), which gives an empty value.
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    rec.attrs.emplace_back(std::move(key), std::move(value));
  }
  if (rec.attrs.empty() || rec.attrs.front().first != "time") return std::nullopt;
  return rec;
}

}  // namespace kelpo::testing
