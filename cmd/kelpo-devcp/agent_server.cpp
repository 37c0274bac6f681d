// AgentService of the development control plane on the synchronous gRPC server API.
#include "cmd/kelpo-devcp/agent_server.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/core/text.h"
#include "kelpo/v1/agent.grpc.pb.h"
#include "kelpo/v1/agent.pb.h"

namespace kelpo::devcp {
namespace {

namespace v1 = ::kelpo::v1;

// A binary of 196625 bytes (3 * 65536 + 17) goes out as three full chunks and a last one of 17
// bytes.
constexpr size_t kChunkSize = 64 * 1024;
constexpr char kDroppedReason[] = "stream dropped by control plane";
constexpr char kReplacedReason[] = "replaced by a newer stream";
constexpr char kShutdownReason[] = "control plane shutting down";

void AppendKV(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  line += key;
  line += '=';
  line += core::FormatLogValue(value);
}

// The map is sorted by domain, so equal digests give equal text whatever order the agent sent them
// in, for example "facts:fff,storage:bbb". An empty map gives an empty string.
std::string DigestsText(const std::map<std::string, std::string>& digests) {
  std::string out;
  for (const auto& [domain, digest] : digests) {
    if (!out.empty()) out += ',';
    out += domain;
    out += ':';
    out += digest;
  }
  return out;
}

// Iteration order of a protobuf map is unspecified; copying into a std::map sorts the entries,
// which keeps event lines and comparisons stable.
std::map<std::string, std::string> ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// "host:port" for gRPC, with brackets around an IPv6 literal.
std::string HostPort(const std::string& host, int port) {
  // "::1" with port 443 becomes "[::1]:443". A host that already starts with a bracket takes the
  // plain path below and is not bracketed twice.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// Returns the first common name of the client certificate, or an empty string when there is none.
// The name is copied because the string_ref points into memory held by the auth context.
std::string PeerCommonName(const grpc::ServerContext& ctx) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth) return {};
  std::vector<grpc::string_ref> cn = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
  if (cn.empty()) return {};
  return std::string(cn.front().data(), cn.front().size());
}

// Outbound is one message waiting for a stream. Registered belongs to its stream;
// tasks and state requests move on to the next stream when theirs ends unsent.
struct Outbound {
  v1::ConnectResponse msg;
  bool movable = true;
};

// Session is one Connect call. The call pointer is only valid until the handler
// returns; call_mu and call_ended guard every use of it from other threads.
struct Session {
  uint64_t id = 0;
  std::string node_id;
  std::string peer;

  std::mutex call_mu;
  grpc::ServerContext* ctx = nullptr;
  bool call_ended = false;

  // Guarded by the server's mutex.
  bool registered = false;
  // Set once by detachLocked and not reset. A session that is not closed is the current one,
  // because Connect detaches the old session before it installs a new one.
  bool closed = false;
  // Stays empty when the agent itself ended the stream; Connect chooses the final status by that.
  std::string end_reason;
  // Empty until the session has registered, since enqueueLocked and requeueLocked skip
  // unregistered sessions. That is what keeps the writer from sending anything ahead of
  // Registered.
  std::deque<Outbound> out;
  std::condition_variable cv;

  // Ends the call with the status; the client sees it, and the handler's Read fails.
  void Cancel(grpc_status_code code, const char* reason) {
    // Holding call_mu across the cancel keeps the handler from returning, and the context from
    // going away, while the call is in use. The callers release the server's mutex first, so the
    // two locks are not nested.
    std::lock_guard lock(call_mu);
    if (call_ended || ctx == nullptr) return;
    grpc_call_cancel_with_status(ctx->c_call(), code, reason, nullptr);
  }
};

struct Binary {
  std::string sha256;
  // Shared and immutable, so a download in progress keeps its bytes even when SetAgentBinary
  // replaces the version meanwhile.
  std::shared_ptr<const std::string> bytes;
};

}  // namespace

std::string_view KindName(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::kRegister:
      return "register";
    case Event::Kind::kHeartbeat:
      return "heartbeat";
    case Event::Kind::kTaskLog:
      return "task_log";
    case Event::Kind::kTaskResult:
      return "task_result";
    case Event::Kind::kStateReport:
      return "state_report";
    case Event::Kind::kFetchBinary:
      return "fetch_binary";
  }
  return "unknown";
}

// Writes time, event and node_id first and then the fields of this kind. Values go through
// FormatLogValue, so one with spaces or quotes still reads as a single field.
std::string Event::Line() const {
  std::string text = "time=" + core::FormatLogTime(time);
  AppendKV(text, "event", KindName(kind));
  AppendKV(text, "node_id", node_id);
  switch (kind) {
    case Kind::kRegister:
      AppendKV(text, "version", agent_version);
      AppendKV(text, "sha256", agent_sha256);
      AppendKV(text, "digests", DigestsText(digests));
      AppendKV(text, "facts_json", facts_json);
      break;
    case Kind::kHeartbeat:
      AppendKV(text, "digests", DigestsText(digests));
      break;
    case Kind::kTaskLog:
      AppendKV(text, "task_id", task_id);
      AppendKV(text, "line", this->line);
      break;
    case Kind::kTaskResult:
      AppendKV(text, "task_id", task_id);
      AppendKV(text, "success", success ? "true" : "false");
      AppendKV(text, "error", error);
      AppendKV(text, "result_json", result_json);
      break;
    case Kind::kStateReport:
      AppendKV(text, "domain", domain);
      AppendKV(text, "digest", digest);
      AppendKV(text, "payload_json", payload_json);
      break;
    case Kind::kFetchBinary:
      AppendKV(text, "version", version);
      AppendKV(text, "sha256", sha256);
      AppendKV(text, "found", found ? "true" : "false");
      break;
  }
  return text;
}

class AgentServer::Impl final : public v1::AgentService::Service {
 public:
  explicit Impl(AgentServerOptions options) : options_(std::move(options)) {
    // The fallback is settled here once, so that logger() can dereference the pointer without a
    // check.
    if (!options_.logger) options_.logger = core::DefaultLogger();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() override { Shutdown(); }

  // The handshake itself demands a client certificate that chains to client_ca_pem, so a client
  // without one does not get as far as a handler of this service. Must run before the object is
  // handed out, as it sets server_ and port_ without a lock.
  core::Status Listen(const ServerTls& tls) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = tls.client_ca_pem;
    ssl.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_chain_pem});
    std::string addr = HostPort(options_.host, options_.port);

    grpc::ServerBuilder builder;
    // Without this gRPC shares a busy port with another listener instead of failing.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // gRPC fills port_ during BuildAndStart and leaves 0 when the bind fails, which is why the
    // check below looks at both the server and the port.
    builder.AddListeningPort(addr, grpc::SslServerCredentials(ssl), &port_);
    // gRPC keeps a plain pointer to this object, so the server must be stopped before the object
    // is destroyed; Shutdown does that.
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) {
      server_.reset();
      return core::Fail(core::Errorf("devcp: agent service: cannot listen on {}", addr));
    }
    return {};
  }

  int Port() const { return port_; }

  grpc::Status Connect(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<v1::ConnectResponse, v1::ConnectRequest>* stream) override {
    auto session = std::make_shared<Session>();
    session->ctx = ctx;
    session->node_id = PeerCommonName(*ctx);
    session->peer = ctx->peer();

    std::shared_ptr<Session> replaced;
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kShutdownReason);
      session->id = ++next_session_;
      replaced = current_;
      if (replaced) detachLocked(replaced, kReplacedReason);
      current_ = session;
      live_.insert(session);
    }
    if (replaced) replaced->Cancel(GRPC_STATUS_UNAVAILABLE, kReplacedReason);
    logger().Info("agent stream opened", {{"node_id", session->node_id}, {"peer", session->peer}});

    std::thread writer([this, session, stream] { writeLoop(session, stream); });
    v1::ConnectRequest req;
    // A read already under way when reading is held takes one message more: it is held
    // back from the record until reading resumes.
    auto held = [&] {
      std::unique_lock lock(mu_);
      reading_cv_.wait(lock, [&] { return !hold_reading_ || session->closed; });
      return session->closed;
    };
    while (!held() && stream->Read(&req)) {
      if (held()) break;
      handle(session, req);
    }

    std::string reason;
    {
      std::lock_guard lock(mu_);
      detachLocked(session, "");
      reason = session->end_reason;
    }
    writer.join();
    {
      std::lock_guard lock(session->call_mu);
      session->call_ended = true;
    }
    {
      std::lock_guard lock(mu_);
      live_.erase(session);
    }
    logger().Info("agent stream ended", {{"node_id", session->node_id},
                                         {"reason", reason.empty() ? "closed by agent" : reason}});
    if (!reason.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, reason);
    return grpc::Status::OK;
  }

  grpc::Status FetchAgentBinary(grpc::ServerContext* ctx, const v1::FetchAgentBinaryRequest* req,
                                grpc::ServerWriter<v1::FetchAgentBinaryResponse>* writer) override {
    Event ev;
    ev.kind = Event::Kind::kFetchBinary;
    ev.time = std::chrono::system_clock::now();
    ev.node_id = PeerCommonName(*ctx);
    ev.version = req->version();
    ev.sha256 = req->sha256();

    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard lock(mu_);
      auto it = binaries_.find(req->version());
      // The version and its digest both: a request without the digest is for another
      // build as much as one with a different digest.
      if (it != binaries_.end() && core::ToLower(req->sha256()) == it->second.sha256) {
        // Only the pointer is copied under the lock, so a slow download does not hold up streams
        // or dispatches.
        bytes = it->second.bytes;
      }
    }
    ev.found = bytes != nullptr;
    // Refused requests are recorded too, with found=false. This comes after mu_ is released, as
    // the event callback must run outside the locks.
    record(ev);
    if (!bytes) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          fmt::format("no agent binary for version {} with sha256 {}",
                                      core::Quote(req->version()), core::Quote(req->sha256())));
    }

    v1::FetchAgentBinaryResponse resp;
    // An empty executable skips the loop and ends with OK and no message, unlike an unknown one,
    // which ends with NOT_FOUND.
    for (size_t off = 0; off < bytes->size(); off += kChunkSize) {
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "canceled");
      resp.set_data(bytes->substr(off, kChunkSize));
      if (!writer->Write(resp)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "agent binary stream broken");
      }
    }
    return grpc::Status::OK;
  }

  std::string Dispatch(const std::string& type, const std::map<std::string, std::string>& params) {
    Outbound item;
    v1::TaskCommand* task = item.msg.mutable_task();
    task->set_type(type);
    for (const auto& [k, v] : params) (*task->mutable_params())[k] = v;
    std::string id;
    {
      // The number is drawn and the task queued under one lock, so concurrent callers cannot queue
      // t-2 ahead of t-1.
      std::lock_guard lock(mu_);
      id = fmt::format("t-{}", ++next_task_);
      task->set_task_id(id);
      enqueueLocked(std::move(item));
    }
    return id;
  }

  void RequestStateReport(const std::vector<std::string>& domains) {
    Outbound item;
    // Taken before the loop so that an empty list is still a RequestStateReport.
    v1::RequestStateReport* req = item.msg.mutable_request_state_report();
    for (const auto& d : domains) req->add_domains(d);
    std::lock_guard lock(mu_);
    enqueueLocked(std::move(item));
  }

  bool DropStream() {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      session = current_;
      if (!session) return false;
      // Detaching comes before the cancel, so the reason is already stored when the handler wakes
      // up, and a task dispatched from now on waits for the next stream.
      detachLocked(session, kDroppedReason);
    }
    session->Cancel(GRPC_STATUS_UNAVAILABLE, kDroppedReason);
    logger().Info("agent stream dropped", {{"node_id", session->node_id}});
    return true;
  }

  void HoldReading(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_reading_ = hold;
    }
    reading_cv_.notify_all();
    logger().Info(hold ? "reading held" : "reading resumed");
  }

  void SetAgentBinary(const std::string& version, const std::string& sha256, std::string bytes) {
    std::lock_guard lock(mu_);
    // Setting a version again replaces its entry. The digest is stored in lower case because
    // FetchAgentBinary lowers the requested one before comparing.
    binaries_[version] =
        Binary{core::ToLower(sha256), std::make_shared<const std::string>(std::move(bytes))};
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(ev_mu_);
    return events_;
  }

  bool WaitFor(const EventPredicate& pred, core::Duration timeout) const {
    std::unique_lock lock(ev_mu_);
    // The predicate is tested before the first wait, so events recorded earlier count. On timeout
    // it is tested once more and that result is returned.
    return ev_cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }

  void Shutdown() {
    // Held until the end, so a second caller running at the same time returns only after the
    // server has really stopped.
    std::lock_guard shutdown_lock(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      // live_ also holds replaced or dropped sessions whose handlers are still running.
      // detachLocked does not change the set, so looping over it is fine, and the copies outlive
      // the handlers' own erase.
      for (const auto& s : live_) {
        detachLocked(s, kShutdownReason);
        live.push_back(s);
      }
    }
    // Cancelling here first gives agents the shutdown reason, before the general server shutdown
    // below cancels the remaining calls.
    for (const auto& s : live) s->Cancel(GRPC_STATUS_UNAVAILABLE, kShutdownReason);
    if (server_) {
      // A deadline already passed cancels whatever is still running, such as a download.
      server_->Shutdown(std::chrono::system_clock::now());
      // Handlers use mu_, live_ and the logger until they return, so this wait must finish before
      // those members can be destroyed.
      server_->Wait();
      server_.reset();
    }
  }

 private:
  core::Logger& logger() { return *options_.logger; }

  void handle(const std::shared_ptr<Session>& session, const v1::ConnectRequest& req) {
    Event ev;
    ev.time = std::chrono::system_clock::now();
    ev.node_id = session->node_id;
    switch (req.msg_case()) {
      case v1::ConnectRequest::kRegister: {
        const v1::Register& r = req.register_();
        ev.kind = Event::Kind::kRegister;
        ev.agent_version = r.agent_version();
        ev.agent_sha256 = r.agent_sha256();
        ev.facts_json = r.facts_json();
        ev.digests = ToMap(r.state_digests());
        // Recorded before Registered is queued, so whoever sees the answer can rely on the event
        // being there.
        record(ev);
        onRegister(session);
        return;
      }
      case v1::ConnectRequest::kHeartbeat:
        ev.kind = Event::Kind::kHeartbeat;
        ev.digests = ToMap(req.heartbeat().state_digests());
        break;
      case v1::ConnectRequest::kTaskLog:
        ev.kind = Event::Kind::kTaskLog;
        ev.task_id = req.task_log().task_id();
        ev.line = req.task_log().line();
        break;
      case v1::ConnectRequest::kTaskResult:
        ev.kind = Event::Kind::kTaskResult;
        ev.task_id = req.task_result().task_id();
        ev.success = req.task_result().success();
        ev.error = req.task_result().error();
        ev.result_json = req.task_result().result_json();
        break;
      case v1::ConnectRequest::kStateReport:
        ev.kind = Event::Kind::kStateReport;
        ev.domain = req.state_report().domain();
        ev.digest = req.state_report().digest();
        ev.payload_json = req.state_report().payload_json();
        break;
      case v1::ConnectRequest::MSG_NOT_SET:
        return;
    }
    record(ev);
  }

  // Answers with Registered and releases everything that waited for a registered stream.
  void onRegister(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mu_);
    // The stream may have been replaced between its Read and this point. Its writer is stopping,
    // so moving pending_ into its queue would strand that work.
    if (session->closed) return;
    session->registered = true;
    Outbound reply;
    reply.movable = false;
    reply.msg.mutable_registered()->set_node_id(session->node_id);
    // Registered goes in ahead of the waiting work: with t-1 and t-2 pending, the agent reads
    // Registered, t-1, t-2.
    session->out.push_back(std::move(reply));
    while (!pending_.empty()) {
      session->out.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    session->cv.notify_all();
  }

  void record(const Event& ev) {
    {
      // The line is written under the same lock as the append, so the output has the order of
      // events_. The callback runs after the lock is released and may therefore call Events().
      std::lock_guard lock(ev_mu_);
      events_.push_back(ev);
      if (options_.events != nullptr) {
        *options_.events << ev.Line() << '\n';
        options_.events->flush();
      }
    }
    ev_cv_.notify_all();
    if (options_.on_event) options_.on_event(ev);
  }

  // The only thread that writes to the stream, so messages leave in queue order.
  void writeLoop(const std::shared_ptr<Session>& session,
                 grpc::ServerReaderWriter<v1::ConnectResponse, v1::ConnectRequest>* stream) {
    for (;;) {
      Outbound item;
      {
        std::unique_lock lock(mu_);
        session->cv.wait(lock, [&] { return session->closed || !session->out.empty(); });
        // Nothing is lost by leaving at once, because detachLocked has already moved the queue
        // elsewhere.
        if (session->closed) return;
        item = std::move(session->out.front());
        session->out.pop_front();
      }
      // Called without mu_, since a write can block on flow control and others must still be able
      // to queue. True means that gRPC accepted the message, not that the agent has handled it;
      // such a message is not sent again.
      if (stream->Write(item.msg)) {
        logSent(*session, item.msg);
        continue;
      }
      // Not written: keep it for this stream's successor.
      std::lock_guard lock(mu_);
      // If the session is closed, its queue has already moved on and this older message must
      // follow it to the front: t-2 and t-3 are pending, t-1 goes before them. If it is still
      // open, the message returns to its own queue, and the detach in Connect moves everything
      // together.
      if (session->closed) {
        std::deque<Outbound> one;
        one.push_back(std::move(item));
        requeueLocked(std::move(one));
      } else {
        session->out.push_front(std::move(item));
      }
      return;
    }
  }

  void logSent(const Session& session, const v1::ConnectResponse& msg) {
    if (msg.has_task()) {
      logger().Info("task sent", {{"node_id", session.node_id},
                                  {"task_id", msg.task().task_id()},
                                  {"type", msg.task().type()}});
    } else if (msg.has_request_state_report()) {
      std::vector<std::string> domains(msg.request_state_report().domains().begin(),
                                       msg.request_state_report().domains().end());
      logger().Info("state report requested",
                    {{"node_id", session.node_id}, {"domains", core::Join(domains, ",")}});
    }
  }

  void enqueueLocked(Outbound item) {
    // Work goes to a stream only once it has registered; until then it collects in pending_, which
    // onRegister empties in order. The caller holds mu_.
    if (current_ && current_->registered && !current_->closed) {
      current_->out.push_back(std::move(item));
      current_->cv.notify_all();
    } else {
      pending_.push_back(std::move(item));
    }
  }

  // Puts messages that a stream did not send ahead of everything queued after them.
  void requeueLocked(std::deque<Outbound> items) {
    // Registered answers one particular stream, so an unsent one is dropped here instead of
    // reaching the next stream as a second answer.
    std::erase_if(items, [](const Outbound& o) { return !o.movable; });
    if (items.empty()) return;
    if (current_ && current_->registered && !current_->closed) {
      std::deque<Outbound>& out = current_->out;
      // Finds the place behind a Registered that is still unsent. Returning t-3 and t-4 to a queue
      // of Registered, t-5 gives Registered, t-3, t-4, t-5; without a movable entry they go at the
      // end.
      auto pos = std::find_if(out.begin(), out.end(), [](const Outbound& o) { return o.movable; });
      out.insert(pos, std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      current_->cv.notify_all();
    } else {
      pending_.insert(pending_.begin(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
    }
  }

  // Takes the session out of service: its writer stops and what it did not send moves on.
  void detachLocked(const std::shared_ptr<Session>& session, const std::string& reason) {
    if (session->closed) return;
    session->closed = true;
    session->end_reason = reason;
    if (current_ == session) current_.reset();
    requeueLocked(std::move(session->out));
    session->out.clear();
    session->cv.notify_all();
    reading_cv_.notify_all();
  }

  AgentServerOptions options_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;  // guarded by shutdown_mu_

  mutable std::mutex mu_;
  bool shutting_down_ = false;
  bool hold_reading_ = false;
  // Wakes the streams' readers when reading resumes or their session closes.
  std::condition_variable reading_cv_;
  uint64_t next_session_ = 0;
  uint64_t next_task_ = 0;
  std::shared_ptr<Session> current_;
  // Sessions whose handlers have not finished, including replaced ones, so there can be more than
  // one although only one is current.
  std::set<std::shared_ptr<Session>> live_;
  std::deque<Outbound> pending_;
  std::map<std::string, Binary> binaries_;

  // Separate from mu_, so a slow predicate in WaitFor or a slow event output does not block the
  // queues of the streams.
  mutable std::mutex ev_mu_;
  mutable std::condition_variable ev_cv_;
  std::vector<Event> events_;
};

core::Result<std::unique_ptr<AgentServer>> AgentServer::Start(const ServerTls& tls,
                                                              AgentServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->Listen(tls); !st) return core::Fail(st.error());
  // Uses new because the constructor is private and make_unique could not reach it.
  return std::unique_ptr<AgentServer>(new AgentServer(std::move(impl)));
}

AgentServer::AgentServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined in this file because destroying the unique_ptr needs the complete Impl type.
AgentServer::~AgentServer() { impl_->Shutdown(); }

int AgentServer::Port() const { return impl_->Port(); }
std::string AgentServer::Dispatch(const std::string& type,
                                  const std::map<std::string, std::string>& params) {
  return impl_->Dispatch(type, params);
}
void AgentServer::RequestStateReport(const std::vector<std::string>& domains) {
  impl_->RequestStateReport(domains);
}
bool AgentServer::DropStream() { return impl_->DropStream(); }
void AgentServer::HoldReading(bool hold) { impl_->HoldReading(hold); }
void AgentServer::SetAgentBinary(const std::string& version, const std::string& sha256,
                                 std::string bytes) {
  impl_->SetAgentBinary(version, sha256, std::move(bytes));
}
std::vector<Event> AgentServer::Events() const { return impl_->Events(); }
bool AgentServer::WaitFor(const EventPredicate& pred, core::Duration timeout) const {
  return impl_->WaitFor(pred, timeout);
}
void AgentServer::Shutdown() { impl_->Shutdown(); }

}  // namespace kelpo::devcp
