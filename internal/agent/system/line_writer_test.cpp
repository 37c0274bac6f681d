#include "internal/agent/system/line_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  EXPECT_EQ(lines, c.written);
  lines.clear();
  w.Flush();
  EXPECT_EQ(lines, c.flushed);
  lines.clear();
  w.Flush();
  EXPECT_TRUE(lines.empty()) << "a second Flush delivered again";
}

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
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelpo::system
