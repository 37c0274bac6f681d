// Tasks sent by the agent service: their log lines, in order, and their results.

#include <nlohmann/json.hpp>

#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

// Drives a real agent process through the task path: each test dispatches a task, waits for the
// result by its id, then compares the events the server recorded with the agent's own log. The
// fixture registers the agent before a test body runs, so a dispatch has an agent to go to.
class TaskTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControlPlaneTest::SetUp());
    agent_ = StartAgent({"--pairing-token", kToken});
    ASSERT_TRUE(WaitForRegisters(1)) << "the agent never registered";
  }

  // gtest runs this even after a fatal failure in SetUp, so agent_ may still be null here.
  void TearDown() override {
    StopAgent(agent_.get());
    ControlPlaneTest::TearDown();
  }

  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(TaskTest, UnknownTypeFailsWithItsQuotedName) {
  const std::string id = server_->Dispatch("nope", {{"any", "thing"}});
  auto result = WaitForResult(id);
  ASSERT_TRUE(result) << "no result";
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error, R"(task: unknown type "nope")");
  EXPECT_EQ(result->result_json, "");
  // The one event allowed is the task result itself, so a single log line would make the count 2.
  EXPECT_EQ(OfTask(server_->Events(), id).size(), 1u) << "the unknown task logged lines";
  auto failed = agent_->WaitForLog("ERROR", "task failed", kWait);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Get("task_id"), id);
  EXPECT_EQ(failed->Get("err"), R"(task: unknown type "nope")");
}

// The log lines collect-node-facts must send for the facts of its own result.
std::vector<std::string> ExpectedFactsLines(const nlohmann::json& facts) {
  // The facts must hold "disks", since operator[] on a const object requires the key; a null value
  // there counts as 0. The int64_t default makes value() return 64 bits, so 8589934592 bytes is
  // not narrowed to int.
  std::vector<std::string> lines = {
      "collecting node facts",
      "hostname=" + facts.value("hostname", ""),
      "os=" + facts.value("os", "") + " arch=" + facts.value("arch", ""),
      "cpu_cores=" + std::to_string(facts.value("cpu_cores", -1)) +
          " mem_total_bytes=" + std::to_string(facts.value("mem_total_bytes", int64_t{-1})),
      "disks=" + std::to_string(facts["disks"].is_array() ? facts["disks"].size() : 0),
  };
  if (facts.contains("board_model")) lines.push_back("board=" + facts.value("board_model", ""));
  if (facts.contains("root_source")) {
    lines.push_back("root_source=" + facts.value("root_source", ""));
  }
  // A missing key and an explicit false both add no line.
  if (facts.value("reboot_pending", false)) lines.push_back("reboot pending");
  if (facts.contains("firmware")) {
    lines.push_back("firmware bootloader=" + facts["firmware"].value("bootloader_current", ""));
  }
  lines.push_back("done");
  return lines;
}

TEST_F(TaskTest, CollectNodeFactsLogsItsStepsInOrderThenItsResult) {
  const std::string id = server_->Dispatch("collect-node-facts", {});
  auto result = WaitForResult(id);
  ASSERT_TRUE(result) << "no result";
  ASSERT_TRUE(result->success) << result->error;
  EXPECT_EQ(result->error, "");
  // With exceptions off, malformed JSON gives a discarded value, which fails the is_object check
  // below instead of throwing.
  nlohmann::json facts = nlohmann::json::parse(result->result_json, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << "result is not a JSON object: " << result->result_json;
  EXPECT_EQ(facts.value("hostname", ""), HostName());
  // ExpectedFactsLines indexes "disks" unchecked, so this has to stop the test first.
  ASSERT_TRUE(facts.contains("disks"));

  Events task = OfTask(server_->Events(), id);
  ASSERT_FALSE(task.empty());
  EXPECT_EQ(task.back().kind, Event::Kind::kTaskResult) << "lines came after the result";
  // Comparing whole vectors catches a missing, extra or reordered line.
  EXPECT_EQ(TaskLines(id), ExpectedFactsLines(facts));
  auto running = agent_->WaitForLog("INFO", "running task", kWait);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Get("task_id"), id);
  EXPECT_EQ(running->Get("type"), "collect-node-facts");
}

}  // namespace
}  // namespace kelpo::e2e
