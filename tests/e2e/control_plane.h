// The shared fixture of the end-to-end tests: a temporary directory, the development
// control plane (CA, enrollment endpoint, agent service) running in the test process
// on 127.0.0.1, and helpers that start the real agent against it and read what it sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kelpo-devcp/agent_server.h"
#include "cmd/kelpo-devcp/ca.h"
#include "cmd/kelpo-devcp/enroll_endpoint.h"
#include "internal/testing/child_process.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::e2e {

using namespace std::chrono_literals;

// Generous bound for any single event, so that a loaded machine under sanitizers
// never fails a test by slowness; no test measures speed against it.
inline constexpr std::chrono::milliseconds kWait = 20s;

// The pairing token the endpoint accepts unless a test says otherwise.
inline constexpr char kToken[] = "pairing-token-1";

using devcp::Event;
using testing::ChildProcess;
using testing::LogRecord;
using testing::ParseLogLine;
using Events = std::vector<Event>;

// The whole content of a file; a failure to read is a test failure and gives "".
std::string ReadFile(const std::string& path);
// The permission bits of a path, or -1 when it cannot be examined.
int FileMode(const std::string& path);
// This machine's host name as the kernel reports it.
std::string HostName();

// Events of one kind, or of one task, in arrival order.
Events OfKind(const Events& events, Event::Kind kind);
Events OfTask(const Events& events, const std::string& task_id);
// Index of the first event at or after `from` that satisfies pred, or nothing.
std::optional<size_t> IndexOf(const Events& events, size_t from,
                              const std::function<bool(const Event&)>& pred);

// ControlPlaneTest starts the CA and the agent service in SetUp, and the enrollment
// endpoint with the accepted tokens of Tokens() (a test may override it). The agent
// it starts uses DataDir() and the endpoint's CA as its extra enrollment trust.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  virtual std::vector<std::string> Tokens() const { return {kToken}; }

  // Starts (or, after StopAgentServer, restarts on the same port) the agent service.
  void StartAgentServer(int port = 0);
  void StopAgentServer();

  const std::string& DataDir() const { return data_dir_; }
  std::string DataFile(const std::string& name) const { return data_dir_ + "/" + name; }

  // The agent's command line against this control plane, with `extra` appended.
  std::vector<std::string> AgentArgs(const std::vector<std::string>& extra = {}) const;
  // Starts the agent with AgentArgs(extra) and the environment additions.
  std::unique_ptr<ChildProcess> StartAgent(const std::vector<std::string>& extra = {},
                                           const std::vector<std::string>& env = {}) const;

  // Ends an agent that StartAgent started, if any, with SIGTERM and expects it to
  // exit with 0.
  void StopAgent(ChildProcess* agent) const;

  // Enrolls the node with kToken through a first agent run, waits for its Register and
  // stops it with SIGTERM; gives the node ID it registered with ("" on failure).
  std::string EnrollOnce();

  // Waits until at least n events satisfy pred; true when they did within timeout.
  bool WaitForCount(size_t n, const std::function<bool(const Event&)>& pred,
                    std::chrono::milliseconds timeout = kWait) const;
  bool WaitForRegisters(size_t n) const;
  // Waits for the TaskResult of task_id and gives it.
  std::optional<Event> WaitForResult(const std::string& task_id) const;
  // The log lines received so far for task_id, in order.
  std::vector<std::string> TaskLines(const std::string& task_id) const;

  kelpo::testing::TempDir tmp_;
  std::shared_ptr<devcp::CA> ca_;
  std::unique_ptr<devcp::EnrollEndpoint> enroll_;
  std::unique_ptr<devcp::AgentServer> server_;
  int grpc_port_ = 0;
  std::string data_dir_;
};

}  // namespace kelpo::e2e
