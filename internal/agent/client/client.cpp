#include "internal/agent/client/client.h"

#include <fmt/format.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/client/channel.h"
#include "internal/agent/client/wire_text.h"
#include "internal/agent/config/config.h"
#include "internal/core/memory.h"
#include "internal/core/thread.h"
#include "internal/core/timer_scheduler.h"

namespace kelpo::client {
namespace {

// startThread runs fn on a new thread; the system refusing one (a resource limit)
// is an error, not an exception.
core::Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return core::Fail(core::Errorf("client: start worker: {}", core::ErrnoText(e.code().value())));
  }
}

[[nodiscard]] core::Status startDetached(std::function<void()> fn) {
  auto t = startThread(std::move(fn));
  if (!t) return core::Fail(t.error());
  t->detach();
  return {};
}

// startWorker runs fn on a detached task or state-request worker with a stack of
// kWorkerStackSize. Its captures (a task's command and parameters) are released
// before the worker counts as ended, so that the end of a burst finds them freed.
[[nodiscard]] core::Status startWorker(std::function<void()> fn) {
  auto st = core::StartDetached(kWorkerStackSize,
                                [fn = std::move(fn), work = core::BeginWork()]() mutable {
                                  fn();
                                  fn = nullptr;
                                  work.Release();
                                });
  if (!st) return core::Fail(core::Wrapf(st.error(), "client: start worker: {}", st.error()));
  return {};
}

void setDigests(google::protobuf::Map<std::string, std::string>* out,
                const std::map<std::string, std::string>& digests) {
  for (const auto& [domain, digest] : digests) {
    (*out)[ToValidUTF8(domain)] = ToValidUTF8(digest);
  }
}

// factsCollection runs InitialFacts on a thread of its own from the start of a
// connection attempt, so that its probes (a process or two) overlap the channel's
// connection and TLS handshake instead of following them. Without a thread the facts
// are collected at once, on the caller's.
class factsCollection {
 public:
  explicit factsCollection(const std::function<std::string()>& fn) {
    if (!fn) return;
    auto t = startThread([this, fn] { text_ = fn(); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      text_ = fn();
    }
  }
  factsCollection(const factsCollection&) = delete;
  factsCollection& operator=(const factsCollection&) = delete;
  ~factsCollection() {
    if (thread_.joinable()) thread_.join();
  }

  // The facts text, once collected.
  std::string Take() {
    if (thread_.joinable()) thread_.join();
    return std::move(text_);
  }

 private:
  std::string text_;
  std::thread thread_;
};

// connectionWorkers ends a connection's own workers on every way out of Run:
// cancelling the connection context stops them, then they are joined.
class connectionWorkers {
 public:
  explicit connectionWorkers(core::Context conn) : conn_(std::move(conn)) {}
  connectionWorkers(const connectionWorkers&) = delete;
  connectionWorkers& operator=(const connectionWorkers&) = delete;
  ~connectionWorkers() { StopAndJoin(); }

  [[nodiscard]] core::Status Start(std::function<void()> fn) {
    auto t = startThread(std::move(fn));
    if (!t) return core::Fail(t.error());
    threads_.push_back(std::move(*t));
    return {};
  }

  void StopAndJoin() {
    conn_.Cancel();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  core::Context conn_;
  std::vector<std::thread> threads_;
};

// waitConnected waits until the channel is connected (true), has failed to connect,
// or conn has ended (false). Polled in short slices so that the end of conn is seen
// promptly; a change of state is seen at once.
bool waitConnected(grpc::Channel& channel, const core::Context& conn) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (conn.Done()) return false;
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + kSlice);
    state = channel.GetState(true);
  }
  return true;
}

const std::string& connectMethod() {
  static const std::string name = fmt::format("/{}/Connect", v1::AgentService::service_full_name());
  return name;
}

// decode parses one message as the server framed it; false when the bytes are not a
// valid ConnectResponse (truncated, or a text field that is not UTF-8).
bool decode(grpc::ByteBuffer& raw, v1::ConnectResponse& msg) {
  grpc::ProtoBufferReader reader(&raw);
  return reader.status().ok() && msg.ParseFromZeroCopyStream(&reader);
}

}  // namespace

std::shared_ptr<Client> Client::New(const enroll::Identity& identity, task::Runner registry,
                                    Options options) {
  return std::shared_ptr<Client>(
      new Client(NewCredentials(identity), std::move(registry), std::move(options)));
}

Client::Client(std::shared_ptr<grpc::ChannelCredentials> creds, task::Runner registry,
               Options options)
    : options_(std::move(options)),
      creds_(std::move(creds)),
      registry_(std::move(registry)),
      logger_(options_.Logger ? options_.Logger : core::DefaultLogger()) {}

core::Status Client::Serve(const core::Context& ctx) {
  if (options_.State) {
    auto self = shared_from_this();
    auto state = options_.State;
    auto started = startDetached([self, state, ctx] {
      // The runner's first collections run the probes one after another (a few
      // processes, seconds of CPU for the package inventory): they wait until the first
      // connection has queued its Register, or has ended, so that they do not delay
      // it. Register then carries the digests known so far, possibly none.
      core::Context gate = core::Context::WithTimeout(ctx, kStateStartLimit);
      (void)core::WaitAny(gate, {&self->first_attempt_});
      if (ctx.Done()) return;
      state->Run(ctx, self->reportFunc());
    });
    if (!started) logger_->Error("state runner not started", {core::ErrAttr(started.error())});
  }
  core::Duration pause = std::chrono::seconds(1);
  for (;;) {
    if (options_.Observer) options_.Observer->Connecting(options_.GRPCAddr);
    core::Status st = Run(ctx);
    first_attempt_.Notify();
    if (ctx.Done()) return {};
    if (!st) {
      logger_->Warn("agent connection lost; reconnecting",
                    {core::ErrAttr(st.error()), core::Attr("backoff", pause)});
    }
    if (options_.Observer) options_.Observer->Reconnecting(options_.GRPCAddr, pause);
    if (!ctx.WaitFor(pause)) return {};
    pause = std::min(pause * 2, kMaxReconnectPause);
  }
}

core::Status Client::Run(const core::Context& ctx) {
  factsCollection facts(options_.InitialFacts);
  std::shared_ptr<grpc::Channel> channel =
      NewChannel(options_.GRPCAddr, options_.ServerName, creds_);
  const grpc::internal::RpcMethod method(connectMethod().c_str(),
                                         grpc::internal::RpcMethod::BIDI_STREAMING, channel);

  core::Context conn = core::Context::WithCancel(ctx);
  grpc::ClientContext call;
  // The stream's own switch. It ends with the connection, except on a stop once the
  // sender runs: the sender then drains the queue, and the stream ends when the
  // server has closed it or kStopDrainLimit after the stop, whichever comes first.
  core::Context link = core::Context::WithCancel(core::Context::Background());
  core::OnDoneHandle cancel_call = link.OnDone([&call] { call.TryCancel(); });
  std::atomic<bool> draining{false};
  core::OnDoneHandle end_link = conn.OnDone([&ctx, &draining, link] {
    if (!draining || !ctx.Done()) {
      link.Cancel();
      return;
    }
    const auto& timers = core::SystemScheduler();
    timers->Schedule(timers->MonotonicNow() + kStopDrainLimit, [link] { link.Cancel(); });
  });
  std::unique_ptr<Stream> stream(
      grpc::internal::ClientReaderWriterFactory<v1::ConnectRequest, grpc::ByteBuffer>::Create(
          channel.get(), method, &call));

  connectionWorkers workers(conn);
  // The stream counts as open once the channel has connected. Until then nothing is
  // handed to it, so a refused connection costs no queued message; its call then
  // fails on its own and the receive loop below reads the reason.
  if (waitConnected(*channel, conn)) {
    if (options_.Observer) options_.Observer->Connected(options_.GRPCAddr);
    Stream* s = stream.get();
    draining = true;
    if (auto st = workers.Start([this, ctx, conn, link, s] { sender(ctx, conn, link, s); }); !st) {
      link.Cancel();
      workers.StopAndJoin();
      (void)stream->Finish();
      return st;
    }

    v1::ConnectRequest reg;
    v1::Register* r = reg.mutable_register_();
    r->set_agent_version(options_.AgentVersion);
    if (options_.InitialFacts) r->set_facts_json(ToValidUTF8(facts.Take()));
    r->set_agent_sha256(options_.AgentSHA256);
    setDigests(r->mutable_state_digests(), digests());
    // When the connection ends first, its receive loop below ends at once too.
    (void)queue_.Push(std::move(reg), conn);
    first_attempt_.Notify();

    if (auto st = workers.Start([this, conn] { heartbeat(conn); }); !st) {
      workers.StopAndJoin();
      (void)stream->Finish();
      return st;
    }
  }

  grpc::ByteBuffer raw;
  v1::ConnectResponse msg;
  bool malformed = false;
  while (stream->Read(&raw)) {
    if (!decode(raw, msg)) {
      malformed = true;
      break;
    }
    raw.Clear();
    handle(conn, msg);
    msg.Clear();
  }
  bool ended = conn.Done();
  if (malformed) {
    // The call is still open at the server; cancelling it is what lets Finish return.
    workers.StopAndJoin();
    (void)stream->Finish();
    if (ended) return {};
    return core::Fail(RPCError(
        grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode a message from the server")));
  }
  // Read has failed, so the call is over and its status is at hand; take it before
  // cancelling, which would replace it with a cancellation.
  grpc::Status status = stream->Finish();
  workers.StopAndJoin();
  if (ended) return {};
  if (status.ok()) return core::Fail(core::Error("server closed the stream"));
  return core::Fail(RPCError(status));
}

void Client::sender(const core::Context& stop, const core::Context& conn, const core::Context& link,
                    Stream* stream) {
  for (;;) {
    std::optional<v1::ConnectRequest> msg = queue_.Pop(conn);
    if (!msg) break;
    if (!send(stream, *msg)) {
      conn.Cancel();
      return;
    }
  }
  if (!stop.Done() || link.Done()) return;
  // A stop: what was queued before it, and the results of the tasks it cancels, still
  // go out in order while the stream lasts. The half-close then lets the server end
  // the call at once.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  for (;;) {
    std::optional<v1::ConnectRequest> msg = queue_.TryPop();
    if (msg) {
      if (!send(stream, *msg)) return;
      continue;
    }
    if (running_tasks_.load() == 0) break;
    if (!link.WaitFor(kPoll)) return;
  }
  (void)stream->WritesDone();
}

bool Client::send(Stream* stream, const v1::ConnectRequest& msg) {
  // Let gRPC coalesce while more is waiting; the last waiting message goes without
  // the hint, which flushes everything before it.
  grpc::WriteOptions opts;
  if (queue_.HasMore()) opts.set_buffer_hint();
  if (stream->Write(msg, opts)) return true;
  logger_->Debug("stream send failed",
                 {core::ErrAttr(core::Error("write to stream failed: stream closed"))});
  return false;
}

void Client::heartbeat(const core::Context& conn) {
  const core::Duration interval = options_.HeartbeatInterval > core::Duration::zero()
                                      ? options_.HeartbeatInterval
                                      : config::kDefaultHeartbeatInterval;
  auto next = core::Clock::now() + interval;
  for (;;) {
    if (!conn.WaitFor(next - core::Clock::now())) return;
    v1::ConnectRequest msg;
    setDigests(msg.mutable_heartbeat()->mutable_state_digests(), digests());
    if (!queue_.Push(std::move(msg), conn)) return;
    // Like a ticker: beats that fell due while waiting for room are skipped, not
    // sent in a burst.
    next += interval;
    auto now = core::Clock::now();
    while (next <= now) next += interval;
  }
}

void Client::handle(const core::Context& conn, v1::ConnectResponse& msg) {
  switch (msg.msg_case()) {
    case v1::ConnectResponse::kRegistered:
      logger_->Info("registered with server", {core::Attr("node_id", msg.registered().node_id())});
      if (options_.OnRegistered) options_.OnRegistered();
      return;
    case v1::ConnectResponse::kTask: {
      auto self = shared_from_this();
      auto cmd = std::make_shared<v1::TaskCommand>(std::move(*msg.mutable_task()));
      running_tasks_.fetch_add(1);
      auto started = startWorker([self, conn, cmd] {
        self->runTask(conn, *cmd);
        self->running_tasks_.fetch_sub(1);
      });
      if (!started) {
        running_tasks_.fetch_sub(1);
        // The server still learns the task's fate; the receive loop must not wait.
        logger_->Error("task failed",
                       {core::Attr("task_id", cmd->task_id()), core::ErrAttr(started.error())});
        v1::ConnectRequest res;
        v1::TaskResult* tr = res.mutable_task_result();
        tr->set_task_id(cmd->task_id());
        tr->set_success(false);
        tr->set_error(started.error().Message());
        (void)queue_.TryPush(std::move(res));
      }
      return;
    }
    case v1::ConnectResponse::kRequestStateReport: {
      if (!options_.State) return;
      auto self = shared_from_this();
      auto state = options_.State;
      std::vector<std::string> domains(msg.request_state_report().domains().begin(),
                                       msg.request_state_report().domains().end());
      auto started = startWorker([self, state, conn, domains = std::move(domains)] {
        state->RequestReport(conn, domains, self->reportFunc());
      });
      if (!started) {
        logger_->Warn("state request not started", {core::ErrAttr(started.error())});
      }
      return;
    }
    case v1::ConnectResponse::MSG_NOT_SET:
      return;
  }
}

void Client::runTask(const core::Context& conn, const v1::TaskCommand& cmd) {
  const std::string& id = cmd.task_id();
  logger_->Info("running task", {core::Attr("task_id", id), core::Attr("type", cmd.type())});

  // A line that finds no room before the connection ends is dropped.
  core::LogFunc log = [self = shared_from_this(), conn, id](std::string_view line) {
    v1::ConnectRequest m;
    v1::TaskLog* l = m.mutable_task_log();
    l->set_task_id(id);
    l->set_line(ToValidUTF8(std::string(line)));
    (void)self->queue_.Push(std::move(m), conn);
  };
  task::Params params(cmd.params().begin(), cmd.params().end());
  if (options_.Observer) options_.Observer->TaskStarted();
  core::Result<std::string> result = [&] {
    const task::TaskIDScope scope(id);
    return registry_.Run(conn, cmd.type(), params, log);
  }();
  if (options_.Observer) options_.Observer->TaskEnded();
  if (!result && result.error().Is(task::ResultDeferred())) {
    logger_->Info("task result deferred",
                  {core::Attr("task_id", id), core::Attr("reason", result.error().Message())});
    return;
  }

  v1::ConnectRequest m;
  v1::TaskResult* r = m.mutable_task_result();
  r->set_task_id(id);
  r->set_success(result.has_value());
  if (result) {
    r->set_result_json(ToValidUTF8(std::move(*result)));
  } else {
    r->set_error(ToValidUTF8(result.error().Message()));
    logger_->Error("task failed", {core::Attr("task_id", id), core::ErrAttr(result.error())});
  }
  (void)queue_.Push(std::move(m), conn);
}

bool Client::SendTaskResult(const std::string& task_id, const core::Result<std::string>& result) {
  v1::ConnectRequest m;
  v1::TaskResult* r = m.mutable_task_result();
  r->set_task_id(ToValidUTF8(task_id));
  r->set_success(result.has_value());
  if (result) {
    r->set_result_json(ToValidUTF8(*result));
  } else {
    r->set_error(ToValidUTF8(result.error().Message()));
  }
  return queue_.TryPush(std::move(m));
}

void Client::ReportState(const std::string& domain, std::shared_ptr<const nodestate::State> state) {
  if (!state) return;
  core::Result<std::string> payload = state->Payload();
  if (!payload) {
    logger_->Warn("state report: encode payload",
                  {core::Attr("domain", domain), core::ErrAttr(payload.error())});
    return;
  }
  v1::ConnectRequest m;
  v1::StateReport* r = m.mutable_state_report();
  r->set_domain(ToValidUTF8(domain));
  r->set_payload_json(ToValidUTF8(std::move(*payload)));
  r->set_digest(ToValidUTF8(state->Digest()));
  if (!queue_.TryPush(std::move(m))) {
    logger_->Debug("state report dropped: send buffer full or disconnected",
                   {core::Attr("domain", domain)});
  }
}

std::map<std::string, std::string> Client::digests() const {
  if (!options_.State) return {};
  return options_.State->Digests();
}

ReportFunc Client::reportFunc() {
  return [self = shared_from_this()](const std::string& domain,
                                     std::shared_ptr<const nodestate::State> state) {
    self->ReportState(domain, std::move(state));
  };
}

}  // namespace kelpo::client
