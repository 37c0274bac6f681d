// The threads of the idle agent: once start-up has settled, at most six of its own,
// each with a name; the threads gRPC starts are not the agent's.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/text.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

// How long apt's inventory, part of the first collections, may take on a loaded
// machine.
constexpr std::chrono::milliseconds kAptWait = 120s;

struct Thread {
  std::string tid;
  std::string name;
};

// The threads of a process as the kernel names them.
std::vector<Thread> threadsOf(pid_t pid) {
  std::vector<Thread> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string tid = entry.path().filename();
    out.push_back({tid, std::string(core::TrimSpace(ReadFile(dir + "/" + tid + "/comm")))});
  }
  return out;
}

// The agent names each of its threads "kelpo-..." or "collect DOMAIN"; a thread it
// did not name keeps the process's name, "kelpo-agent", which only the main thread
// may carry.
bool ours(const Thread& t) {
  return t.name.starts_with("kelpo-") || t.name.starts_with("collect ");
}

// The threads that only start-up, a collection, a task or a request runs.
bool shortLived(const Thread& t) {
  return t.name == "kelpo-state" || t.name == "kelpo-facts" || t.name == "kelpo-request" ||
         t.name.starts_with("task ") || t.name.starts_with("collect ");
}

class ThreadsTest : public ControlPlaneTest {};

TEST_F(ThreadsTest, TheIdleAgentRunsAtMostSixThreadsOfItsOwnEachNamed) {
  auto agent = StartAgent({"--pairing-token", kToken, "--heartbeat-interval", "1s"});
  ASSERT_TRUE(WaitForRegisters(1)) << agent->Stderr();
  // Every domain primed (facts last) and reported in a heartbeat: the state runner has
  // set its schedule and sources up.
  ASSERT_TRUE(WaitForCount(
      1,
      [](const Event& e) {
        return e.kind == Event::Kind::kHeartbeat && e.digests.contains("facts");
      },
      kAptWait));

  std::vector<Thread> threads;
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    threads = threadsOf(agent->Pid());
    bool settled = true;
    for (const auto& t : threads) settled = settled && !shortLived(t);
    if (settled || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(50ms);
  }

  std::vector<std::string> own;
  std::string listing;
  for (const auto& t : threads) {
    listing += "  " + t.tid + " " + t.name + (ours(t) ? "" : "  (gRPC)") + "\n";
    if (!ours(t)) continue;
    if (t.name == "kelpo-agent") {
      EXPECT_EQ(t.tid, std::to_string(agent->Pid())) << "a thread nobody named";
    }
    own.push_back(t.name);
  }
  std::printf("threads of the idle agent: %zu, %zu of its own\n%s", threads.size(), own.size(),
              listing.c_str());
  EXPECT_LE(own.size(), 6u);
  // The receive loop (main), the sender, the event loop and the timers of contexts.
  EXPECT_THAT(own, ::testing::UnorderedElementsAre("kelpo-agent", "kelpo-sender", "kelpo-loop",
                                                   "kelpo-timer"));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0) << agent->Stderr();
}

}  // namespace
}  // namespace kelpo::e2e
