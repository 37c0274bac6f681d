// Base64 and hexadecimal text: known vectors, every byte value, strict rejection.
#include "internal/crypto/encoding.h"

#include <gtest/gtest.h>

namespace kelpo::crypto {
namespace {

TEST(Base64, KnownVectorsBothWays) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text) << text;
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Each length modulo 3, so that both padded forms carry every value too.
  for (size_t len : {all.size(), all.size() - 1, all.size() - 2}) {
    const std::string bytes = all.substr(0, len);
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, bytes) << len;
  }
}

TEST(Base64, StrictDecodeRejects) {
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {
      {"Zg", 2},                     // group cut short, no padding
      {"Zg=", 3},                    // padding cut short
      {"Zm9", 3},                    //
      {"Z===", 1},                   // padding after a single character
      {"====", 0},                   //
      {"Zg=a", 3},                   // data after padding
      {"Zg==Zg==", 2},               // padding inside the text
      {"Zh==", 1},                   // non-zero padding bits: "Zg==" is the only text of "f"
      {"Zm9=", 2},                   // likewise for "fo"
      {"Zm9v\n", 4},                 // white space is no part of the alphabet
      {" Zm9v", 0},                  //
      {"Zm-v", 2},                   // the URL-safe alphabet
      {"Zm9_", 3},                   //
      {"Zm9v\xc3\xa9==", 4},         // bytes beyond ASCII
      {std::string("Zm9\0", 4), 3},  // an embedded NUL
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), fmt::format("illegal base64 data at input byte {}", c.offset))
        << c.text;
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(std::string_view()), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
  const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(HexEncode(bytes), "deadbeef");
}

}  // namespace
}  // namespace kelpo::crypto
