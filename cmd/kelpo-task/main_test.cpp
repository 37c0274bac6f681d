// The kelpo-task executable: exit statuses and messages of the operator tool.
#include <gtest/gtest.h>

#include <string>

#include "internal/testing/child_process.h"

namespace kelpo::app {
namespace {

using testing::ChildProcess;

const std::string kTool = testing::ProgramPath("kelpo-task");

TEST(KelpoTaskBinaryTest, UnknownTypeFailsWithOne) {
  ChildProcess::Output run = ChildProcess::Run(kTool, {"nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "task: unknown type \"nope\"\n");
}

TEST(KelpoTaskBinaryTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "kelpo-task: missing task type\n"},
      {{"nope", "novalue"}, "kelpo-task: argument \"novalue\" is not key=value\n"},
  };
  for (const Case& c : cases) {
    ChildProcess::Output run = ChildProcess::Run(kTool, c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.first_line + "usage: kelpo-task TYPE [key=value ...]\n", 0), 0u)
        << run.err;
  }
}

TEST(KelpoTaskBinaryTest, HelpOfATypeListsItsParameters) {
  ChildProcess::Output run = ChildProcess::Run(kTool, {"storage-erase-disk", "--help"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("usage: kelpo-task storage-erase-disk [key=value ...]\n", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("Changes the node.\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  device=path (required)\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kelpo::app
