// Plans sent by the agent service as task-plan: the plan of a destructive task on a
// disk the test made comes back as the result and leaves the disk as it was; a type
// that cannot be planned, and one that does not exist, run nothing.
#include <gmock/gmock.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "internal/agent/system/capture.h"
#include "internal/agent/system/commander.h"
#include "internal/core/text.h"
#include "internal/testing/loop_device.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

system::Captured run(const std::string& program, const std::vector<std::string>& args) {
  return system::capture(core::Context::Background(), system::Exec(), program, args);
}

// The file system a device holds, as its superblock says ("" for none).
std::string fsType(const std::string& device) {
  return std::string(
      core::TrimSpace(run("blkid", {"-p", "-o", "value", "-s", "TYPE", device}).Text));
}

class PlanTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControlPlaneTest::SetUp());
    lock_dir_ = tmp_.Join("locks");
    agent_ = StartAgent({"--pairing-token", kToken}, {"KELPO_AGENT_LOCK_DIR=" + lock_dir_});
    ASSERT_TRUE(WaitForRegisters(1)) << "the agent never registered";
  }

  void TearDown() override {
    StopAgent(agent_.get());
    ControlPlaneTest::TearDown();
  }

  std::string lock_dir_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(PlanTest, AnEraseIsPlannedOverTheWireAndTheDiskKeepsItsFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  if (std::string missing = testing::MissingTools({"losetup", "mkfs.ext4", "blkid", "wipefs"});
      !missing.empty()) {
    GTEST_SKIP() << missing << " not installed";
  }
  testing::LoopDevice loop(tmp_.Join("disk.img"), 32 << 20);
  if (loop.Path().empty()) GTEST_SKIP() << "no loop device: " << loop.Error();
  ASSERT_TRUE(run("mkfs.ext4", {"-q", "-F", loop.Path()}).ok());
  ASSERT_EQ(fsType(loop.Path()), "ext4");

  const std::string id = server_->Dispatch(
      "task-plan", {{"plan_type", "storage-erase-disk"}, {"device", loop.Path()}});
  auto result = WaitForResult(id);
  ASSERT_TRUE(result) << "no result";
  ASSERT_TRUE(result->success) << result->error;
  const nlohmann::json plan = nlohmann::json::parse(result->result_json, nullptr, false);
  ASSERT_TRUE(plan.is_object()) << result->result_json;
  EXPECT_EQ(plan.value("plan_type", ""), "storage-erase-disk");
  EXPECT_EQ(
      plan["steps"],
      nlohmann::json::parse(R"([{"kind":"run","argv":["wipefs","-a",")" + loop.Path() +
                            R"("]},{"kind":"run","argv":["partprobe",")" + loop.Path() + R"("]}])"))
      << result->result_json;
  std::cout << "plan of storage-erase-disk over the wire: " << result->result_json << "\n";

  EXPECT_EQ(fsType(loop.Path()), "ext4") << "the plan erased the disk";
  EXPECT_FALSE(tmp_.Exists("locks")) << "the plan made the lock directory";
  const std::vector<std::string> lines = TaskLines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "plan: planning storage-erase-disk: nothing on this node is changed");
  EXPECT_THAT(lines, ::testing::Contains("plan: wiping partition table and filesystem "
                                         "signatures on " +
                                         loop.Path()));
  for (const std::string& line : lines) EXPECT_THAT(line, StartsWith("plan: "));
}

TEST_F(PlanTest, WhatCannotBePlannedRunsNothing) {
  const std::string sha(64, 'a');
  struct Case {
    std::map<std::string, std::string> params;
    bool success;
    std::string result_or_error;
  } cases[] = {
      {{{"plan_type", "no-such-type"}, {"device", "/dev/null"}},
       false,
       R"(task: unknown type "no-such-type")"},
      {{{"device", "/dev/null"}}, false, "task-plan: plan_type is required"},
  };
  for (const Case& c : cases) {
    const std::string id = server_->Dispatch("task-plan", c.params);
    auto result = WaitForResult(id);
    ASSERT_TRUE(result) << "no result for " << c.result_or_error;
    EXPECT_EQ(result->success, c.success) << result->error;
    EXPECT_EQ(c.success ? result->result_json : result->error, c.result_or_error);
    EXPECT_THAT(TaskLines(id), IsEmpty());
  }
  // A self-update is planned up to its download, which never happens in a plan (here
  // the plan ends where the real run would, at the install path this node lacks; its
  // plan on an installed agent is tested with the self-update).
  const std::string id = server_->Dispatch(
      "task-plan",
      {{"plan_type", "agent-self-update"}, {"target_version", "9.9.9"}, {"sha256", sha}});
  auto update = WaitForResult(id);
  ASSERT_TRUE(update) << "no result for the plan of a self-update";
  EXPECT_THAT(update->result_json + update->error, Not(HasSubstr("cannot_plan")));
  EXPECT_THAT(OfKind(server_->Events(), Event::Kind::kFetchBinary), IsEmpty())
      << "the plan of a self-update fetched the binary";
  EXPECT_TRUE(agent_->Running());
}

}  // namespace
}  // namespace kelpo::e2e
