/*
 * Checks the file and own-executable digests against fixed values or the system's sha256sum, and
 * pins the message and errno of a failed open and a failed read.
 */
#include "internal/agent/selfupdate/running_sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/testing/temp_dir.h"

namespace kelpo::selfupdate {
namespace {

namespace fs = std::filesystem;

// Digest of a file as the system's own sha256sum computes it.
std::string Sha256sum(const fs::path& path) {
  std::string cmd = "sha256sum '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::array<char, 128> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  ::pclose(p);
  // The output is the digest, a space and the file name, so the cut at the first space leaves the
  // digest. A failed popen yields an empty string, which no real digest equals.
  return out.substr(0, out.find(' '));
}

TEST(RunningSHA256, MatchesDigestOfTestBinary) {
  auto got = RunningSHA256();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Resolved here because sha256sum, given /proc/self/exe, would open its own executable instead
  // of the test's.
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(*got, Sha256sum(self));
  EXPECT_EQ(got->size(), 64u);
  EXPECT_EQ(got->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FileSHA256, KnownContents) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Several read buffers long, ending in a partial one.
      {"large", std::string(200'001, 'x'), ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir.Write(c.name, c.content);
    // An empty want means that sha256sum supplies the expected digest, as for the 200,001-byte
    // case.
    std::string want = c.want.empty() ? Sha256sum(file) : c.want;
    auto got = FileSHA256(file.string());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST(FileSHA256, OpenAndReadFailuresAreOsErrors) {
  testing::TempDir dir;
  const std::string missing = dir.Join("missing");
  auto got = FileSHA256(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(got.error().IsErrno(ENOENT));

  // A directory can be opened for reading and fails only at the first read, so this reaches the
  // read error where the missing file stops at open.
  got = FileSHA256(dir.Path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read " + dir.Path() + ": is a directory");
  EXPECT_TRUE(got.error().IsErrno(EISDIR));
}

}  // namespace
}  // namespace kelpo::selfupdate
