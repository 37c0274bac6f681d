// Text helpers shared by every package: quoting, durations, splitting and trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace kelpo::core {

// DecodeRune decodes the UTF-8 sequence that starts at s[i]: the code point and its
// length in bytes, or -1 and length 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Quote returns s as a double-quoted string with escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable code points. Printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// FormatDuration writes 0s, 1.5s, 1m30s, 1h0m0s, 500ms, 1.5µs, 3ns.
std::string FormatDuration(Duration d);

// ParseDuration reads a signed sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), such as 300ms, 1.5h or 2h45m; "0" alone
// needs no unit.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// IsSpace matches the ASCII white space that the trimming helpers remove.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);
// Fields splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
// SplitLines splits at "\n"; a final empty piece after a trailing "\n" is dropped.
std::vector<std::string> SplitLines(std::string_view s);
// Split splits at every sep and keeps every piece, empty ones included, so that
// joining the pieces with sep gives s back: the form for editing a file line by line.
std::vector<std::string> Split(std::string_view s, char sep);
std::string ToLower(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace kelpo::core
