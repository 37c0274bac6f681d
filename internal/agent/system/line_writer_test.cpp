/*
 * Feeds chunked output to a lineWriter and checks which lines come out of Write and which only out
 * of the Flush that follows. One parameterised body, run by two case tables, handles both short
 * input and lines longer than kMaxLineBytes, while standalone tests add the empty view without
 * storage and a long run of data without line ends. The callbacks copy a line or just measure it,
 * since the view they get is valid only during the call.
 */
#include "internal/agent/system/line_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelpo::system {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> written;  // lines delivered by Write
  std::vector<std::string> flushed;  // lines delivered by the Flush that follows
};

class LineWriterSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineWriterSplit, DeliversLines) {
  const SplitCase& c = GetParam();
  std::vector<std::string> lines;
  lineWriter w([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& chunk : c.chunks) w.Write(chunk);
  // Checked before Flush runs, so a line that Write should have delivered cannot pass by arriving
  // late.
  EXPECT_EQ(lines, c.written);
  lines.clear();
  w.Flush();
  EXPECT_EQ(lines, c.flushed);
  lines.clear();
  w.Flush();
  EXPECT_TRUE(lines.empty()) << "a second Flush delivered again";
}

// In LineFeedThenLoneCarriageReturn, Write delivers "x" and holds the final "\r", since a "\n"
// might follow; Flush then strips it and still delivers a line, the empty one. In
// CrLfSplitAcrossChunks that "\n" does come, so the pair ends "a" once and no empty line appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineWriterSplit,
    ::testing::Values(SplitCase{"CrLfAndLf", {"a\r\nb\n"}, {"a", "b"}, {}},
                      SplitCase{"ProgressCarriageReturns", {"50%\r100%\r\n"}, {"50%", "100%"}, {}},
                      SplitCase{"LastLineWithoutEnd", {"one\nlast"}, {"one"}, {"last"}},
                      SplitCase{"LineFeedThenLoneCarriageReturn", {"x\n\r"}, {"x"}, {""}},
                      SplitCase{"TextThenLoneCarriageReturn", {"text\r"}, {}, {"text"}},
                      SplitCase{"EmptyLines", {"\n\na\n\r\n"}, {"", "", "a", ""}, {}},
                      SplitCase{"CrLfSplitAcrossChunks", {"a\r", "\nb\n"}, {"a", "b"}, {}},
                      SplitCase{"LoneCarriageReturnAtChunkEnd", {"a\r", "b\n"}, {"a", "b"}, {}},
                      SplitCase{
                          "LineAcrossChunks", {"par", "t", "ial\nnext"}, {"partial"}, {"next"}},
                      SplitCase{"EmptyChunkKeepsHeldCarriageReturn", {"a\r", ""}, {}, {"a"}},
                      SplitCase{"NothingWritten", {}, {}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// An empty view without storage (std::string_view{}) is an empty chunk like any
// other, whatever the writer holds.
TEST(LineWriter, EmptyViewWithoutStorageChangesNothing) {
  // The text written first puts the writer in three states: nothing held, a partial line, and a
  // text with a held-back "\r".
  struct Case {
    const char* before;
    std::vector<std::string> flushed;
  } cases[] = {{"", {}}, {"pending", {"pending"}}, {"held\r", {"held"}}};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    lineWriter w([&](std::string_view line) { lines.emplace_back(line); });
    w.Write(c.before);
    w.Write(std::string_view{});
    EXPECT_TRUE(lines.empty()) << c.before;
    w.Flush();
    EXPECT_EQ(lines, c.flushed) << c.before;
  }
}

// Output without line ends is delivered in pieces of kMaxLineBytes, cut at the same
// places however it was chunked, so memory stays bounded and every message fits.
std::string As(size_t n) { return std::string(n, 'a'); }
constexpr size_t K = kMaxLineBytes;

// In AcrossChunks, K - 5 and 15 bytes make K + 10, so the cut falls inside the second chunk and
// leaves 10. In CharacterAtTheCutIsKept the two-byte character would occupy bytes K and K + 1, so
// the first piece stops at K - 1 and the character opens the next one.
INSTANTIATE_TEST_SUITE_P(
    LongLines, LineWriterSplit,
    ::testing::Values(SplitCase{"InOneChunk", {As(K + 10) + "\n"}, {As(K), As(10)}, {}},
                      SplitCase{"AcrossChunks", {As(K - 5), As(15) + "\n"}, {As(K), As(10)}, {}},
                      SplitCase{"NeverEnded", {As(K), As(K), As(5)}, {As(K), As(K)}, {As(5)}},
                      SplitCase{"TwiceTheLimit", {As(2 * K) + "\n"}, {As(K), As(K)}, {}},
                      SplitCase{
                          "ExactlyTheLimitThenCrLfAcrossChunks", {As(K) + "\r", "\n"}, {As(K)}, {}},
                      SplitCase{"CharacterAtTheCutIsKept",
                                {As(K - 1) + "\xc3\xa9" + "b\n"},
                                {As(K - 1),
                                 "\xc3\xa9"
                                 "b"},
                                {}},
                      SplitCase{"LongLastLineThroughFlush", {As(K + 1)}, {As(K)}, {"a"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// 160 chunks of 65529 bytes are 10484640 bytes; divided by K = 65536 and rounded up, that is 160
// pieces, the last one short. Equal totals show that no byte is lost or repeated at a cut.
TEST(LineWriter, ManyMegabytesWithoutLineEndStayBounded) {
  size_t pieces = 0, total = 0, longest = 0;
  lineWriter w([&](std::string_view line) {
    ++pieces;
    total += line.size();
    longest = std::max(longest, line.size());
  });
  const std::string chunk(65536 - 7, 'x');  // chunks out of step with the limit
  for (int i = 0; i < 160; ++i) w.Write(chunk);
  w.Flush();
  EXPECT_EQ(total, 160 * chunk.size());
  EXPECT_EQ(longest, K);
  EXPECT_EQ(pieces, (total + K - 1) / K);
}

}  // namespace
}  // namespace kelpo::system
