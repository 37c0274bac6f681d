// Text forms of bytes: standard base64 (RFC 4648, padded), strictly decoded, and
// lower-case hexadecimal.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace kelpo::crypto {

inline std::string_view AsText(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Base64Encode writes the standard alphabet with "=" padding and no line breaks.
std::string Base64Encode(std::string_view bytes);
inline std::string Base64Encode(std::span<const unsigned char> bytes) {
  return Base64Encode(AsText(bytes));
}

// Base64Decode accepts only what Base64Encode writes, so that every byte string has
// exactly one text: a character outside the alphabet (white space included), padding
// that is missing, misplaced or too long, or padding bits that are not zero fail with
// "illegal base64 data at input byte N", N being the offset where decoding failed
// (the text's length when it ends inside a group).
[[nodiscard]] core::Result<std::string> Base64Decode(std::string_view text);

// HexEncode writes two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);
inline std::string HexEncode(std::span<const unsigned char> bytes) {
  return HexEncode(AsText(bytes));
}

}  // namespace kelpo::crypto
