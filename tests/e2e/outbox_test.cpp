// Task results that outlive the agent's process: the stop's drain against a server that
// is slow to read, a kill while results wait and a task runs, and messages too large
// for the server, which must cost neither the connection nor the heartbeats.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kInterrupted[] = "task interrupted: the agent stopped before it finished";

// What the outbox directory holds: the task ids of its results and of its running
// records.
struct OnDisk {
  std::set<std::string> results;
  std::set<std::string> running;
};

OnDisk ReadOutbox(const std::string& dir) {
  OnDisk out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".")) continue;
    auto text = core::ReadFile(e.path().string());
    if (!text) continue;  // removed meanwhile
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "a partial outbox entry: " << name;
      continue;
    }
    (j.value("running", false) ? out.running : out.results).insert(j.value("task_id", ""));
  }
  return out;
}

// A task that fails at once, with no log line, and a result of about `bytes`: its
// error names its unknown type, which is that long.
std::string BulkyType(size_t i, size_t bytes) {
  std::string type = "no-such-task-" + std::to_string(i) + "-";
  type.resize(bytes, 'x');
  return type;
}

// The agent's environment with the stand-ins in `bin` first on its PATH.
std::vector<std::string> StandInEnv(const std::string& bin) {
  const char* path = std::getenv("PATH");
  return {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
}

class OutboxTest : public ControlPlaneTest {
 protected:
  std::string outboxDir() const { return DataFile("outbox"); }

  // Waits until the agent has logged n records of msg.
  static bool waitForLogs(const ChildProcess& agent, const std::string& msg, size_t n,
                          std::chrono::milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      size_t seen = 0;
      for (const LogRecord& r : agent.Records()) seen += r.Msg() == msg;
      if (seen >= n) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Holds the server's reading, then sends n tasks that fail at once with results of
  // about `bytes` each, and waits until the agent has finished them all. Gives their ids.
  std::vector<std::string> finishBehindAStall(const ChildProcess& agent, size_t n, size_t bytes) {
    server_->HoldReading(true);
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(server_->Dispatch(BulkyType(i, bytes), {}));
    EXPECT_TRUE(waitForLogs(agent, "task failed", n)) << "the tasks did not all finish";
    return ids;
  }

  // Waits until every task of ids has a result on the server.
  bool waitForResults(const std::vector<std::string>& ids,
                      std::chrono::milliseconds timeout = kWait) const {
    return server_->WaitFor(
        [&](const Events& events) {
          std::set<std::string> got;
          for (const Event& e : events) {
            if (e.kind == Event::Kind::kTaskResult) got.insert(e.task_id);
          }
          for (const auto& id : ids) {
            if (!got.contains(id)) return false;
          }
          return true;
        },
        timeout);
  }

  // The first result of the task after event index `from`, if any.
  std::optional<Event> resultOf(const std::string& id, size_t from = 0) const {
    Events events = server_->Events();
    auto at = IndexOf(events, from, [&](const Event& e) {
      return e.kind == Event::Kind::kTaskResult && e.task_id == id;
    });
    if (!at) return std::nullopt;
    return events[*at];
  }
};

TEST_F(OutboxTest, EveryResultOfAStopReachesTheServerDuringTheDrainOrAfterTheNextStart) {
  constexpr size_t kTasks = 200;
  auto agent = StartAgent({"--pairing-token", kToken});
  ASSERT_TRUE(WaitForRegisters(1));
  const std::vector<std::string> ids = finishBehindAStall(*agent, kTasks, 40000);
  ASSERT_FALSE(HasFailure());
  const size_t waiting = ReadOutbox(outboxDir()).results.size();

  const auto signalled = Clock::now();
  agent->Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  server_->HoldReading(false);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
  const auto exit_after = Clock::now() - signalled;
  EXPECT_LT(exit_after, 3s) << "the stop took too long";
  size_t drained = 0;
  for (const auto& id : ids) drained += resultOf(id).has_value();
  auto kept = agent->WaitForLog("WARN", "task results not sent; kept for the next start", 0ms);

  auto again = StartAgent();
  ASSERT_TRUE(WaitForRegisters(2)) << "the second agent did not register";
  EXPECT_TRUE(waitForResults(ids)) << "results were lost";
  const size_t after_restart = kTasks - drained;
  std::printf(
      "%zu results: %zu waiting in the outbox at the signal, %zu sent by the drain, %zu after "
      "the restart (%s); exit %lld ms after the signal\n",
      kTasks, waiting, drained, after_restart,
      kept ? ("WARN results=" + kept->Get("results").value_or("?")).c_str() : "no WARN",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(exit_after).count()));
  EXPECT_GT(waiting, 0u) << "the stream took every result before the stop: nothing to show";
  if (after_restart > 0) {
    ASSERT_TRUE(kept) << "results were kept without the WARN";
    EXPECT_EQ(kept->Get("results"), std::to_string(after_restart));
  }

  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(kWait), 0);
  EXPECT_TRUE(ReadOutbox(outboxDir()).results.empty());
}

// A server that stays stalled through the whole drain: what was written into the
// stream is gone with it, everything else is named by the WARN and sent after the next
// start.
TEST_F(OutboxTest, AStopBehindAStalledServerKeepsTheUnsentResultsForTheNextStart) {
  constexpr size_t kTasks = 150;
  auto agent = StartAgent({"--pairing-token", kToken});
  ASSERT_TRUE(WaitForRegisters(1));
  finishBehindAStall(*agent, kTasks, 40000);
  ASSERT_FALSE(HasFailure());

  const auto signalled = Clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
  EXPECT_LT(Clock::now() - signalled, 3s) << "the stop took too long";
  const OnDisk disk = ReadOutbox(outboxDir());
  server_->HoldReading(false);
  ASSERT_FALSE(disk.results.empty());
  EXPECT_TRUE(disk.running.empty());
  auto kept = agent->WaitForLog("WARN", "task results not sent; kept for the next start", 0ms);
  ASSERT_TRUE(kept) << "results were kept without the WARN";
  EXPECT_EQ(kept->Get("results"), std::to_string(disk.results.size()));

  const size_t before = server_->Events().size();
  auto again = StartAgent();
  ASSERT_TRUE(WaitForRegisters(2));
  EXPECT_TRUE(waitForResults({disk.results.begin(), disk.results.end()}));
  for (const auto& id : disk.results) {
    auto r = resultOf(id, before);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->error,
              "task: unknown type " + core::Quote(BulkyType(std::stoul(id.substr(2)) - 1, 40000)));
  }
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(kWait), 0);
}

TEST_F(OutboxTest, AfterAKillTheQueuedResultsArriveAndTheRunningTaskAsInterrupted) {
  // A firmware update whose tool never ends while the agent lives: the task is running
  // when the agent is killed.
  tmp_.Write("standin-bin/rpi-eeprom-update",
             "#!/bin/sh\n"
             "[ \"$1\" = -a ] || exit 1\n"
             "echo 'updating'\n"
             "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n",
             0755);
  tmp_.Write("standin-bin/rpi-eeprom-config", "#!/bin/sh\nexit 1\n", 0755);
  auto agent = StartAgent({"--pairing-token", kToken}, StandInEnv(tmp_.Join("standin-bin")));
  ASSERT_TRUE(WaitForRegisters(1));
  const std::string running = server_->Dispatch("firmware-update", {});
  ASSERT_TRUE(WaitForCount(1, [&](const Event& e) {
    return e.kind == Event::Kind::kTaskLog && e.task_id == running &&
           e.line == "rpi-eeprom-update -a";
  })) << "the firmware update did not start";

  finishBehindAStall(*agent, 150, 60000);
  ASSERT_FALSE(HasFailure());
  // The sender is stuck behind the server's flow control by now.
  std::this_thread::sleep_for(300ms);
  const OnDisk disk = ReadOutbox(outboxDir());
  agent->Signal(SIGKILL);
  agent->WaitExit(kWait);
  server_->HoldReading(false);
  std::printf("%zu results and %zu running tasks in the outbox at the kill\n", disk.results.size(),
              disk.running.size());
  ASSERT_FALSE(disk.results.empty()) << "every result was on the wire: nothing to show here";
  EXPECT_EQ(disk.running, std::set<std::string>{running});

  const size_t before = server_->Events().size();
  auto again = StartAgent();
  ASSERT_TRUE(WaitForRegisters(2));
  std::vector<std::string> expected(disk.results.begin(), disk.results.end());
  expected.push_back(running);
  ASSERT_TRUE(waitForResults(expected)) << "a result kept at the kill did not arrive";
  const Events events = server_->Events();
  const size_t reg =
      *IndexOf(events, before, [](const Event& e) { return e.kind == Event::Kind::kRegister; });
  for (const auto& id : expected) {
    auto r = resultOf(id, before);
    ASSERT_TRUE(r) << id;
    EXPECT_GT(*IndexOf(events, before,
                       [&](const Event& e) {
                         return e.kind == Event::Kind::kTaskResult && e.task_id == id;
                       }),
              reg)
        << "a kept result went out before the Register";
  }
  auto interrupted = resultOf(running, before);
  EXPECT_FALSE(interrupted->success);
  EXPECT_EQ(interrupted->error, kInterrupted);
  EXPECT_TRUE(again->WaitForLog(
      [&](const LogRecord& r) {
        return r.Level() == "WARN" && r.Msg() == kInterrupted && r.Get("task_id") == running;
      },
      0ms));
  // Never run again.
  EXPECT_TRUE(
      OfTask(Events(events.begin() + static_cast<long>(before), events.end()), running).size() ==
      1);

  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(kWait), 0);
}

TEST_F(OutboxTest, DocumentsAndResultsOverTheMessageLimitCostNeitherTheStreamNorTheHeartbeats) {
  // An inventory of 150,000 packages: its state document and the apt-list result are
  // each about 12 MB, three times the limit.
  std::string packages;
  for (int i = 0; i < 150000; ++i) {
    packages +=
        fmt::format("fixture-package-with-a-long-name-{:06}\t1:2.36.1-8+deb12u{}\n", i, i % 10);
  }
  const std::string list = tmp_.Write("packages.txt", packages);
  tmp_.Write("standin-bin/dpkg-query", "#!/bin/sh\nexec cat " + list + "\n", 0755);
  tmp_.Write("standin-bin/apt", "#!/bin/sh\nexit 0\n", 0755);
  tmp_.Write("standin-bin/apt-get", "#!/bin/sh\nexit 0\n", 0755);
  auto agent = StartAgent({"--pairing-token", kToken, "--heartbeat-interval", "1s"},
                          StandInEnv(tmp_.Join("standin-bin")));
  ASSERT_TRUE(WaitForRegisters(1));

  server_->RequestStateReport({"apt", "storage", "facts"});
  auto too_large = agent->WaitForLog(
      [](const LogRecord& r) {
        return r.Level() == "WARN" && r.Msg() == "state report too large; not sent" &&
               r.Get("domain") == "apt";
      },
      120s);
  ASSERT_TRUE(too_large) << "no WARN for the apt document";
  EXPECT_GT(std::stoll(too_large->Get("bytes").value_or("0")), 12'000'000);
  for (const char* domain : {"storage", "facts"}) {
    EXPECT_TRUE(WaitForCount(
        1,
        [&](const Event& e) { return e.kind == Event::Kind::kStateReport && e.domain == domain; }))
        << "no report of " << domain;
  }
  EXPECT_EQ(
      WaitForCount(
          1,
          [](const Event& e) { return e.kind == Event::Kind::kStateReport && e.domain == "apt"; },
          0ms),
      false);

  // 150,000 packages take seconds to merge and encode under the sanitizers.
  const std::string id = server_->Dispatch("apt-list", {});
  ASSERT_TRUE(waitForResults({id}, 120s));
  auto result = resultOf(id);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->result_json, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      result->error, m,
      std::regex(R"(result of (\d+) bytes exceeds the message limit of 4194304 bytes)")))
      << result->error;
  EXPECT_GT(std::stoll(m[1]), 12'000'000);

  // The stream stayed up throughout, and beats on.
  const size_t beats = OfKind(server_->Events(), Event::Kind::kHeartbeat).size();
  EXPECT_TRUE(
      WaitForCount(beats + 2, [](const Event& e) { return e.kind == Event::Kind::kHeartbeat; }));
  EXPECT_EQ(OfKind(server_->Events(), Event::Kind::kRegister).size(), 1u);
  EXPECT_FALSE(agent->WaitForLog("WARN", "agent connection lost; reconnecting", 0ms));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

}  // namespace
}  // namespace kelpo::e2e
