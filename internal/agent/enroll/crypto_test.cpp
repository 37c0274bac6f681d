/*
 * Checks decodePEM on short handwritten texts, both well-formed and damaged, by comparing the type
 * and bytes of the blocks it returns. A second test pins the error text of core::ReadFile for a
 * path that does not exist.
 */
#include "internal/agent/enroll/crypto.h"

#include <gtest/gtest.h>

#include "internal/core/fs.h"

namespace kelpo::enroll {
namespace {

struct PemCase {
  const char* name;
  std::string text;
  // Type and content of each decoded block, in order.
  std::vector<std::pair<std::string, std::string>> want;
};

TEST(DecodePEM, Blocks) {
  // Body lines are joined before decoding: "aGVs" and "bG8=" give "hello". Cases that expect an
  // empty list show that damage yields no block rather than a partial one.
  const PemCase cases[] = {
      {"text around two blocks",
       "preamble\n-----BEGIN A-----\naGVs\nbG8=\n-----END A-----\nmiddle\n"
       "-----BEGIN B C-----\neA==\n-----END B C-----\ntrailer",
       {{"A", "hello"}, {"B C", "x"}}},
      {"CRLF line ends", "-----BEGIN A-----\r\naGk=\r\n-----END A-----\r\n", {{"A", "hi"}}},
      {"bad base64 skipped, next kept",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\neA==\n-----END B-----\n",
       {{"B", "x"}}},
      {"missing end line", "-----BEGIN A-----\naGk=\n", {}},
      {"mismatched end type", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"begin not at line start", "x -----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"data after padding", "-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", {}},
      {"headers",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n",
       {{"A", "hi"}}},
  };
  for (const auto& c : cases) {
    const auto blocks = decodePEM(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : blocks) got.emplace_back(b.Type, b.Bytes);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The table compares only type and content, so the header flag needs its own check.
  const auto with_headers =
      decodePEM("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n");
  ASSERT_EQ(with_headers.size(), 1u);
  EXPECT_TRUE(with_headers[0].HasHeaders);
}

TEST(ReadFile, MissingFileNamesPath) {
  auto text = core::ReadFile("/nonexistent-kelpo-dir/file");
  // Must stop the test here, since error() is meaningful only on a failed result.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "open /nonexistent-kelpo-dir/file: no such file or directory");
}

}  // namespace
}  // namespace kelpo::enroll
