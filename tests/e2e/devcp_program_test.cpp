// The kelpo-devcp program with the agent, the way the demo runs them: ephemeral ports
// announced in a file, tasks from the command line, and an exit after the results.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/selfupdate/fetcher.h"
#include "internal/core/text.h"
#include "internal/crypto/sha256.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

// Reads "enroll=PORT" and "grpc=PORT" once the file exists.
std::map<std::string, std::string> WaitForPorts(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FileMode(path) >= 0) {
      std::map<std::string, std::string> ports;
      for (const std::string& line : core::SplitLines(ReadFile(path))) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) ports[line.substr(0, eq)] = line.substr(eq + 1);
      }
      return ports;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no ports file " << path;
  return {};
}

TEST(DevcpProgramTest, RunsTasksForTheAgentAndExitsAfterTheirResults) {
  kelpo::testing::TempDir tmp;
  const std::string events_path = tmp.Join("events");
  ChildProcess devcp(testing::ProgramPath("kelpo-devcp"),
                     {"--dir", tmp.Join("ca"), "--enroll-port", "0", "--grpc-port", "0", "--token",
                      "demo-token", "--ports-file", tmp.Join("ports"), "--task",
                      "collect-node-facts", "--task", "nope", "--exit-after-results", "2"},
                     {.stdout_path = events_path});
  auto ports = WaitForPorts(tmp.Join("ports"));
  ASSERT_TRUE(ports.contains("enroll") && ports.contains("grpc"));

  ChildProcess agent(
      testing::ProgramPath("kelpo-agent"),
      {"--data-dir", tmp.Join("agent"), "--enroll-url",
       "https://127.0.0.1:" + ports["enroll"] + "/api/v1/agent/enroll", "--grpc-addr",
       "127.0.0.1:" + ports["grpc"], "--enroll-ca-file", tmp.Join("ca/ca.pem")},
      {.env = {"KELPO_AGENT_PAIRING_TOKEN=demo-token"}});
  EXPECT_EQ(devcp.WaitExit(kWait), 0) << devcp.Stderr();
  EXPECT_TRUE(devcp.WaitForLog("INFO", "task results complete", std::chrono::milliseconds(0)));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(kWait), 0);

  std::map<std::string, LogRecord> results;
  std::optional<LogRecord> reg;
  for (const std::string& line : core::SplitLines(ReadFile(events_path))) {
    auto rec = ParseLogLine(line);
    ASSERT_TRUE(rec) << "not an event line: " << line;
    if (rec->Get("event") == "task_result") results[rec->Get("task_id").value_or("")] = *rec;
    if (rec->Get("event") == "register" && !reg) reg = rec;
  }
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Get("version"), "0.0.22");
  ASSERT_TRUE(results.contains("t-1") && results.contains("t-2"));
  EXPECT_EQ(results["t-1"].Get("success"), "true");
  nlohmann::json facts =
      nlohmann::json::parse(results["t-1"].Get("result_json").value_or(""), nullptr, false);
  ASSERT_TRUE(facts.is_object());
  EXPECT_EQ(facts.value("hostname", ""), HostName());
  EXPECT_EQ(results["t-2"].Get("success"), "false");
  EXPECT_EQ(results["t-2"].Get("error"), R"(task: unknown type "nope")");
}

// An executable given on the command line is served to the agent's fetcher under its
// version and the digest the program logs.
TEST(DevcpProgramTest, ServesTheAgentBinaryOfItsCommandLine) {
  kelpo::testing::TempDir tmp;
  std::string bytes(200 * 1024 + 3, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 251);
  const std::string file = tmp.Write("kelpo-agent-0.0.23", bytes);
  ChildProcess devcp(testing::ProgramPath("kelpo-devcp"),
                     {"--dir", tmp.Join("ca"), "--enroll-port", "0", "--grpc-port", "0",
                      "--ports-file", tmp.Join("ports"), "--agent-binary", "0.0.23=" + file});
  auto ports = WaitForPorts(tmp.Join("ports"));
  ASSERT_TRUE(ports.contains("grpc"));
  auto ready = devcp.WaitForLog("INFO", "agent binary ready", kWait);
  ASSERT_TRUE(ready) << devcp.Stderr();
  const std::string sha = crypto::SHA256Hex(bytes);
  EXPECT_EQ(ready->Get("sha256"), sha);
  EXPECT_EQ(ready->Get("version"), "0.0.23");
  EXPECT_EQ(ready->Get("bytes"), std::to_string(bytes.size()));

  auto ca = devcp::CA::Open(tmp.Join("ca"));
  ASSERT_TRUE(ca) << ca.error().Message();
  auto client = (*ca)->IssueClient("node-a");
  ASSERT_TRUE(client) << client.error().Message();
  auto fetcher = selfupdate::NewGRPCFetcher(
      enroll::Identity{client->CertPEM, client->KeyPEM, (*ca)->CertPEM(), "node-a"},
      "127.0.0.1:" + ports["grpc"], "localhost");
  std::string got;
  auto st = fetcher->Fetch(core::Context::Background(), "0.0.23", sha, [&](std::string_view b) {
    got += b;
    return core::Status();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, bytes);

  st = fetcher->Fetch(core::Context::Background(), "0.0.24", sha,
                      [](std::string_view) { return core::Status(); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("rpc error: code = NotFound desc = "));

  devcp.Signal(SIGTERM);
  EXPECT_EQ(devcp.WaitExit(kWait), 0);
}

TEST(DevcpProgramTest, RefusesAnAgentBinaryItCannotServe) {
  kelpo::testing::TempDir tmp;
  struct Case {
    std::string value;
    int want_status;
    std::string want_err;
  };
  const Case cases[] = {
      {"0.0.23", 2, "--agent-binary \"0.0.23\": want VERSION=PATH"},
      {fmt::format("={}", tmp.Join("x")), 2, "want VERSION=PATH"},
      {fmt::format("0.0.23={}", tmp.Join("missing")), 1,
       fmt::format("--agent-binary 0.0.23: open {}: no such file or directory",
                   tmp.Join("missing"))},
  };
  for (const auto& c : cases) {
    auto out = ChildProcess::Run(testing::ProgramPath("kelpo-devcp"),
                                 {"--dir", tmp.Join("ca"), "--enroll-port", "0", "--grpc-port", "0",
                                  "--agent-binary", c.value});
    EXPECT_EQ(out.status, c.want_status) << c.value;
    EXPECT_THAT(out.err, ::testing::HasSubstr(c.want_err)) << c.value;
  }
}

}  // namespace
}  // namespace kelpo::e2e
