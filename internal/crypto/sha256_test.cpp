// SHA-256: published vectors, pieces against the whole, and files against sha256sum.
#include "internal/crypto/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "internal/crypto/encoding.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::crypto {
namespace {

// An input and its expected digest in lower-case hexadecimal, the form HexEncode writes, so that
// results compare as text.
struct Vector {
  std::string input;
  const char* hex;
};

// FIPS 180-2 examples and the empty input.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(SHA256, PublishedVectors) {
  for (const auto& v : kVectors) {
    // Eight characters tell the cases apart in a failure message without printing the
    // million-character input.
    const std::string name = v.input.substr(0, 8);
    EXPECT_EQ(SHA256Hex(v.input), v.hex) << name;
    EXPECT_EQ(HexEncode(SHA256Sum(v.input)), v.hex) << name;
  }
}

TEST(SHA256, PiecesGiveTheDigestOfTheWhole) {
  const std::string& whole = kVectors[2].input;
  // Cuts at 0 and at the full length make one piece empty; 27 splits the 56 characters into 27 and
  // 29.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{27}, whole.size()}) {
    SHA256Hasher h;
    h.Update(std::string_view(whole).substr(0, cut));
    // An empty piece in the middle must leave the digest unchanged.
    h.Update("");
    h.Update(std::string_view(whole).substr(cut));
    EXPECT_EQ(HexEncode(h.Sum()), kVectors[2].hex) << cut;
  }
}

// The digest the system's sha256sum prints for a file.
std::string Sha256sum(const std::string& path) {
  // The single quotes keep the shell from splitting a path that contains spaces.
  FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  // The digest ends at the first space. If nothing was read, find returns npos and the result is
  // empty, which fails the comparison in the caller.
  return out.substr(0, out.find(' '));
}

TEST(FileSHA256Hex, MatchesSha256sum) {
  testing::TempDir tmp;
  // Empty, and several 64 KiB reads ending in a partial one.
  for (const std::string& content : {std::string(), std::string(200'001, 'x')}) {
    const std::string path = tmp.Write("f", content);
    auto got = FileSHA256Hex(path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Sha256sum(path));
    EXPECT_EQ(*got, SHA256Hex(content));
  }
}

TEST(FileSHA256Hex, OpenAndReadFailures) {
  testing::TempDir tmp;
  const std::string missing = tmp.Join("missing");
  auto absent = FileSHA256Hex(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(absent.error().IsErrno(ENOENT));

  // On Linux a directory can be opened read-only and fails with EISDIR only when read, which
  // exercises the second error path.
  auto dir = FileSHA256Hex(tmp.Path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + tmp.Path() + ": is a directory");
  EXPECT_TRUE(dir.error().IsErrno(EISDIR));
}

}  // namespace
}  // namespace kelpo::crypto
