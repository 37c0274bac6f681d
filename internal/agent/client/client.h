// The connection client: keeps the agent attached to the control plane for the
// life of the process over one mutual-TLS Connect stream at a time, runs the tasks
// the server sends and streams their logs and results back, and forwards the state
// documents of the state runner.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/agent/client/observer.h"
#include "internal/agent/client/reconnect.h"
#include "internal/agent/client/send_queue.h"
#include "internal/agent/client/state_source.h"
#include "internal/agent/enroll/identity.h"
#include "internal/agent/outbox/outbox.h"
#include "internal/agent/task/task.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/core/thread.h"
#include "internal/core/waitable.h"
#include "kelpo/v1/agent.grpc.pb.h"
#include "pkg/nodestate/state.h"

namespace kelpo::client {

struct Options {
  std::string GRPCAddr;                // host:port
  std::string ServerName;              // TLS name to verify; empty: the host of GRPCAddr
  core::Duration HeartbeatInterval{};  // <= 0: 15 seconds
  std::string AgentVersion;
  // May be empty (no digest); called when each Register is built, once the channel has
  // connected, so it may wait for a digest still being computed.
  std::function<std::string()> AgentSHA256;
  // May be empty; called once per connection attempt, while the channel connects.
  std::function<std::string()> InitialFacts;
  std::shared_ptr<StateSource> State;    // may be null
  std::shared_ptr<core::Logger> Logger;  // null: core::DefaultLogger()
  // Told of each connection attempt, its outcome and each task; may be null.
  std::shared_ptr<ConnectionObserver> Observer;
  // Where task results wait until a stream has taken them; null keeps them in memory
  // only, so that a stop, a crash or an outage can lose them.
  std::shared_ptr<outbox::Outbox> Outbox;
  // No message larger than this many bytes is sent; <= 0: config's default.
  int64_t MaxMessageSize = 0;
  // The spread of each reconnect pause, a fraction from 0 to 1 (ReconnectSchedule).
  double ReconnectJitter = 0;
  // A connection registered at least this long starts the pauses again from 1 second;
  // <= 0: never.
  core::Duration ReconnectResetAfter{};
  // Times the reconnect pauses and the reset; null: core::SystemClock().
  std::shared_ptr<core::TimeSource> Clock;
  // Called on the receive thread each time the server acknowledges a Register; may be
  // empty. It must return promptly (hand longer work to a worker).
  std::function<void()> OnRegistered;
  // The timers of the heartbeat (start-up's event loop); null: the system clock's.
  std::shared_ptr<core::TimeSource> Timers;
};

// On a stop while connected, how long the sender may go on sending what is queued (and
// the results of tasks ending as they are cancelled) before the stream is closed.
inline constexpr core::Duration kStopDrainLimit = std::chrono::seconds(1);
// The state runner starts once the first connection has queued its Register or ended,
// and at the latest this long after Serve began (a connection attempt can hang).
inline constexpr core::Duration kStateStartLimit = std::chrono::seconds(5);

// The stack of each task and state-request worker. One thread per task with no limit
// means thousands of stacks at once: at the default of 8 MiB a 32-bit board runs out of
// address space near 380 tasks. The deepest path measured (bench_task_threads:
// collect-node-facts with its 16 KiB read buffer, then the result and its log line)
// uses 27 KiB in an optimised build and 34 KiB unoptimised under AddressSanitizer.
// Ten times that leaves margin for handlers to come (JSON decoding, more tools, C
// library calls that keep buffers on the stack), while 3,000 tasks take 750 MiB of
// address space for their stacks.
inline constexpr std::size_t kWorkerStackSize = 256 * 1024 * core::kStackScale;

// Client is built once by start-up and lives for the process. Serve runs on one
// thread (the receive loop runs there); ReportState may be called from any thread.
// Workers it starts (tasks, state requests, the state runner) are detached and hold
// the client through shared_ptr, so they may outlive Serve.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds the transport credentials (the identity's certificate and key as the
  // only client certificate, its CA as the only roots) and the send queue; starts
  // nothing. Invalid PEM surfaces as a failed connection.
  static std::shared_ptr<Client> New(const enroll::Identity& identity, task::Runner registry,
                                     Options options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and reconnects until ctx ends, pausing 1, 2, 4, 8, 16, then 30 seconds
  // after every connection, spread by ReconnectJitter; the pause is reset only after a
  // connection that stayed registered for ReconnectResetAfter. Always returns success
  // once ctx has ended.
  [[nodiscard]] core::Status Serve(const core::Context& ctx);

  // Runs one connection to its end. Success when it ended because ctx ended or
  // sending failed; otherwise the receive error.
  [[nodiscard]] core::Status Run(const core::Context& ctx);

  // Offers the document to the send queue without waiting; drops it (DEBUG record)
  // when the queue is full, and (WARN "state report too large; not sent") when it is
  // over the message limit.
  void ReportState(const std::string& domain, std::shared_ptr<const nodestate::State> state);

  // Sends a task result the way a task worker does: kept in the outbox first, then
  // offered to the current connection; what that does not take goes out after the next
  // Register (or, without an outbox, while the client keeps it in memory). May be
  // called from any thread, before or during Serve.
  void SendResult(const outbox::Result& result);

 private:
  // Responses are read as bytes and decoded here: a message that fails to decode is
  // then known as such and ends the connection, instead of leaving a call that
  // gRPC still holds open.
  using Stream = grpc::ClientReaderWriter<v1::ConnectRequest, grpc::ByteBuffer>;

  Client(std::shared_ptr<grpc::ChannelCredentials> creds, task::Runner registry, Options options);

  // Run, calling registered once the connection's Register is queued.
  [[nodiscard]] core::Status connect(const core::Context& ctx,
                                     const std::function<void()>& registered);
  // Sends from the queue until conn ends; on a stop (stop ended) then drains the queue
  // until it is empty and no task is running, or link ends, and half-closes the stream.
  // Right after the Register it sends the outbox's results.
  void sender(const core::Context& stop, const core::Context& conn, const core::Context& link,
              Stream* stream);
  // One message onto the stream; false (logged) when the stream is closed. `entry` is
  // the outbox entry the message carries: removed once written, released if not.
  // `more`: another message follows at once, so gRPC may hold this one back.
  bool send(Stream* stream, const v1::ConnectRequest& msg, uint64_t entry, bool more);
  // The outbox's results not yet on their way, oldest first; false when the stream
  // failed.
  bool sendOutbox(const core::Context& link, Stream* stream);
  class heartbeat;
  void handle(const core::Context& conn, const core::Context& link, v1::ConnectResponse& msg);
  // Results wait for room until `link` ends: at a stop that is the end of the drain.
  void runTask(const core::Context& conn, const core::Context& link, const v1::TaskCommand& cmd);
  size_t maxMessage() const;
  // The digests of State, or none without one.
  std::map<std::string, std::string> digests() const;
  ReportFunc reportFunc();

  const Options options_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  const task::Runner registry_;
  const std::shared_ptr<core::Logger> logger_;
  SendQueue queue_;
  // Task workers that have not yet queued their result, over all connections.
  std::atomic<int> running_tasks_{0};
  // Signalled once the first connection has queued its Register or has ended: the
  // state runner starts then.
  core::Notifier first_attempt_;
  // Set when a result went to the outbox because the queue was full: the sender sends
  // the outbox's results after its current message.
  std::atomic<bool> outbox_poked_{false};
};

}  // namespace kelpo::client
