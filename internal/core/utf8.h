// UTF-8 validity: text from tools and files that must become JSON or proto3 strings,
// which refuse invalid UTF-8 as a whole.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::core {

// IsValidUTF8: every byte belongs to a valid sequence (no overlong forms, surrogates
// or code points above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// ToValidUTF8 returns s with every run of bytes that is not valid UTF-8 replaced by
// one U+FFFD; valid input is returned as it is.
std::string ToValidUTF8(std::string s);

}  // namespace kelpo::core
