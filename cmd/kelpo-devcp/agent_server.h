// The development control plane's AgentService: one mutual-TLS gRPC server that records
// what a connected agent sends, hands it tasks and state requests, and serves agent
// executables for self-update. A development and test tool, not a production server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"

namespace kelpo::devcp {

// Event is one message an agent sent, as the server recorded it.
struct Event {
  enum class Kind { kRegister, kHeartbeat, kTaskLog, kTaskResult, kStateReport, kFetchBinary };

  Kind kind = Kind::kRegister;
  std::chrono::system_clock::time_point time;
  // The subject common name of the sender's client certificate.
  std::string node_id;

  // kRegister: agent_version, agent_sha256, facts_json, digests.
  // kHeartbeat: digests.
  std::string agent_version;
  std::string agent_sha256;
  std::string facts_json;
  std::map<std::string, std::string> digests;

  // kTaskLog: task_id, line. kTaskResult: task_id, success, error, result_json.
  std::string task_id;
  std::string line;
  bool success = false;
  std::string error;
  std::string result_json;

  // kStateReport: domain, digest, payload_json.
  std::string domain;
  std::string digest;
  std::string payload_json;

  // kFetchBinary: version, sha256 (as requested), found.
  std::string version;
  std::string sha256;
  bool found = false;

  // The event as one key=value line without its line end, starting with time and event.
  std::string Line() const;
};

std::string_view KindName(Event::Kind kind);

// The TLS material of the server: the CA that client certificates must chain to, and
// the server's own certificate chain and private key, all PEM.
struct ServerTls {
  std::string client_ca_pem;
  std::string cert_chain_pem;
  std::string key_pem;
};

struct AgentServerOptions {
  // Address to listen on; an IPv6 literal may be given with or without brackets.
  std::string host = "127.0.0.1";
  // 0 picks a free port; Port() tells which.
  int port = 0;
  // Receives one line per event; nothing is written when null. Must outlive the server.
  std::ostream* events = nullptr;
  // Notices about streams and refusals; the process's default logger when null.
  std::shared_ptr<core::Logger> logger;
  // Called after each event is recorded, on the thread that received it, outside any
  // lock of the server. Must not block for long, and must not call Shutdown, which
  // waits for that very thread.
  std::function<void(const Event&)> on_event;
};

// AgentServer serves AgentService over mutual TLS on a synchronous gRPC server. One
// agent stream is current at a time; a newer stream replaces (ends) the older one.
// Tasks and state requests wait until the current stream has registered, and any
// that could not be written on a stream that ended are sent on the next one.
// All public methods are safe to call from any thread. Destruction shuts down.
class AgentServer {
 public:
  using EventPredicate = std::function<bool(const std::vector<Event>&)>;

  [[nodiscard]] static core::Result<std::unique_ptr<AgentServer>> Start(const ServerTls& tls,
                                                                        AgentServerOptions options);

  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;
  ~AgentServer();

  // The port the server listens on.
  int Port() const;

  // Queues a task for the current registered stream (or the next one) and returns its
  // task id, "t-1", "t-2", ...
  std::string Dispatch(const std::string& type, const std::map<std::string, std::string>& params);
  // Queues a RequestStateReport for the given domains.
  void RequestStateReport(const std::vector<std::string>& domains);
  // Ends the current stream with UNAVAILABLE; the agent is expected to reconnect.
  // Returns false when no stream was open.
  bool DropStream();
  // While held, no message is read from any agent stream: what the agent writes backs
  // up in the transport's flow control, as with a slow or stalled server. Tasks and
  // state requests still go out. Off at the start.
  void HoldReading(bool hold);

  // Makes an executable available to FetchAgentBinary under this version and digest;
  // a request for any other version or digest (none included) ends with NOT_FOUND.
  void SetAgentBinary(const std::string& version, const std::string& sha256, std::string bytes);

  // A copy of every event recorded so far, in the order received.
  std::vector<Event> Events() const;
  // Waits until pred holds for the recorded events or timeout passes; true when it held.
  // pred runs under the event lock and must not call back into the server.
  bool WaitFor(const EventPredicate& pred, core::Duration timeout) const;

  // Ends every open stream and stops the server promptly. Idempotent.
  void Shutdown();

 private:
  class Impl;
  explicit AgentServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelpo::devcp
