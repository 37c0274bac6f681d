// The kelpo-task executable: exit statuses and messages of the operator tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/agent/system/capture.h"
#include "internal/core/text.h"
#include "internal/testing/child_process.h"
#include "internal/testing/loop_device.h"
#include "internal/testing/temp_dir.h"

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
  // The type "nope" is unknown here too, yet status 2 is expected and not 1: a malformed argument
  // must be reported before the type is looked up.
  const Case cases[] = {
      {{}, "kelpo-task: missing task type\n"},
      {{"nope", "novalue"}, "kelpo-task: argument \"novalue\" is not key=value\n"},
  };
  for (const Case& c : cases) {
    ChildProcess::Output run = ChildProcess::Run(kTool, c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    // With position 0, rfind can match only at the start, so this is a prefix test: the usage line
    // must directly follow the error, and any text after it is left open.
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

// The file system a device holds, as its superblock says ("" for none).
std::string fsType(const std::string& device) {
  return std::string(
      core::TrimSpace(system::capture(core::Context::Background(), system::Exec(), "blkid",
                                      {"-p", "-o", "value", "-s", "TYPE", device})
                          .Text));
}

// The plan of an erase of a disk with a file system: the JSON on standard output, the
// plan's log and its text on standard error, and the disk as it was.
TEST(KelpoTaskBinaryTest, APlanPrintsItsJSONAndTextAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  if (std::string missing = testing::MissingTools({"losetup", "mkfs.ext4", "blkid", "wipefs"});
      !missing.empty()) {
    GTEST_SKIP() << missing << " not installed";
  }
  testing::TempDir dir;
  testing::LoopDevice loop(dir.Join("disk.img"), 32 << 20);
  if (loop.Path().empty()) GTEST_SKIP() << "no loop device: " << loop.Error();
  const std::string disk = loop.Path();
  ASSERT_TRUE(
      system::capture(core::Context::Background(), system::Exec(), "mkfs.ext4", {"-q", "-F", disk})
          .ok());

  ChildProcess::Output run =
      ChildProcess::Run(kTool, {"--plan", "storage-erase-disk", "device=" + disk},
                        {"KELPO_AGENT_LOCK_DIR=" + dir.Join("locks")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"plan_type":"storage-erase-disk","steps":[{"kind":"run","argv":["wipefs","-a",")" +
                disk + R"("]},{"kind":"run","argv":["partprobe",")" + disk + "\"]}]}\n");
  EXPECT_EQ(run.err,
            "plan: planning storage-erase-disk: nothing on this node is changed\n"
            "plan: wiping partition table and filesystem signatures on " +
                disk +
                "\n"
                "plan: done\n"
                "plan of storage-erase-disk (2 steps, nothing was changed):\n"
                "  1. run     wipefs -a " +
                disk + "\n  2. run     partprobe " + disk + "\n");
  EXPECT_EQ(fsType(disk), "ext4") << "the plan erased the disk";
  EXPECT_FALSE(dir.Exists("locks")) << "the plan made the lock directory";
}

}  // namespace
}  // namespace kelpo::app
