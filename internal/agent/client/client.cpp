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
#include "internal/agent/client/message_limit.h"
#include "internal/agent/client/task_log.h"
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

v1::ConnectRequest resultMessage(const outbox::Result& r) {
  v1::ConnectRequest m;
  v1::TaskResult* tr = m.mutable_task_result();
  tr->set_task_id(ToValidUTF8(r.TaskID));
  tr->set_success(r.Success);
  tr->set_error(ToValidUTF8(r.Error));
  tr->set_result_json(ToValidUTF8(r.ResultJSON));
  return m;
}

outbox::Result resultOf(const v1::TaskResult& tr) {
  outbox::Result r;
  r.TaskID = tr.task_id();
  r.Success = tr.success();
  r.Error = tr.error();
  r.ResultJSON = tr.result_json();
  return r;
}

// factsCollection runs InitialFacts on a thread of its own from the start of a
// connection attempt, so that its probes (a process or two) overlap the channel's
// connection and TLS handshake instead of following them. Without a thread the facts
// are collected at once, on the caller's.
class factsCollection {
 public:
  explicit factsCollection(const std::function<std::string()>& fn) {
    if (!fn) return;
    auto t = startThread([this, fn] {
      core::SetThreadName("kelpo-facts");
      text_ = fn();
    });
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
      core::SetThreadName("kelpo-state");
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
  // At a stop, what the drain could not send waits in the outbox for the next start,
  // and so do the tasks still running, which it reports as interrupted.
  auto kept = [this] {
    if (!options_.Outbox) return;
    const size_t results = options_.Outbox->Results();
    const size_t running = options_.Outbox->Running();
    if (results == 0 && running == 0) return;
    logger_->Warn("task results not sent; kept for the next start",
                  {core::Attr("results", static_cast<uint64_t>(results)),
                   core::Attr("running", static_cast<uint64_t>(running))});
  };
  ReconnectSchedule schedule(options_.ReconnectJitter, options_.ReconnectResetAfter);
  const std::shared_ptr<core::TimeSource> clock =
      options_.Clock ? options_.Clock : core::SystemClock();
  for (;;) {
    if (options_.Observer) options_.Observer->Connecting(options_.GRPCAddr);
    // Set by a timer armed when the Register is queued: the connection then counts as
    // held long once it has stayed up for ResetAfter, however it ends.
    std::atomic<bool> held_long{false};
    std::unique_ptr<core::Timer> hold;
    core::Status st = connect(ctx, [&] {
      if (schedule.ResetAfter() <= core::Duration::zero()) return;
      hold = clock->AfterFunc(schedule.ResetAfter(), [&held_long] { held_long = true; });
    });
    hold.reset();
    first_attempt_.Notify();
    if (ctx.Done()) {
      kept();
      return {};
    }
    const core::Duration pause = schedule.Next(held_long);
    if (!st) {
      logger_->Warn("agent connection lost; reconnecting",
                    {core::ErrAttr(st.error()), core::Attr("backoff", pause)});
    }
    if (options_.Observer) options_.Observer->Reconnecting(options_.GRPCAddr, pause);
    core::Notifier elapsed;
    auto timer = clock->AfterFunc(pause, [&elapsed] { elapsed.Notify(); });
    if (core::WaitAny(ctx, {&elapsed}) == nullptr) {
      kept();
      return {};
    }
  }
}

core::Status Client::Run(const core::Context& ctx) { return connect(ctx, nullptr); }

core::Status Client::connect(const core::Context& ctx, const std::function<void()>& registered) {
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
  // Beats from the Register on, until Run returns.
  std::unique_ptr<heartbeat> beats;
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
    if (options_.AgentSHA256) r->set_agent_sha256(ToValidUTF8(options_.AgentSHA256()));
    setDigests(r->mutable_state_digests(), digests());
    if (size_t bytes = MessageBytes(reg); bytes > maxMessage()) {
      // The facts are the only part that can grow; without them the server still
      // learns who connected, as when they could not be encoded.
      logger_->Warn("register too large; facts left out",
                    {core::Attr("bytes", static_cast<uint64_t>(bytes))});
      r->clear_facts_json();
    }
    // When the connection ends first, its receive loop below ends at once too.
    if (queue_.Push(std::move(reg), conn) && registered) registered();
    first_attempt_.Notify();

    beats = std::make_unique<heartbeat>(shared_from_this(), conn);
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
    handle(conn, link, msg);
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
  core::SetThreadName("kelpo-sender");
  // Right after the Register, ahead of what was queued since, the results of the
  // outbox that no message in the queue carries.
  auto sendOne = [&](const v1::ConnectRequest& msg, uint64_t entry) {
    if (!send(stream, msg, entry, queue_.HasMore())) return false;
    bool replay = msg.has_register_() || outbox_poked_.exchange(false);
    return !replay || sendOutbox(link, stream);
  };
  for (;;) {
    uint64_t entry = 0;
    std::optional<v1::ConnectRequest> msg = queue_.Pop(conn, &entry);
    if (!msg) break;
    if (!sendOne(*msg, entry)) {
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
    uint64_t entry = 0;
    std::optional<v1::ConnectRequest> msg = queue_.TryPop(&entry);
    if (msg) {
      if (!sendOne(*msg, entry)) return;
      continue;
    }
    if (running_tasks_.load() == 0) break;
    if (!link.WaitFor(kPoll)) return;
  }
  (void)stream->WritesDone();
}

bool Client::send(Stream* stream, const v1::ConnectRequest& msg, uint64_t entry, bool more) {
  // Every producer keeps to the limit; this is the last line of defence, since the
  // server would end the stream over one such message, and on every retry.
  if (size_t bytes = MessageBytes(msg); bytes > maxMessage()) {
    logger_->Warn("message too large; not sent",
                  {core::Attr("bytes", static_cast<uint64_t>(bytes))});
    return true;
  }
  // Let gRPC coalesce while more is waiting; the last waiting message goes without
  // the hint, which flushes everything before it.
  grpc::WriteOptions opts;
  if (more) opts.set_buffer_hint();
  if (stream->Write(msg, opts)) {
    if (entry != 0 && options_.Outbox) options_.Outbox->Remove(entry);
    return true;
  }
  if (entry != 0 && options_.Outbox) options_.Outbox->Release(entry);
  logger_->Debug("stream send failed",
                 {core::ErrAttr(core::Error("write to stream failed: stream closed"))});
  return false;
}

bool Client::sendOutbox(const core::Context& link, Stream* stream) {
  if (!options_.Outbox) return true;
  outbox::Outbox& box = *options_.Outbox;
  std::vector<outbox::EntryID> ids = box.ClaimPending();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (link.Done()) {
      for (size_t j = i; j < ids.size(); ++j) box.Release(ids[j]);
      return true;
    }
    // One at a time from the disk: the outbox may hold far more than memory should.
    core::Result<outbox::Result> r = box.Load(ids[i]);
    if (!r) continue;
    v1::ConnectRequest m = resultMessage(*r);
    (void)FitTaskResult(m, maxMessage());
    if (!send(stream, m, ids[i], i + 1 < ids.size() || queue_.HasMore())) {
      for (size_t j = i + 1; j < ids.size(); ++j) box.Release(ids[j]);
      return false;
    }
  }
  return true;
}

// Client::heartbeat beats on the client's timers from its construction until its
// destruction: each tick offers a Heartbeat to the queue, and when there is no room a
// worker waits for room with it; like a ticker, beats that fall due while it waits are
// skipped, not sent in a burst.
class Client::heartbeat {
 public:
  heartbeat(std::shared_ptr<Client> client, core::Context conn)
      : client_(std::move(client)), conn_(std::move(conn)) {
    const Options& o = client_->options_;
    const core::Duration interval = o.HeartbeatInterval > core::Duration::zero()
                                        ? o.HeartbeatInterval
                                        : config::kDefaultHeartbeatInterval;
    const std::shared_ptr<core::TimeSource> timers = o.Timers ? o.Timers : core::SystemClock();
    std::lock_guard lock(mu_);
    timer_ = timers->AfterFunc(interval, [this, interval] {
      beat();
      std::lock_guard relock(mu_);
      if (timer_) timer_->Reset(interval);
    });
  }
  heartbeat(const heartbeat&) = delete;
  heartbeat& operator=(const heartbeat&) = delete;
  ~heartbeat() {
    std::unique_ptr<core::Timer> timer;
    {
      std::lock_guard lock(mu_);
      timer = std::move(timer_);
    }
    // Outside mu_: this waits for a tick in progress, which takes it.
    timer.reset();
  }

 private:
  static v1::ConnectRequest message(const Client& c) {
    v1::ConnectRequest msg;
    setDigests(msg.mutable_heartbeat()->mutable_state_digests(), c.digests());
    return msg;
  }

  void beat() {
    if (conn_.Done() || waiting_->load()) return;
    if (client_->queue_.TryPush(message(*client_))) return;
    waiting_->store(true);
    auto st = core::StartDetached(kWorkerStackSize, [c = client_, conn = conn_, w = waiting_] {
      core::SetThreadName("kelpo-heartbeat");
      (void)c->queue_.Push(message(*c), conn);
      w->store(false);
    });
    // Without a worker this beat is skipped; the next tries again.
    if (!st) waiting_->store(false);
  }

  const std::shared_ptr<Client> client_;
  const core::Context conn_;
  const std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::unique_ptr<core::Timer> timer_;
};

void Client::handle(const core::Context& conn, const core::Context& link,
                    v1::ConnectResponse& msg) {
  switch (msg.msg_case()) {
    case v1::ConnectResponse::kRegistered:
      logger_->Info("registered with server", {core::Attr("node_id", msg.registered().node_id())});
      if (options_.OnRegistered) options_.OnRegistered();
      return;
    case v1::ConnectResponse::kTask: {
      auto self = shared_from_this();
      auto cmd = std::make_shared<v1::TaskCommand>(std::move(*msg.mutable_task()));
      running_tasks_.fetch_add(1);
      auto started = startWorker([self, conn, link, cmd] {
        core::SetThreadName("task " + cmd->type());
        self->runTask(conn, link, *cmd);
        self->running_tasks_.fetch_sub(1);
      });
      if (!started) {
        running_tasks_.fetch_sub(1);
        // The server still learns the task's fate; the receive loop must not wait.
        logger_->Error("task failed",
                       {core::Attr("task_id", cmd->task_id()), core::ErrAttr(started.error())});
        SendResult(outbox::Failure(cmd->task_id(), started.error().Message()));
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
        core::SetThreadName("kelpo-request");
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

void Client::runTask(const core::Context& conn, const core::Context& link,
                     const v1::TaskCommand& cmd) {
  const std::string& id = cmd.task_id();
  logger_->Info("running task", {core::Attr("task_id", id), core::Attr("type", cmd.type())});
  // Recorded as running first, so that a task the end of the process cuts off is
  // reported at the next start. A failure to record it is logged there and the task
  // runs all the same.
  outbox::EntryID entry = 0;
  if (options_.Outbox) {
    if (auto begun = options_.Outbox->Begin(id, cmd.type()); begun) {
      entry = *begun;
      options_.Outbox->Claim(entry);
    }
  }

  // A line that finds no room before the connection ends is dropped.
  core::LogFunc log =
      TaskLog(std::shared_ptr<SendQueue>(shared_from_this(), &queue_), conn, id, maxMessage());
  task::Params params(cmd.params().begin(), cmd.params().end());
  if (options_.Observer) options_.Observer->TaskStarted();
  core::Result<std::string> result = [&] {
    const task::TaskIDScope scope(id);
    return registry_.Run(conn, cmd.type(), params, log);
  }();
  if (options_.Observer) options_.Observer->TaskEnded();
  if (!result && result.error().Is(task::ResultDeferred())) {
    // The task sends its result itself, from a later process: its running record must
    // not come back as an interrupted task at the next start.
    if (entry != 0) options_.Outbox->Remove(entry);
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
  }
  if (FitTaskResult(m, maxMessage())) {
    logger_->Error("task failed", {core::Attr("task_id", id), core::Attr("err", r->error())});
  } else if (!result) {
    logger_->Error("task failed", {core::Attr("task_id", id), core::ErrAttr(result.error())});
  }
  if (options_.Outbox) {
    if (entry != 0) {
      // Should this fail, the running record stays and the result goes from memory.
      (void)options_.Outbox->Finish(entry, resultOf(*r));
    } else if (auto put = options_.Outbox->Put(resultOf(*r), /*claimed=*/true); put) {
      entry = *put;
    }
  }
  // Waiting for room until the link ends: at a stop, until the end of the drain.
  if (!queue_.Push(std::move(m), link, entry) && entry != 0) options_.Outbox->Release(entry);
}

void Client::SendResult(const outbox::Result& result) {
  v1::ConnectRequest m = resultMessage(result);
  (void)FitTaskResult(m, maxMessage());
  outbox::EntryID entry = 0;
  if (options_.Outbox) {
    if (auto put = options_.Outbox->Put(resultOf(m.task_result()), /*claimed=*/true); put) {
      entry = *put;
    }
  }
  if (queue_.TryPush(std::move(m), entry)) return;
  if (entry == 0) {
    logger_->Warn("task result dropped: send buffer full", {core::Attr("task_id", result.TaskID)});
    return;
  }
  // The queue is full, so the sender is busy: it takes the result from the outbox
  // after the message it is sending.
  options_.Outbox->Release(entry);
  outbox_poked_.store(true);
}

size_t Client::maxMessage() const {
  return static_cast<size_t>(options_.MaxMessageSize > 0 ? options_.MaxMessageSize
                                                         : config::kDefaultMaxMessageSize);
}

void Client::ReportState(const std::string& domain, std::shared_ptr<const nodestate::State> state) {
  if (!state) return;
  core::Result<nodestate::Encoded> encoded = state->PayloadAndDigest();
  if (!encoded) {
    logger_->Warn("state report: encode payload",
                  {core::Attr("domain", domain), core::ErrAttr(encoded.error())});
    return;
  }
  v1::ConnectRequest m;
  v1::StateReport* r = m.mutable_state_report();
  r->set_domain(ToValidUTF8(domain));
  r->set_payload_json(ToValidUTF8(std::move(encoded->Payload)));
  r->set_digest(ToValidUTF8(std::move(encoded->Digest)));
  if (size_t bytes = MessageBytes(m); bytes > maxMessage()) {
    logger_->Warn(
        "state report too large; not sent",
        {core::Attr("domain", domain), core::Attr("bytes", static_cast<uint64_t>(bytes))});
    return;
  }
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
