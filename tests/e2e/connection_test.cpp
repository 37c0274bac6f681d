// The agent's connection to the agent service: what it registers with, heartbeats,
// reconnection after the stream ends, the send queue across connections, and the stop
// on a signal while a task runs.
#include <signal.h>

#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/crypto/sha256.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

using Clock = std::chrono::system_clock;

using ConnectionTest = ControlPlaneTest;

TEST_F(ConnectionTest, RegisterCarriesVersionBinaryDigestAndFacts) {
  auto agent = StartAgent({"--pairing-token", kToken});
  ASSERT_TRUE(WaitForRegisters(1));
  const Event reg = OfKind(server_->Events(), Event::Kind::kRegister).front();

  EXPECT_EQ(reg.agent_version, "0.0.22");
  EXPECT_EQ(reg.agent_sha256, crypto::SHA256Hex(ReadFile(testing::ProgramPath("kelpo-agent"))));
  nlohmann::json facts = nlohmann::json::parse(reg.facts_json, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << reg.facts_json;
  EXPECT_EQ(facts.value("hostname", ""), HostName());
  EXPECT_EQ(reg.node_id, enroll_->IssuedNodeIDs().at(0));
  EXPECT_TRUE(agent->WaitForLog("INFO", "registered with server", kWait));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

TEST_F(ConnectionTest, HeartbeatsFollowEveryIntervalAfterRegistering) {
  auto agent = StartAgent({"--pairing-token", kToken, "--heartbeat-interval", "1s"});
  ASSERT_TRUE(WaitForCount(4, [](const Event& e) { return e.kind == Event::Kind::kHeartbeat; }))
      << "fewer than 4 heartbeats";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);

  Events events = server_->Events();
  ASSERT_EQ(events.front().kind, Event::Kind::kRegister) << "something came before Register";
  Events beats = OfKind(events, Event::Kind::kHeartbeat);
  // Beats fall due at whole intervals after the connection started, so each one is
  // checked against its own due time rather than against the beat before it: one
  // late beat on a loaded machine does not make the next gap short. The lower bounds
  // leave room for the network only; the upper bound only tells a 1-second ticker
  // from the 15-second default.
  for (size_t i = 0; i < beats.size(); ++i) {
    const auto since_register = beats[i].time - events.front().time;
    const auto due = std::chrono::seconds(i + 1);
    EXPECT_GE(since_register, due - 500ms) << "heartbeat " << i << " came before its interval";
    EXPECT_LE(since_register, due + 10s) << "heartbeat " << i;
  }
}

TEST_F(ConnectionTest, ReconnectsAfterEachDropWithAPauseThatIsNeverReset) {
  auto agent = StartAgent({"--pairing-token", kToken, "--heartbeat-interval", "1s"});
  ASSERT_TRUE(WaitForRegisters(1));
  const std::string node = OfKind(server_->Events(), Event::Kind::kRegister).front().node_id;

  const std::vector<std::string> pauses = {"1s", "2s"};
  for (size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE("drop " + std::to_string(i + 1));
    // Let the connection live past a heartbeat, so a pause that a healthy connection
    // reset would show.
    const size_t beats = OfKind(server_->Events(), Event::Kind::kHeartbeat).size();
    ASSERT_TRUE(
        WaitForCount(beats + 1, [](const Event& e) { return e.kind == Event::Kind::kHeartbeat; }));

    const auto dropped_at = Clock::now();
    ASSERT_TRUE(server_->DropStream());
    auto warned = agent->WaitForLog(
        [&](const LogRecord& r) {
          return r.Level() == "WARN" && r.Msg() == "agent connection lost; reconnecting" &&
                 r.Get("backoff") == pauses[i];
        },
        kWait);
    ASSERT_TRUE(warned) << "no WARN with backoff=" << pauses[i];
    EXPECT_NE(warned->Get("err").value_or("").find("stream dropped by control plane"),
              std::string::npos)
        << warned->raw;

    ASSERT_TRUE(WaitForRegisters(i + 2)) << "the agent did not reconnect";
    const Event reg = OfKind(server_->Events(), Event::Kind::kRegister).back();
    EXPECT_EQ(reg.node_id, node);
    const auto pause = i == 0 ? 900ms : 1900ms;
    EXPECT_GE(reg.time - dropped_at, pause) << "reconnected before the pause had passed";
  }

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
  std::vector<std::string> backoffs;
  for (const LogRecord& r : agent->Records()) {
    if (r.Msg() == "agent connection lost; reconnecting") backoffs.push_back(*r.Get("backoff"));
  }
  EXPECT_EQ(backoffs, pauses);
}

// With the reset set (here through the environment, as the package's settings file
// does), a connection that stayed registered long enough starts the pauses again from
// 1 s, and one dropped right after its Register keeps them growing.
TEST_F(ConnectionTest, APauseResetsOnlyAfterAConnectionThatHeldLongEnough) {
  constexpr auto kHold = 1500ms;
  auto agent = StartAgent({"--pairing-token", kToken}, {"KELPO_AGENT_RECONNECT_RESET_AFTER=1500ms",
                                                        "KELPO_AGENT_RECONNECT_JITTER=0"});
  // Whether each connection lived past kHold before it was dropped.
  const bool drops[] = {true, true, false, true};
  for (size_t i = 0; i < std::size(drops); ++i) {
    SCOPED_TRACE("drop " + std::to_string(i + 1));
    ASSERT_TRUE(WaitForRegisters(i + 1)) << "the agent did not connect";
    const Event reg = OfKind(server_->Events(), Event::Kind::kRegister).back();
    if (drops[i]) std::this_thread::sleep_until(reg.time + kHold + 300ms);
    ASSERT_TRUE(server_->DropStream());
  }
  // The last pause, too, has been waited once the agent is back.
  ASSERT_TRUE(WaitForRegisters(std::size(drops) + 1)) << "the agent did not reconnect";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
  std::vector<std::string> backoffs;
  for (const LogRecord& r : agent->Records()) {
    if (r.Msg() == "agent connection lost; reconnecting") backoffs.push_back(*r.Get("backoff"));
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"1s", "1s", "2s", "1s"}));
}

// A reconnect setting in the environment that does not parse is logged and left at its
// default; the agent still connects.
TEST_F(ConnectionTest, AnUnusableReconnectSettingIsLoggedAndTheAgentConnects) {
  auto agent = StartAgent({"--pairing-token", kToken}, {"KELPO_AGENT_RECONNECT_JITTER=half"});
  ASSERT_TRUE(WaitForRegisters(1));
  auto warned = agent->WaitForLog("WARN", "setting ignored; using its default", kWait);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->Get("variable"), "KELPO_AGENT_RECONNECT_JITTER");
  EXPECT_EQ(warned->Get("err"), "invalid value \"half\": parse error");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

// Waits for the task's log line on the current agent service.
bool WaitForTaskLine(const devcp::AgentServer& server, const std::string& task_id,
                     const std::string& line) {
  return server.WaitFor(
      [&](const Events& events) {
        for (const Event& e : events) {
          if (e.kind == Event::Kind::kTaskLog && e.task_id == task_id && e.line == line) {
            return true;
          }
        }
        return false;
      },
      kWait);
}

// apt-list logs this line, then runs "apt", which the stand-in below makes print a line
// and block: the task is still running however long the test takes to act.
constexpr char kAptListMidway[] = "apt list --upgradable";

// The agent's environment with a stand-in "apt" first on its PATH.
std::vector<std::string> BlockingAptEnv(const kelpo::testing::TempDir& tmp) {
  tmp.Write("standin-bin/apt", "#!/bin/sh\necho 'Listing...'\nexec sleep 120\n", 0755);
  const char* path = std::getenv("PATH");
  return {"PATH=" + tmp.Join("standin-bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
}

TEST_F(ConnectionTest, MessagesQueuedWhileDisconnectedGoOutBeforeTheNextRegister) {
  auto agent = StartAgent({"--pairing-token", kToken}, BlockingAptEnv(tmp_));
  ASSERT_TRUE(WaitForRegisters(1));
  const std::string id = server_->Dispatch("apt-list", {});
  ASSERT_TRUE(WaitForTaskLine(*server_, id, kAptListMidway));

  const int port = grpc_port_;
  StopAgentServer();
  // The connection's end cancels the task; its result is queued with nobody to send it.
  auto failed = agent->WaitForLog(
      [&](const LogRecord& r) { return r.Msg() == "task failed" && r.Get("task_id") == id; },
      kWait);
  ASSERT_TRUE(failed) << "the cancelled task did not finish";
  ASSERT_NO_FATAL_FAILURE(StartAgentServer(port));

  ASSERT_TRUE(WaitForRegisters(1)) << "the agent did not come back";
  Events events = server_->Events();
  const size_t reg =
      *IndexOf(events, 0, [](const Event& e) { return e.kind == Event::Kind::kRegister; });
  ASSERT_GT(reg, 0u) << "nothing was sent ahead of Register";
  for (size_t i = 0; i < reg; ++i) {
    EXPECT_EQ(events[i].task_id, id) << "event " << i << " ahead of Register is not the task's";
  }
  const Event& result = events[reg - 1];
  ASSERT_EQ(result.kind, Event::Kind::kTaskResult);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, failed->Get("err"));
  EXPECT_EQ(result.result_json, "");
  EXPECT_TRUE(OfTask(Events(events.begin() + static_cast<long>(reg), events.end()), id).empty())
      << "part of the task's output came after Register";

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

class StopSignalTest : public ControlPlaneTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsCleanlyWhileATaskRuns) {
  auto agent = StartAgent({"--pairing-token", kToken}, BlockingAptEnv(tmp_));
  ASSERT_TRUE(WaitForRegisters(1));
  const std::string id = server_->Dispatch("apt-list", {});
  ASSERT_TRUE(WaitForTaskLine(*server_, id, kAptListMidway));
  ASSERT_TRUE(OfKind(server_->Events(), Event::Kind::kTaskResult).empty())
      << "apt-list finished before the signal";

  agent->Signal(GetParam());
  EXPECT_EQ(agent->WaitExit(kWait), 0);
  EXPECT_TRUE(agent->WaitForLog("INFO", "kelpo-agent stopped", std::chrono::milliseconds(0)))
      << agent->Stderr();
  EXPECT_FALSE(
      agent->WaitForLog("ERROR", "agent stopped with error", std::chrono::milliseconds(0)));
}

// A hang-up (the controlling terminal closed) stops the agent the same way.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

}  // namespace
}  // namespace kelpo::e2e
