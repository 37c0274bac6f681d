#include "internal/agent/client/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/client/grpc_log.h"
#include "internal/agent/system/commander.h"
#include "internal/core/text.h"
#include "internal/core/thread.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/recording_observer.h"
#include "internal/testing/stub_task.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/test_pki.h"

namespace kelpo::client {
namespace {

using namespace std::chrono_literals;

// A guard against a hung test, not a speed requirement.
constexpr auto kPatience = 20s;

// ---- An AgentService on 127.0.0.1 that requires the agent's client certificate ----

struct Received {
  // Index of the connection in order of arrival: 0 for the first Connect call, 1 for the one after
  // a reconnect.
  int session;
  v1::ConnectRequest msg;
};

// Records what arrives over all connections and lets a test write to or cancel one of them. mu_
// guards the lists and the pause flag, Session::mu guards the use of one stream. The two are not
// held together: get() releases mu_ before Send or Drop locks the session, and Connect leaves the
// session lock before it takes mu_ again.
class TestAgentService final : public v1::AgentService::Service {
 public:
  // gRPC runs this on a thread of its own for each call. It stays in the read loop until the
  // client half-closes or the call breaks; returning OK is then what ends the stream for the
  // client, which a stopping agent waits for.
  grpc::Status Connect(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<v1::ConnectResponse, v1::ConnectRequest>* stream) override {
    auto session = std::make_shared<Session>();
    session->ctx = ctx;
    session->stream = stream;
    // The name is filled in before the session is published in sessions_, so PeerCN can read it
    // later without the session's lock.
    for (const auto& cn : ctx->auth_context()->FindPropertyValues("x509_common_name")) {
      session->peer_cn = std::string(cn.data(), cn.size());
    }
    int index;
    {
      std::lock_guard lock(mu_);
      // The size before the push is the new session's index, so the number and the position in
      // sessions_ agree; both steps need the one lock.
      index = static_cast<int>(sessions_.size());
      sessions_.push_back(session);
      cv_.notify_all();
    }
    v1::ConnectRequest req;
    // The comma makes the pause check run before each Read. A Read already blocked when the pause
    // begins still delivers one message; the next one waits.
    while (waitReading(), stream->Read(&req)) {
      std::lock_guard lock(mu_);
      received_.push_back({index, std::move(req)});
      // After the move req holds an unspecified value; clearing it gives the next Read an empty
      // message to fill.
      req.Clear();
      cv_.notify_all();
    }
    {
      // ctx and stream belong to gRPC and are gone once this handler returns. Taking the session
      // lock here waits for a Send or Drop in progress, and later ones see open as false and leave
      // the pointers alone.
      std::lock_guard lock(session->mu);
      session->open = false;
    }
    std::lock_guard lock(mu_);
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Waits for the session to appear, then writes; false when the handler has left its read loop or
  // the write fails. The lock also keeps two writes off the stream at once, which gRPC's
  // synchronous API requires.
  bool Send(int session, const v1::ConnectResponse& msg) {
    auto s = get(session);
    std::lock_guard lock(s->mu);
    return s->open && s->stream->Write(msg);
  }

  // Ends the session's stream from the server side.
  void Drop(int session) {
    // Cancelling makes the handler's Read fail, so Connect leaves its loop by itself. A session
    // that has already ended is left as it is.
    auto s = get(session);
    std::lock_guard lock(s->mu);
    if (s->open) s->ctx->TryCancel();
  }

  std::string PeerCN(int session) { return get(session)->peer_cn; }

  // While paused the service reads nothing, so that the agent's writes back up once
  // the flow-control windows are full: a slow connection.
  void PauseReading(bool paused) {
    std::lock_guard lock(mu_);
    paused_ = paused;
    cv_.notify_all();
  }

  // Waits until pred holds for what has been received; false after kPatience.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred) {
    // pred runs with mu_ held, so it must look only at the vector it is given: calling Messages()
    // or Of() from it would lock the same mutex twice. It sees the messages of all sessions, and
    // also those received before the wait began.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(received_); });
  }

  // Gives a copy, so that a test can walk it while handlers go on appending.
  std::vector<Received> Messages() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // The messages of one session, in the order received.
  std::vector<v1::ConnectRequest> Of(int session) {
    // Works on a snapshot and does not wait: a session without messages, or one that does not
    // exist yet, gives an empty vector.
    std::vector<v1::ConnectRequest> out;
    for (auto& r : Messages()) {
      if (r.session == session) out.push_back(r.msg);
    }
    return out;
  }

 private:
  // Held through shared_ptr by sessions_ and by the handler, so a test may still ask for a session
  // whose call has ended. Only ctx and stream go stale then, which open tells.
  struct Session {
    std::mutex mu;
    bool open = true;
    grpc::ServerContext* ctx = nullptr;
    grpc::ServerReaderWriter<v1::ConnectResponse, v1::ConnectRequest>* stream = nullptr;
    std::string peer_cn;
  };

  // Has no time limit and does not notice a cancelled call, so a test that pauses reading must
  // resume it before the handler can end.
  void waitReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !paused_; });
  }

  // Session n exists once n + 1 calls have arrived: get(1) waits for a size of 2. If that does not
  // happen within kPatience, at() throws, which fails the test instead of handing out a null
  // session.
  std::shared_ptr<Session> get(int session) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return static_cast<int>(sessions_.size()) > session; });
    return sessions_.at(session);
  }

  std::mutex mu_;
  // One condition variable serves new sessions, new messages and changes of the pause, which is
  // why the notifications go to all waiters: a single wake-up could reach one that waits for
  // something else.
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<Received> received_;
  bool paused_ = false;
};

// ---- Fakes of the state runner and its documents ----

class FakeDoc : public nodestate::State {
 public:
  // payload may be an error, which lets a test take the path where a document cannot be encoded.
  FakeDoc(std::string digest, core::Result<std::string> payload)
      : digest_(std::move(digest)), payload_(std::move(payload)) {}
  std::string Digest() const override { return digest_; }
  core::Result<std::string> Payload() const override { return payload_; }

 private:
  std::string digest_;
  core::Result<std::string> payload_;
};

// A state source with fixed digests that records how the client drives it. Its methods run on the
// client's threads while the test reads the results, hence the atomics.
class FakeState : public StateSource {
 public:
  explicit FakeState(std::map<std::string, std::string> digests) : digests_(std::move(digests)) {}
  std::map<std::string, std::string> Digests() const override { return digests_; }
  // Answers on the calling worker, one domain after another, so the reports enter the send queue
  // in the order of the request.
  void RequestReport(const core::Context&, const std::vector<std::string>& domains,
                     const ReportFunc& report) override {
    // Stored before the first report goes out: once the server has a report, the test can rely on
    // this value.
    request_stack = core::CurrentStackSize();
    for (const auto& d : domains) {
      report(d, std::make_shared<FakeDoc>("digest-" + d, "{\"domain\":\"" + d + "\"}"));
    }
  }
  // The order of the two stores matters: whoever sees run_started set also sees the final
  // facts_before_run. The wait then keeps the runner alive until the context ends.
  void Run(const core::Context& ctx, const ReportFunc&) override {
    facts_before_run = facts_taken.load();
    run_started = true;
    ctx.Wait();
  }
  // Whether Run has started; waits up to kPatience for it.
  bool RunStarted() const {
    // Polls every 5 ms, since Run only sets a flag and signals nothing. At the deadline it returns
    // the flag as it stands, false if Run has not begun.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!run_started && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return run_started;
  }
  std::atomic<bool> run_started{false};
  // Set by the test's InitialFacts: Run seeing it set means the facts for Register had
  // been taken before the runner started.
  std::atomic<bool> facts_taken{false};
  std::atomic<bool> facts_before_run{false};
  // The stack size of the worker that ran the last request.
  std::atomic<std::size_t> request_stack{0};

 private:
  const std::map<std::string, std::string> digests_;
};

// ---- Log capture ----

class LogCapture {
 public:
  // The logger keeps a plain pointer to this capture, so the capture has to outlive whatever may
  // still log through it.
  std::shared_ptr<core::Logger> Logger() {
    return std::make_shared<core::Logger>(core::Level::kDebug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of the fragments.
  std::vector<std::string> Matching(std::initializer_list<std::string> fragments) {
    // Fragments are matched as substrings, not as whole fields: "task_id=t-1" would also find a
    // line with "task_id=t-10".
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      bool all = true;
      for (auto& f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Also looks at the lines already captured, so a record written before the call counts; false
  // after kPatience.
  bool WaitFor(std::initializer_list<std::string> fragments) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (auto& l : lines_) {
        bool all = true;
        for (auto& f : fragments) all = all && l.find(f) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// ---- Fixture ----

// Serving runs Serve on a thread of its own until the test ends it.
class Serving {
 public:
  // The lambda holds the client and a copy of the context. Copies share one cancellation, so
  // cancelling ctx_ ends the Serve on the other thread.
  explicit Serving(std::shared_ptr<Client> c)
      : ctx_(core::Context::WithCancel(core::Context::Background())),
        done_(std::async(std::launch::async, [c, ctx = ctx_] { return c->Serve(ctx); })) {}
  ~Serving() { Stop(); }
  // Cancels Serve's context; true when Serve then returned, with success.
  bool Stop() {
    // May be called twice, as when a test stops Serve itself and the destructor follows: get()
    // leaves the future invalid, and the second call returns true at the next check. After a
    // timeout the future is still valid, and its destructor blocks until Serve does return.
    ctx_.Cancel();
    if (!done_.valid()) return true;
    if (done_.wait_for(kPatience) != std::future_status::ready) return false;
    return done_.get().has_value();
  }

 private:
  // Declared before done_ because the thread that done_ starts copies it during construction.
  core::Context ctx_;
  std::future<core::Status> done_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::TestPKI::New("node-1");
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = std::move(*pki);
    identity_ = {pki_.Client().CertPEM, pki_.Client().KeyPEM, pki_.CAPEM(), "node-1"};
    // Port 0 lets the system choose a free port, which comes back in port_. A failed ASSERT here
    // also keeps the test body from running.
    server_ = StartServer(service_, "127.0.0.1:0", &port_);
    ASSERT_TRUE(server_ != nullptr);
    ASSERT_NE(port_, 0);
  }

  // A server for service at addr that requires a client certificate of the test CA.
  std::unique_ptr<grpc::Server> StartServer(TestAgentService& service, const std::string& addr,
                                            int* port) {
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = pki_.CAPEM();
    ssl.pem_key_cert_pairs.push_back({pki_.Server().KeyPEM, pki_.Server().CertPEM});
    grpc::ServerBuilder builder;
    // The chosen port is written when the server starts in BuildAndStart, not by this call.
    builder.AddListeningPort(addr, grpc::SslServerCredentials(ssl), port);
    builder.RegisterService(&service);
    return builder.BuildAndStart();
  }

  void TearDown() override {
    // With a deadline of now, calls still open are cancelled instead of waited for. server_ is
    // null when SetUp failed early.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  Options BaseOptions() {
    Options o;
    o.GRPCAddr = "127.0.0.1:" + std::to_string(port_);
    o.ServerName = "localhost";
    o.AgentVersion = "0.0.22";
    o.AgentSHA256 = [] { return std::string(64, 'a'); };
    o.InitialFacts = [] { return std::string(R"({"hostname":"n1"})"); };
    o.Logger = logs_.Logger();
    return o;
  }

  std::shared_ptr<Client> NewClient(Options o) {
    return Client::New(identity_, task::Runner::NewRunner(handlers()), std::move(o));
  }

  static std::vector<std::shared_ptr<const task::Task>> handlers() {
    return {
        std::make_shared<testing::StubTask>(
            "echo",
            [](const core::Context&, const task::Params& p,
               const core::LogFunc& log) -> core::Result<std::string> {
              log("first line");
              log("second line");
              log(task::Param(p, "msg"));
              return std::string(R"({"ok":true})");
            }),
        std::make_shared<testing::StubTask>(
            "fail",
            [](const core::Context&, const task::Params&,
               const core::LogFunc& log) -> core::Result<std::string> {
              log("trying");
              return core::Fail(core::Error("fail: disk on fire"));
            }),
        std::make_shared<testing::StubTask>(
            "latin1",
            [](const core::Context&, const task::Params&,
               const core::LogFunc& log) -> core::Result<std::string> {
              log("caf\xe9");
              return std::string();
            }),
        std::make_shared<testing::StubTask>("stack",
                                            [](const core::Context&, const task::Params&,
                                               const core::LogFunc&) -> core::Result<std::string> {
                                              return std::to_string(core::CurrentStackSize());
                                            }),
        std::make_shared<testing::StubTask>(
            "burst",
            [](const core::Context&, const task::Params&,
               const core::LogFunc& log) -> core::Result<std::string> {
              for (int i = 0; i < kBurstLines; ++i) log(BurstLine(i));
              burst_done = true;
              return std::string(R"({"burst":true})");
            }),
        std::make_shared<testing::StubTask>(
            "big",
            [](const core::Context&, const task::Params&,
               const core::LogFunc& log) -> core::Result<std::string> {
              log(std::string(5000, 'l'));
              return "{\"big\":\"" + std::string(5000, 'r') + "\"}";
            }),
        // A real program's output, read from its pipe as Exec reads it.
        std::make_shared<testing::StubTask>(
            "seq",
            [](const core::Context& ctx, const task::Params& p,
               const core::LogFunc& log) -> core::Result<std::string> {
              auto st = system::Exec().Run(ctx, log, "seq", {task::Param(p, "n")});
              if (!st) return core::Fail(st.error());
              return std::string("{}");
            }),
        std::make_shared<testing::StubTask>(
            "block",
            [](const core::Context& ctx, const task::Params&,
               const core::LogFunc& log) -> core::Result<std::string> {
              log("waiting");
              ctx.Wait();
              block_cancelled = true;
              return core::Fail(*ctx.Err());
            }),
    };
  }

  static v1::ConnectResponse TaskMsg(const std::string& id, const std::string& type,
                                     std::map<std::string, std::string> params = {}) {
    v1::ConnectResponse m;
    m.mutable_task()->set_task_id(id);
    m.mutable_task()->set_type(type);
    for (auto& [k, v] : params) (*m.mutable_task()->mutable_params())[k] = v;
    return m;
  }

  // Looks through all sessions and takes the raw vector, which makes it usable inside WaitFor's
  // predicate.
  static bool HasResult(const std::vector<Received>& rs, const std::string& id) {
    for (auto& r : rs) {
      if (r.msg.has_task_result() && r.msg.task_result().task_id() == id) return true;
    }
    return false;
  }

  // The client sends one Register per connection, so this counts the connections that got that
  // far: 2 means it has reconnected once.
  static int CountRegisters(const std::vector<Received>& rs) {
    int n = 0;
    for (auto& r : rs) n += r.msg.has_register_() ? 1 : 0;
    return n;
  }

  // Both flags are shared by the whole test program; a test that waits for one resets it first, or
  // a value left by an earlier test would satisfy it.
  static inline std::atomic<bool> block_cancelled{false};
  static inline std::atomic<bool> burst_done{false};
  // Enough bytes that, with the server not reading, they cannot all be in flight: the
  // rest waits in the send queue.
  static constexpr int kBurstLines = 40;
  static std::string BurstLine(int i) {
    return fmt::format("{:03d}", i) + std::string(256 * 1024, 'x');
  }

  testing::TestPKI pki_;
  enroll::Identity identity_;
  TestAgentService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  LogCapture logs_;
};

// A port that was bound a moment ago and is free now: nothing listens there.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind picks a free one and getsockname tells which. Without
  // a listen call, connections to it are refused.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

// A protobuf map has no fixed order; as a std::map it can be compared with, and printed beside,
// the expected digests.
std::map<std::string, std::string> ToMap(const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

TEST_F(ClientTest, RegisterCarriesVersionFactsDigestAndStateDigests) {
  Options o = BaseOptions();
  const std::map<std::string, std::string> digests = {{"storage", std::string(64, 'b')},
                                                      {"facts", std::string(64, 'c')}};
  auto state = std::make_shared<FakeState>(digests);
  o.State = state;
  Serving serving(NewClient(o));

  // Nothing was queued before Serve, and the heartbeat worker starts only after Register is
  // pushed, so Register has to be message 0 of session 0.
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  auto msgs = service_.Of(0);
  ASSERT_FALSE(msgs.empty());
  ASSERT_TRUE(msgs[0].has_register_());
  const v1::Register& reg = msgs[0].register_();
  EXPECT_EQ(reg.agent_version(), "0.0.22");
  EXPECT_EQ(reg.facts_json(), R"({"hostname":"n1"})");
  EXPECT_EQ(reg.agent_sha256(), std::string(64, 'a'));
  EXPECT_EQ(ToMap(reg.state_digests()), digests);
  // The server saw the agent's own certificate.
  EXPECT_EQ(service_.PeerCN(0), "node-1");
  EXPECT_TRUE(state->RunStarted());
}

// The digest is asked for only once the channel is up, so that computing it overlaps
// the connection; Register then waits for it.
TEST_F(ClientTest, RegisterWaitsForTheDigestOnlyOnceConnected) {
  Options o = BaseOptions();
  auto observer = std::make_shared<testing::RecordingObserver>();
  o.Observer = observer;
  std::promise<std::string> digest;
  std::shared_future<std::string> ready = digest.get_future().share();
  std::atomic<bool> asked{false};
  o.AgentSHA256 = [&asked, ready] {
    asked = true;
    return ready.get();
  };
  Serving serving(NewClient(o));
  ASSERT_TRUE(observer->WaitForCount(2, kPatience));
  EXPECT_EQ(observer->Calls().at(1), "connected " + o.GRPCAddr);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!asked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asked);
  EXPECT_EQ(CountRegisters(service_.Messages()), 0);

  digest.set_value(std::string(64, 'd'));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  EXPECT_EQ(service_.Of(0).at(0).register_().agent_sha256(), std::string(64, 'd'));
}

// The runner's first collections run several probes; they must not hold up the first
// Register, so the runner starts once it is queued, or once the first attempt failed.
TEST_F(ClientTest, StateRunnerStartsAfterTheFirstRegisterOrFailedAttempt) {
  {
    Options o = BaseOptions();
    auto state = std::make_shared<FakeState>(std::map<std::string, std::string>{});
    o.State = state;
    // Run takes the facts before it queues Register, and the runner is released after that. A set
    // flag at the start of the runner therefore shows the order, as long as connecting takes less
    // than kStateStartLimit.
    o.InitialFacts = [state] {
      state->facts_taken = true;
      return std::string("{}");
    };
    Serving serving(NewClient(o));
    ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
    ASSERT_TRUE(state->RunStarted());
    EXPECT_TRUE(state->facts_before_run);
  }
  {
    Options o = BaseOptions();
    // Nothing listens on this port, so no Register is ever queued here; the notice that releases
    // the runner comes from Serve, after the failed Run returns.
    o.GRPCAddr = "127.0.0.1:" + std::to_string(FreePort());
    auto state = std::make_shared<FakeState>(std::map<std::string, std::string>{});
    o.State = state;
    Serving refused(NewClient(o));
    EXPECT_TRUE(state->RunStarted());
  }
}

TEST_F(ClientTest, RegisterWithoutStateHasEmptyDigestsAndFacts) {
  Options o = BaseOptions();
  // With an empty function the client leaves facts_json unset, which the server reads as an empty
  // string.
  o.InitialFacts = nullptr;
  Serving serving(NewClient(o));

  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  auto msgs = service_.Of(0);
  ASSERT_FALSE(msgs.empty());
  const v1::Register& reg = msgs[0].register_();
  EXPECT_TRUE(reg.state_digests().empty());
  EXPECT_EQ(reg.facts_json(), "");
  EXPECT_EQ(reg.agent_version(), "0.0.22");
}

// Sends tasks of several kinds over one connection and compares lines, result and log records with
// a table. The type "x" has no handler: the runner refuses it, and the server still gets a result.
TEST_F(ClientTest, TasksStreamTheirLinesInOrderAndOneResult) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> params;
    std::vector<std::string> lines;
    bool success;
    std::string error;
    std::string result_json;
  };
  const Case cases[] = {
      {"echo",
       {{"msg", "hello there"}},
       {"first line", "second line", "hello there"},
       true,
       "",
       R"({"ok":true})"},
      {"fail", {}, {"trying"}, false, "fail: disk on fire", ""},
      {"x", {}, {}, false, R"(task: unknown type "x")", ""},
      // Output that is not UTF-8 must not break the stream: the byte becomes U+FFFD.
      {"latin1", {}, {"caf\xef\xbf\xbd"}, true, "", ""},
  };
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));

  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t-" + std::to_string(++n);
    ASSERT_TRUE(service_.Send(0, TaskMsg(id, c.type, c.params)));
    // A task's lines and its result pass through one queue from one worker, so once the result is
    // here its lines are too.
    ASSERT_TRUE(service_.WaitFor([&](auto& rs) { return HasResult(rs, id); })) << c.type;

    std::vector<std::string> lines;
    std::vector<v1::TaskResult> results;
    for (auto& m : service_.Of(0)) {
      if (m.has_task_log() && m.task_log().task_id() == id) lines.push_back(m.task_log().line());
      if (m.has_task_result() && m.task_result().task_id() == id) {
        // Every line of a task precedes its result.
        EXPECT_EQ(lines.size(), c.lines.size()) << c.type;
        results.push_back(m.task_result());
      }
    }
    EXPECT_EQ(lines, c.lines) << c.type;
    ASSERT_EQ(results.size(), 1u) << c.type;
    EXPECT_EQ(results[0].success(), c.success) << c.type;
    EXPECT_EQ(results[0].error(), c.error) << c.type;
    EXPECT_EQ(results[0].result_json(), c.result_json) << c.type;

    EXPECT_EQ(
        logs_.Matching({"level=INFO", "msg=\"running task\"", "task_id=" + id, "type=" + c.type})
            .size(),
        1u)
        << c.type;
    // The client logs a failure before it queues the result, so the record exists by the time the
    // result has been received.
    EXPECT_EQ(logs_.Matching({"level=ERROR", "msg=\"task failed\"", "task_id=" + id}).size(),
              c.success ? 0u : 1u)
        << c.type;
  }
  // Everything went over the one connection.
  EXPECT_EQ(CountRegisters(service_.Messages()), 1);
  EXPECT_TRUE(logs_.Matching({"agent connection lost"}).empty());
}

// Many tasks printing at once share the queue: each task's lines all arrive, in their
// order, ahead of its result.
TEST_F(ClientTest, ManyTasksAtOnceStreamTheirLinesInOrderAheadOfTheirResults) {
  constexpr int kTasks = 64;
  constexpr int kLines = 500;
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(
        service_.Send(0, TaskMsg(fmt::format("m-{}", t), "seq", {{"n", std::to_string(kLines)}})));
  }
  size_t seen = 0;
  int results = 0;
  ASSERT_TRUE(service_.WaitFor([&](auto& rs) {
    for (; seen < rs.size(); ++seen) results += rs[seen].msg.has_task_result() ? 1 : 0;
    return results == kTasks;
  }));

  std::map<std::string, std::vector<std::string>> lines;
  std::map<std::string, size_t> lines_before_result;
  for (const auto& m : service_.Of(0)) {
    if (m.has_task_log()) lines[m.task_log().task_id()].push_back(m.task_log().line());
    if (m.has_task_result()) {
      EXPECT_TRUE(m.task_result().success()) << m.task_result().error();
      lines_before_result[m.task_result().task_id()] = lines[m.task_result().task_id()].size();
    }
  }
  std::vector<std::string> want;
  for (int i = 1; i <= kLines; ++i) want.push_back(std::to_string(i));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTasks));
  for (const auto& [id, got] : lines) {
    EXPECT_EQ(got, want) << id;
    EXPECT_EQ(lines_before_result[id], want.size()) << id;
  }
}

TEST_F(ClientTest, ResponseWithoutMemberIsIgnored) {
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  // Taken after Register, when an idle connection logs nothing more; the count can then show that
  // just one record was added.
  auto before = logs_.Lines().size();

  // An empty message encodes to zero bytes and still decodes, with no member set. The registered
  // message follows on the same stream, so its log record proves that the empty one has been
  // handled.
  ASSERT_TRUE(service_.Send(0, v1::ConnectResponse()));
  v1::ConnectResponse registered;
  registered.mutable_registered()->set_node_id("node-1");
  ASSERT_TRUE(service_.Send(0, registered));
  ASSERT_TRUE(logs_.WaitFor({"level=INFO", "msg=\"registered with server\"", "node_id=node-1"}));

  // The empty message left no record, and the stream stayed up.
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find("registered with server"), std::string::npos);
  EXPECT_EQ(CountRegisters(service_.Messages()), 1);
}

TEST_F(ClientTest, ReportsQueuedWhileDisconnectedGoFirstAndOverflowIsDropped) {
  auto client = NewClient(BaseOptions());
  // No connection exists yet, so the reports pile up: numbers 0 to 63 fill the queue and number 64
  // is dropped instead of waiting.
  for (int i = 0; i < 65; ++i) {
    client->ReportState("storage", std::make_shared<FakeDoc>(fmt::format("d{}", i),
                                                             fmt::format("{{\"n\":{}}}", i)));
  }
  // The 65th found the queue full.
  EXPECT_EQ(logs_
                .Matching({"level=DEBUG",
                           "msg=\"state report dropped: send buffer full or disconnected\"",
                           "domain=storage"})
                .size(),
            1u);

  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  auto msgs = service_.Of(0);
  // 64 reports and the Register behind them. Unlike a report, Register waits for room, and it
  // finds some because Run starts the sender before it pushes Register; with the queue full, the
  // other order would block.
  ASSERT_GE(msgs.size(), 65u);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(msgs[i].has_state_report()) << i;
    EXPECT_EQ(msgs[i].state_report().domain(), "storage");
    EXPECT_EQ(msgs[i].state_report().digest(), "d" + std::to_string(i));
    EXPECT_EQ(msgs[i].state_report().payload_json(), "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_TRUE(msgs[64].has_register_());
}

TEST_F(ClientTest, PayloadFailureIsLoggedAndNothingQueued) {
  auto client = NewClient(BaseOptions());
  // The payload is an error, so ReportState returns before it builds a message.
  client->ReportState("k3s", std::make_shared<FakeDoc>("d", core::Fail(core::Error("boom"))));
  EXPECT_EQ(logs_
                .Matching({"level=WARN", "msg=\"state report: encode payload\"", "domain=k3s",
                           "err=boom"})
                .size(),
            1u);

  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  // A report queued by mistake would have been sent ahead of Register, so Register in first place
  // shows the queue was empty.
  EXPECT_TRUE(service_.Of(0).at(0).has_register_());
}

TEST_F(ClientTest, HeartbeatsFollowRegisterWithDigests) {
  Options o = BaseOptions();
  o.HeartbeatInterval = 20ms;
  const std::map<std::string, std::string> digests = {{"apt", std::string(64, 'e')}};
  o.State = std::make_shared<FakeState>(digests);
  Serving serving(NewClient(o));

  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    int beats = 0;
    for (auto& r : rs) beats += r.msg.has_heartbeat() ? 1 : 0;
    // At least three, not exactly three: more beats may arrive before the predicate runs again.
    return beats >= 3;
  }));
  auto msgs = service_.Of(0);
  // The first beat is due one interval after Register was queued, and no task or report runs here,
  // so the rest of the session is heartbeats alone.
  ASSERT_TRUE(msgs.at(0).has_register_());
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    ASSERT_TRUE(msgs[i].has_heartbeat()) << i;
    EXPECT_EQ(ToMap(msgs[i].heartbeat().state_digests()), digests);
  }
}

// On the client's timers (start-up's event loop; a fake clock here): with the interval
// at zero, the first heartbeat comes 15 s after the Register and not before, then one
// every 15 s.
TEST_F(ClientTest, HeartbeatsComeEveryFifteenSecondsOnTheClientsTimers) {
  auto clock = std::make_shared<kelpo::testing::FakeClock>();
  Options o = BaseOptions();
  o.HeartbeatInterval = 0s;
  o.Timers = clock;
  Serving serving(NewClient(o));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  auto beats = [this] {
    int n = 0;
    for (auto& r : service_.Messages()) n += r.msg.has_heartbeat() ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 1000 && clock->Pending() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock->Pending(), 1u) << "the heartbeat timer was never armed";

  clock->Advance(14999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(beats(), 0) << "a heartbeat before the first interval";
  clock->Advance(1ms);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.msg.has_heartbeat(); }) == 1;
  }));
  clock->Advance(15s);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.msg.has_heartbeat(); }) == 2;
  }));
  ASSERT_TRUE(serving.Stop());
  EXPECT_EQ(clock->Pending(), 0u) << "the heartbeat outlived its connection";
}

// A beat that finds the send queue full waits for room, rather than being lost, and
// the beats that fall due while it waits are skipped, not sent in a burst.
TEST_F(ClientTest, AHeartbeatWaitsForRoomAndTheBeatsMeanwhileAreSkipped) {
  auto clock = std::make_shared<kelpo::testing::FakeClock>();
  Options o = BaseOptions();
  o.HeartbeatInterval = 1s;
  o.Timers = clock;
  auto client = NewClient(o);
  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  for (int i = 0; i < 1000 && clock->Pending() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock->Pending(), 1u) << "the heartbeat timer was never armed";
  service_.PauseReading(true);
  // Reports of 256 KiB until they find the queue full, the stream's windows full too.
  // The sender may still take one more message after the first drop (a slow machine,
  // qemu), so the queue counts as full only once several drops in a row, some time
  // apart, found no room.
  int drops_in_a_row = 0;
  for (int i = 0; i < 2000 && drops_in_a_row < 5; ++i) {
    const size_t before = logs_.Matching({"state report dropped"}).size();
    client->ReportState(
        "apt", std::make_shared<FakeDoc>(fmt::format("d{}", i), std::string(256 * 1024, 'a')));
    if (logs_.Matching({"state report dropped"}).size() > before) {
      ++drops_in_a_row;
      std::this_thread::sleep_for(20ms);
    } else {
      drops_in_a_row = 0;
    }
  }
  ASSERT_EQ(drops_in_a_row, 5) << "the queue never filled";

  for (int i = 0; i < 3; ++i) clock->Advance(1s);
  service_.PauseReading(false);
  auto beats = [](const std::vector<Received>& rs) {
    return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.msg.has_heartbeat(); });
  };
  ASSERT_TRUE(service_.WaitFor([&](auto& rs) { return beats(rs) == 1; }))
      << "the beat that found no room was lost";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(beats(service_.Messages()), 1) << "the beats while it waited were sent too";
  clock->Advance(1s);
  EXPECT_TRUE(service_.WaitFor([&](auto& rs) { return beats(rs) == 2; }))
      << "no beat after the wait";
}

// This server sends nothing on the stream, not even response headers, which gRPC
// allows for the stream's whole life. gRPC's retry layer keeps every message of a
// call it might replay until those headers arrive, so the connection's memory grew
// with each message sent. The stream must bypass that layer: with the layer's tracer
// on, it logs every batch it handles, and nothing of it may appear.
TEST_F(ClientTest, StreamKeepsNoMessagesForReplayWhileTheServerSendsNoHeaders) {
  LogCapture grpc_logs;
  RouteGRPCLogs(grpc_logs.Logger());
  // Tracers write at INFO, below what gRPC prints unless asked.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  // The call returns 1 only for a tracer gRPC knows. Without this check an unknown name would
  // leave the log empty and the test would pass without having tested anything.
  ASSERT_EQ(grpc_tracer_set_enabled("retry", 1), 1);
  // These settings hold for the whole process, so they are undone on every way out. Locals are
  // destroyed in reverse order: the client stops first, then the log routing is removed, then the
  // capture it pointed to goes.
  struct Restore {
    ~Restore() {
      grpc_tracer_set_enabled("retry", 0);
      gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
      RouteGRPCLogs(nullptr);
    }
  } restore;

  Options o = BaseOptions();
  o.HeartbeatInterval = 10ms;
  Serving serving(NewClient(o));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    int beats = 0;
    for (auto& r : rs) beats += r.msg.has_heartbeat() ? 1 : 0;
    return beats >= 3;
  }));
  // Stopped before the records are read, so that those of the closing stream are included.
  ASSERT_TRUE(serving.Stop());

  std::vector<std::string> retry = grpc_logs.Matching({"/retry_filter.cc:"});
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(retry.empty()) << retry.size()
                             << " records of the retry layer, the first: " << retry.front();
}

// Follows a request all the way round: the receive loop starts a worker, the state source reports
// from it, and ReportState puts the documents in the send queue.
TEST_F(ClientTest, StateRequestIsAnsweredThroughReportState) {
  Options o = BaseOptions();
  o.State = std::make_shared<FakeState>(std::map<std::string, std::string>{});
  Serving serving(NewClient(o));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));

  v1::ConnectResponse req;
  req.mutable_request_state_report()->add_domains("k3s");
  req.mutable_request_state_report()->add_domains("overlay");
  ASSERT_TRUE(service_.Send(0, req));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    int n = 0;
    for (auto& r : rs) n += r.msg.has_state_report() ? 1 : 0;
    return n == 2;
  }));
  std::vector<std::string> domains;
  for (auto& m : service_.Of(0)) {
    if (!m.has_state_report()) continue;
    domains.push_back(m.state_report().domain());
    EXPECT_EQ(m.state_report().digest(), "digest-" + m.state_report().domain());
    EXPECT_EQ(m.state_report().payload_json(),
              "{\"domain\":\"" + m.state_report().domain() + "\"}");
  }
  // One worker reported both domains through one queue, so the order of the request survives.
  EXPECT_EQ(domains, (std::vector<std::string>{"k3s", "overlay"}));
}

TEST_F(ClientTest, TaskAndStateRequestWorkersGetTheWorkerStack) {
  Options o = BaseOptions();
  auto state = std::make_shared<FakeState>(std::map<std::string, std::string>{});
  o.State = state;
  Serving serving(NewClient(o));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));

  // Thousands of tasks at once must fit in a 32-bit address space, which the default
  // stack of 8 MiB per thread does not allow.
  ASSERT_TRUE(service_.Send(0, TaskMsg("t-1", "stack")));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-1"); }));
  std::string result;
  for (auto& m : service_.Of(0)) {
    if (m.has_task_result()) result = m.task_result().result_json();
  }
  // With a stack scale of 1 this is 262144, the full size asked for and not merely less than the
  // system's default.
  EXPECT_EQ(result, std::to_string(kWorkerStackSize));

  v1::ConnectResponse req;
  req.mutable_request_state_report()->add_domains("k3s");
  ASSERT_TRUE(service_.Send(0, req));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    for (auto& r : rs) {
      if (r.msg.has_state_report()) return true;
    }
    return false;
  }));
  // Safe to compare now, because the source stores the value before it makes the report the test
  // has just waited for.
  EXPECT_EQ(state->request_stack.load(), kWorkerStackSize);
}

TEST_F(ClientTest, ServeReturnsWhenCancelledAndRunningTasksAreCancelled) {
  // Cleared before the task can start, since another test's blocked task may have set it.
  block_cancelled = false;
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  ASSERT_TRUE(service_.Send(0, TaskMsg("t-1", "block")));
  // Without this wait the stop could come before the handler runs, and the test would not cover a
  // running task.
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    for (auto& r : rs) {
      if (r.msg.has_task_log() && r.msg.task_log().line() == "waiting") return true;
    }
    return false;
  }));

  // The task runs on a detached worker, so the return of Serve alone does not prove that it ended;
  // the flag is polled for up to 2000 times 10 ms, 20 seconds.
  EXPECT_TRUE(serving.Stop());
  // The task's context was the connection's: it ends with it.
  for (int i = 0; i < 2000 && !block_cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(block_cancelled);
  // A stop is not a lost connection.
  EXPECT_TRUE(logs_.Matching({"agent connection lost"}).empty());
}

TEST_F(ClientTest, StopSendsWhatIsQueuedInOrderBeforeTheStreamCloses) {
  burst_done = false;
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  // Paused only after Register has arrived. The handler may already sit in a Read, so one burst
  // line can still get through, but not the result at the end.
  service_.PauseReading(true);
  ASSERT_TRUE(service_.Send(0, TaskMsg("t-1", "burst")));
  for (int i = 0; i < 2000 && !burst_done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(burst_done);
  // The worker queues the result right after the task returns.
  std::this_thread::sleep_for(100ms);
  // Confirms the setup: the result has not been received, so the stop has a backlog to deliver.
  ASSERT_FALSE(HasResult(service_.Messages(), "t-1"));

  // The server reads again a moment after the stop, as a slow link would deliver.
  auto resume = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(200ms);
    service_.PauseReading(false);
  });
  // The sender may drain for kStopDrainLimit, one second, after the stop. Reading resumes after
  // 200 ms, which leaves about 800 ms for 10 MiB over loopback; the bound of 3 seconds allows for
  // a slow machine.
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(serving.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  resume.get();

  // Serve's return says nothing about how far the handler has got in storing messages, so the
  // result is waited for once more.
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-1"); }));
  std::vector<std::string> got;
  for (const auto& m : service_.Of(0)) {
    if (m.has_task_log()) got.push_back(m.task_log().line().substr(0, 3));
    if (m.has_task_result()) {
      EXPECT_TRUE(m.task_result().success());
      got.push_back("result");
    }
  }
  std::vector<std::string> want;
  // The expected list has 41 entries: "000" to "039", then "result". A lost, repeated or reordered
  // line makes the comparison fail.
  for (int i = 0; i < kBurstLines; ++i) want.push_back(fmt::format("{:03d}", i));
  want.push_back("result");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(logs_.Matching({"agent connection lost"}).empty());
}

TEST_F(ClientTest, DroppedStreamIsReportedAndReconnected) {
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));

  // Breaks the call from the server side while the client's own context goes on, so Serve must
  // treat it as a loss and reconnect.
  service_.Drop(0);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 2; }));
  // The fragment stops after "code = ", so the test requires an RPC error but leaves its status
  // code open.
  auto warns = logs_.Matching(
      {"level=WARN", "msg=\"agent connection lost; reconnecting\"", "err=\"rpc error: code = "});
  ASSERT_EQ(warns.size(), 1u);
  // One second is the first pause Serve makes; a second loss would be logged with 2s.
  EXPECT_NE(warns[0].find(" backoff=1s"), std::string::npos) << warns[0];
  // The second connection opens with its own Register.
  EXPECT_TRUE(service_.Of(1).at(0).has_register_());
}

TEST_F(ClientTest, ObserverFollowsConnectionsAndTasks) {
  Options o = BaseOptions();
  auto observer = std::make_shared<testing::RecordingObserver>();
  o.Observer = observer;
  const std::string addr = o.GRPCAddr;
  Serving serving(NewClient(o));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  ASSERT_TRUE(service_.Send(0, TaskMsg("t-1", "echo")));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-1"); }));
  // The blocked task keeps a worker busy, so the drop finds a task that has started and not ended.
  ASSERT_TRUE(service_.Send(0, TaskMsg("t-2", "block")));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) {
    for (auto& r : rs) {
      if (r.msg.has_task_log() && r.msg.task_log().line() == "waiting") return true;
    }
    return false;
  }));

  // The drop cancels the blocked task; the client then pauses and connects again.
  service_.Drop(0);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 2; }));
  // Nine calls are due: connecting, connected, started, ended and started make five; the end of
  // the blocked task and the reconnect notice make seven; connecting and connected again make
  // nine.
  ASSERT_TRUE(observer->WaitForCount(9, kPatience))
      << fmt::format("{}", fmt::join(observer->Calls(), " | "));
  std::vector<std::string> calls = observer->Calls();
  // The blocked task ends while its connection winds down: either side of the notice.
  auto ended = std::find(calls.begin() + 5, calls.end(), "task ended");
  ASSERT_NE(ended, calls.end());
  // The search began at index 5, past the end of the first task at index 3, so this removes the
  // one entry whose place varies and leaves eight in a fixed order.
  calls.erase(ended);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"connecting " + addr, "connected " + addr, "task started",
                                      "task ended", "task started", "reconnecting " + addr + " 1s",
                                      "connecting " + addr, "connected " + addr}));
}

// ---- Reconnect pauses on a fake clock ----

// Waits until the fake clock holds n timers: Serve has armed them.
bool waitPending(const testing::FakeClock& clock, size_t n) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (clock.Pending() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// PauseWatch follows Serve through its pauses on a fake clock.
class PauseWatch {
 public:
  PauseWatch() : observer(std::make_shared<testing::RecordingObserver>()) {}

  // The next pause Serve announces, once its timer is armed; nullopt (a test failure)
  // when none comes.
  std::optional<core::Duration> Next() {
    for (;;) {
      const std::vector<std::string> calls = observer->Calls();
      for (; seen_ < calls.size(); ++seen_) {
        if (!calls[seen_].starts_with("reconnecting ")) continue;
        auto pause = core::ParseDuration(calls[seen_].substr(calls[seen_].rfind(' ') + 1));
        ++seen_;
        EXPECT_TRUE(pause.has_value()) << calls[seen_ - 1];
        EXPECT_TRUE(waitPending(*clock, 1)) << "no timer for the pause";
        if (!pause) return std::nullopt;
        return *pause;
      }
      if (!observer->WaitForCount(calls.size() + 1, kPatience)) {
        ADD_FAILURE() << "no pause announced: " << fmt::format("{}", fmt::join(calls, " | "));
        return std::nullopt;
      }
    }
  }

  // Waits the pause out on the fake clock, showing that a millisecond less is not enough.
  void Wait(core::Duration pause) {
    if (pause > 1ms) {
      clock->Advance(pause - 1ms);
      EXPECT_EQ(clock->Pending(), 1u)
          << "the pause of " << core::FormatDuration(pause) << " ended early";
      pause = 1ms;
    }
    clock->Advance(pause);
  }

  std::shared_ptr<testing::RecordingObserver> observer;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();

 private:
  size_t seen_ = 0;
};

// The backoff of the first n WARN records of failed attempts, in order (Serve may have
// made another attempt since).
std::vector<std::string> loggedBackoffs(LogCapture& logs, size_t n) {
  std::vector<std::string> out;
  for (const auto& line : logs.Matching({"msg=\"agent connection lost; reconnecting\""})) {
    std::string value = line.substr(line.find(" backoff=") + 9);
    if (out.size() < n) out.push_back(value.substr(0, value.find_first_of(" \n")));
  }
  return out;
}

TEST_F(ClientTest, ReconnectPausesByDefaultDoubleFromOneUpToThirtySeconds) {
  Options o = BaseOptions();
  o.GRPCAddr = "127.0.0.1:" + std::to_string(FreePort());
  PauseWatch watch;
  o.Observer = watch.observer;
  o.Clock = watch.clock;
  Serving serving(NewClient(o));
  std::vector<core::Duration> pauses;
  for (int i = 0; i < 7; ++i) {
    auto pause = watch.Next();
    ASSERT_TRUE(pause);
    pauses.push_back(*pause);
    watch.Wait(*pause);
  }
  EXPECT_EQ(pauses, (std::vector<core::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_TRUE(serving.Stop());
  EXPECT_EQ(loggedBackoffs(logs_, 7),
            (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
}

TEST_F(ClientTest, ReconnectPausesWithJitterStayInTheirRangeAndAreLoggedAsWaited) {
  Options o = BaseOptions();
  o.GRPCAddr = "127.0.0.1:" + std::to_string(FreePort());
  o.ReconnectJitter = 0.5;
  PauseWatch watch;
  o.Observer = watch.observer;
  o.Clock = watch.clock;
  Serving serving(NewClient(o));
  const std::vector<core::Duration> nominal = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  std::vector<std::string> announced;
  for (core::Duration n : nominal) {
    auto pause = watch.Next();
    ASSERT_TRUE(pause);
    EXPECT_GE(*pause, n / 2) << "nominal " << core::FormatDuration(n);
    EXPECT_LE(*pause, std::min<core::Duration>(n * 3 / 2, 30s))
        << "nominal " << core::FormatDuration(n);
    announced.push_back(core::FormatDuration(*pause));
    watch.Wait(*pause);
  }
  EXPECT_TRUE(serving.Stop());
  EXPECT_EQ(loggedBackoffs(logs_, announced.size()), announced);
}

// Connections the server ends after the fake clock has moved by `held`: only one that
// stayed registered for ResetAfter starts the pauses again from 1 s.
TEST_F(ClientTest, ReconnectPausesResetOnlyAfterALongEnoughConnection) {
  struct Case {
    std::string name;
    core::Duration reset_after;
    std::vector<core::Duration> held;
    std::vector<core::Duration> want;
  };
  const Case cases[] = {
      {"reset after 60s", 60s, {0s, 0s, 60s, 59s, 0s, 2min}, {1s, 2s, 1s, 2s, 4s, 1s}},
      {"never reset", 0s, {0s, 0s, 1h}, {1s, 2s, 4s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgentService service;
    int port = 0;
    auto server = StartServer(service, "127.0.0.1:0", &port);
    ASSERT_NE(port, 0);
    Options o = BaseOptions();
    o.GRPCAddr = "127.0.0.1:" + std::to_string(port);
    o.ReconnectResetAfter = c.reset_after;
    PauseWatch watch;
    o.Observer = watch.observer;
    o.Clock = watch.clock;
    Serving serving(NewClient(o));
    std::vector<core::Duration> pauses;
    for (size_t i = 0; i < c.held.size(); ++i) {
      const int registers = static_cast<int>(i) + 1;
      ASSERT_TRUE(service.WaitFor([&](auto& rs) { return CountRegisters(rs) == registers; }));
      // The hold timer is armed once the Register is queued.
      ASSERT_TRUE(waitPending(*watch.clock, c.reset_after > 0s ? 1 : 0));
      watch.clock->Advance(c.held[i]);
      service.Drop(static_cast<int>(i));
      auto pause = watch.Next();
      ASSERT_TRUE(pause);
      pauses.push_back(*pause);
      watch.Wait(*pause);
    }
    EXPECT_EQ(pauses, c.want);
    EXPECT_TRUE(serving.Stop());
    server->Shutdown(std::chrono::system_clock::now());
  }
}

// ---- Messages that do not decode ----

// Protocol buffer encoding of one length-delimited field.
std::string Field(int number, std::string_view bytes) {
  // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02. The do-while makes zero come out as one byte and not as none.
  auto varint = [](uint64_t v) {
    std::string out;
    do {
      out.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
    return out;
  };
  // The key is the field number shifted by three, with wire type 2 for length-delimited: field 1
  // gives 0x0A, field 2 gives 0x12. Field(1, "t1") is thus 0x0A 0x02 and the two letters.
  return varint(static_cast<uint64_t>(number) << 3 | 2) + varint(bytes.size()) + std::string(bytes);
}

struct MalformedCase {
  // Becomes part of the test's name, so it has to be unique and free of spaces and punctuation.
  const char* name;
  int member;         // field number of the ConnectResponse member
  std::string bytes;  // the member's encoded body
};

// Adds the case parameter to the ordinary fixture, so each malformed message gets a fresh server
// and client.
class ClientMalformed : public ClientTest, public ::testing::WithParamInterface<MalformedCase> {};

// A message that does not decode ends the connection like any receive failure: the
// WARN, the pause and a new connection, rather than a call left open for ever while
// heartbeats go on.
TEST_P(ClientMalformed, EndsTheConnectionAndReconnects) {
  const MalformedCase& c = GetParam();
  Serving serving(NewClient(BaseOptions()));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));

  // Sent as unknown fields of an empty message, so the bytes go out as they are.
  v1::ConnectResponse bad;
  // The call writes the key and length itself, so c.bytes is just the member's body. Unknown
  // fields are not checked for UTF-8 when encoded, while the client's parser sees field 1 or 2 as
  // the real member and rejects it.
  bad.GetReflection()->MutableUnknownFields(&bad)->AddLengthDelimited(c.member, c.bytes);
  ASSERT_TRUE(service_.Send(0, bad));

  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 2; }));
  auto warns = logs_.Matching({"level=WARN", "msg=\"agent connection lost; reconnecting\"",
                               "err=\"rpc error: code = Internal desc = failed to decode a "
                               "message from the server\"",
                               " backoff=1s"});
  EXPECT_EQ(warns.size(), 1u);
  // Decoding failed before the message reached handle, so even a body with a readable task ID and
  // type started nothing.
  EXPECT_TRUE(logs_.Matching({"msg=\"running task\""}).empty());
}

// 0xFF and 0xFE do not occur in UTF-8, and 0xC3 needs a second byte. The parameter case nests an
// entry with key 1 and value 2, the way protobuf encodes a map. The truncated case announces ten
// bytes for field 2 and supplies three. Its literal is split because the "e" would otherwise be
// read as part of the hex escape, and its length of 5 counts the two header bytes and "ech".
INSTANTIATE_TEST_SUITE_P(Cases, ClientMalformed,
                         ::testing::Values(MalformedCase{"TaskIDNotUTF8", 2, Field(1, "task-\xff")},
                                           MalformedCase{
                                               "ParamValueNotUTF8", 2,
                                               Field(1, "t1") + Field(2, "echo") +
                                                   Field(3, Field(1, "msg") + Field(2, "\xc3"))},
                                           MalformedCase{"NodeIDNotUTF8", 1, Field(1, "node-\xfe")},
                                           MalformedCase{"Truncated", 2,
                                                         Field(1, "t1") + std::string("\x12\x0a"
                                                                                      "ech",
                                                                                      5)}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Calls Run directly, without Serve's loop, so the error of a single attempt comes back to the
// test.
TEST_F(ClientTest, RunFailsWithTheRpcErrorWhenTheServerCannotBeReached) {
  struct Case {
    std::string name;
    std::string addr;
    std::string server_name;
    std::function<void(enroll::Identity&)> change_identity;
  };
  const int closed_port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  // A second CA with the same node name: the certificates differ in who signed them, not in whom
  // they name.
  const auto other = testing::TestPKI::New("node-1");
  ASSERT_TRUE(other) << other.error().Message();
  const Case cases[] = {
      {"refused", "127.0.0.1:" + std::to_string(closed_port), "localhost", nullptr},
      {"wrong server name", addr, "not-the-server.example", nullptr},
      {"server not signed by our CA", addr, "localhost",
       [&](enroll::Identity& id) { id.CAPEM = other->CAPEM(); }},
      {"client certificate of another CA", addr, "localhost",
       [&](enroll::Identity& id) {
         id.CertificatePEM = other->Client().CertPEM;
         id.PrivateKeyPEM = other->Client().KeyPEM;
       }},
      {"unreadable key", addr, "localhost",
       [](enroll::Identity& id) { id.PrivateKeyPEM = "not a key"; }},
  };
  for (const auto& c : cases) {
    Options o = BaseOptions();
    o.GRPCAddr = c.addr;
    o.ServerName = c.server_name;
    enroll::Identity id = identity_;
    if (c.change_identity) c.change_identity(id);
    // The background context does not end, so Run can return only because the connection failed.
    // The client is a temporary that lives until the end of this statement, long enough for the
    // call.
    auto st = Client::New(id, task::Runner::NewRunner({}), o)->Run(core::Context::Background());
    ASSERT_FALSE(st.has_value()) << c.name;
    // Only the start is compared, because the rest of the description is gRPC's own wording and
    // differs between the cases.
    EXPECT_TRUE(st.error().Message().starts_with("rpc error: code = Unavailable desc = "))
        << c.name << ": " << st.error().Message();
  }
  EXPECT_TRUE(service_.Messages().empty());
}

TEST_F(ClientTest, RefusedConnectionsKeepQueuedMessagesForTheNextServer) {
  const int port = FreePort();
  Options o = BaseOptions();
  o.GRPCAddr = "127.0.0.1:" + std::to_string(port);
  auto client = NewClient(o);
  // Queued before any connection exists; the queue belongs to the client, not to a connection, so
  // the report can outlast failed attempts.
  client->ReportState("overlay", std::make_shared<FakeDoc>("d-overlay", "{}"));

  {
    Serving refused(client);
    ASSERT_TRUE(logs_.WaitFor({"level=WARN", "msg=\"agent connection lost; reconnecting\"",
                               "err=\"rpc error: code = Unavailable desc = ", " backoff=1s"}));
    // Cancelled during its pause, Serve returns without waiting the pause out.
    EXPECT_TRUE(refused.Stop());
  }
  // Run starts the sender only once the channel has connected, so the refused attempt took nothing
  // from the queue and wrote nothing.
  EXPECT_TRUE(logs_.Matching({"stream send failed"}).empty());

  TestAgentService late;
  int bound = 0;
  // Listens on the very port that was refused before, since the client's address is fixed when it
  // is built.
  auto server = StartServer(late, o.GRPCAddr, &bound);
  ASSERT_EQ(bound, port);
  {
    // Serves the same client a second time with a new context; a new client would start with an
    // empty queue.
    Serving serving(client);
    ASSERT_TRUE(late.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
    auto msgs = late.Of(0);
    ASSERT_GE(msgs.size(), 2u);
    ASSERT_TRUE(msgs[0].has_state_report());
    // The report kept its place ahead of the new connection's Register.
    EXPECT_EQ(msgs[0].state_report().digest(), "d-overlay");
    EXPECT_TRUE(msgs[1].has_register_());
  }
  // TearDown knows only the fixture's own server, so this one is shut down here, before it and its
  // service are destroyed.
  server->Shutdown(std::chrono::system_clock::now());
}

// The results a previous run left in the outbox go out right after the Register and
// before anything queued since, and leave the outbox once written.
TEST_F(ClientTest, OutboxResultsFollowTheRegisterAheadOfNewMessages) {
  testing::TempDir tmp;
  auto box = outbox::Outbox::Open(tmp.Join("outbox"), logs_.Logger());
  ASSERT_TRUE(box);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE((*box)->Put(outbox::Failure(fmt::format("old-{}", i), "exit status 1")));
  }
  Options o = BaseOptions();
  o.Outbox = *box;
  auto client = NewClient(o);
  // Queued before the connection: goes out ahead of the Register, as before.
  client->ReportState("overlay", std::make_shared<FakeDoc>("d-overlay", "{}"));
  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "old-3"); }));
  auto msgs = service_.Of(0);
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_TRUE(msgs[0].has_state_report());
  EXPECT_TRUE(msgs[1].has_register_());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(msgs[1 + i].has_task_result()) << i;
    EXPECT_EQ(msgs[1 + i].task_result().task_id(), fmt::format("old-{}", i));
    EXPECT_EQ(msgs[1 + i].task_result().error(), "exit status 1");
  }

  // A task's result stays in the outbox until the stream has taken it.
  service_.PauseReading(true);
  ASSERT_TRUE(service_.Send(0, TaskMsg("t-1", "echo")));
  ASSERT_TRUE(logs_.WaitFor({"msg=\"running task\"", "task_id=t-1"}));
  service_.PauseReading(false);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-1"); }));
  for (int i = 0; i < 200 && (*box)->Results() + (*box)->Running() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*box)->Results() + (*box)->Running(), 0u);
  EXPECT_EQ(CountRegisters(service_.Messages()), 1);
}

// SendResult, for results that come from outside a task worker: kept, then sent on the
// current connection.
TEST_F(ClientTest, SendResultKeepsTheResultAndSendsItOnTheCurrentConnection) {
  testing::TempDir tmp;
  auto box = outbox::Outbox::Open(tmp.Join("outbox"), logs_.Logger());
  ASSERT_TRUE(box);
  Options o = BaseOptions();
  o.Outbox = *box;
  auto client = NewClient(o);
  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  client->SendResult(
      outbox::Result{.TaskID = "t-update", .Success = true, .Error = "", .ResultJSON = "{}"});
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-update"); }));
  for (int i = 0; i < 200 && (*box)->Results() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*box)->Results(), 0u);
}

// With the queue full, the result waits in the outbox, and the sender takes it from
// there after the message it is busy with.
TEST_F(ClientTest, SendResultWithTheQueueFullGoesOutFromTheOutbox) {
  testing::TempDir tmp;
  auto box = outbox::Outbox::Open(tmp.Join("outbox"), logs_.Logger());
  ASSERT_TRUE(box);
  Options o = BaseOptions();
  o.Outbox = *box;
  auto client = NewClient(o);
  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  service_.PauseReading(true);
  // Reports of 256 KiB until they find the queue full, the stream's windows full too.
  // The sender may still take one more message after the first drop (a slow machine,
  // qemu), so the queue counts as full only once several drops in a row, some time
  // apart, found no room.
  int drops_in_a_row = 0;
  for (int i = 0; i < 2000 && drops_in_a_row < 5; ++i) {
    const size_t before = logs_.Matching({"state report dropped"}).size();
    client->ReportState(
        "apt", std::make_shared<FakeDoc>(fmt::format("d{}", i), std::string(256 * 1024, 'a')));
    if (logs_.Matching({"state report dropped"}).size() > before) {
      ++drops_in_a_row;
      std::this_thread::sleep_for(20ms);
    } else {
      drops_in_a_row = 0;
    }
  }
  ASSERT_EQ(drops_in_a_row, 5) << "the queue never filled";
  client->SendResult(outbox::Failure("t-late", "selfupdate: rolled back"));
  EXPECT_EQ((*box)->Results(), 1u);
  service_.PauseReading(false);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-late"); }));
  for (int i = 0; i < 200 && (*box)->Results() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*box)->Results(), 0u);
  int results = 0;
  for (const auto& m : service_.Of(0)) results += m.has_task_result() ? 1 : 0;
  EXPECT_EQ(results, 1) << "sent twice";
}

// Nothing over the limit reaches the stream, and the connection goes on.
TEST_F(ClientTest, MessagesOverTheLimitNeverReachTheStream) {
  Options o = BaseOptions();
  o.MaxMessageSize = 1000;
  o.InitialFacts = [] { return "{\"hostname\":\"" + std::string(5000, 'h') + "\"}"; };
  auto client = NewClient(o);
  Serving serving(client);
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return CountRegisters(rs) == 1; }));
  // Who connected still registers, without its facts.
  EXPECT_EQ(service_.Of(0).at(0).register_().facts_json(), "");
  EXPECT_EQ(service_.Of(0).at(0).register_().agent_version(), "0.0.22");
  EXPECT_EQ(logs_.Matching({"level=WARN", "msg=\"register too large; facts left out\""}).size(),
            1u);

  client->ReportState("apt", std::make_shared<FakeDoc>("d-big", std::string(5000, 'a')));
  ASSERT_TRUE(logs_.WaitFor(
      {"level=WARN", "msg=\"state report too large; not sent\"", "domain=apt", "bytes=50"}));
  client->ReportState("k3s", std::make_shared<FakeDoc>("d-small", "{}"));

  ASSERT_TRUE(service_.Send(0, TaskMsg("t-big", "big")));
  ASSERT_TRUE(service_.WaitFor([](auto& rs) { return HasResult(rs, "t-big"); }));
  bool line_seen = false;
  for (const auto& m : service_.Of(0)) {
    EXPECT_LE(m.ByteSizeLong(), 1000u);
    EXPECT_FALSE(m.has_state_report() && m.state_report().domain() == "apt");
    if (m.has_task_log()) {
      line_seen = true;
      EXPECT_TRUE(m.task_log().line().ends_with(
          " [line of 5000 bytes cut to the message limit of 1000 bytes]"));
    }
    if (m.has_task_result()) {
      EXPECT_FALSE(m.task_result().success());
      EXPECT_TRUE(m.task_result().error().starts_with("result of 50"));
      EXPECT_TRUE(
          m.task_result().error().ends_with(" bytes exceeds the message limit of 1000 "
                                            "bytes"));
    }
  }
  EXPECT_TRUE(line_seen);
  EXPECT_TRUE(service_.WaitFor([](auto& rs) {
    for (auto& r : rs) {
      if (r.msg.has_state_report() && r.msg.state_report().domain() == "k3s") return true;
    }
    return false;
  }));
  EXPECT_EQ(logs_
                .Matching({"level=ERROR", "msg=\"task failed\"", "task_id=t-big",
                           "exceeds the message limit"})
                .size(),
            1u);
  EXPECT_EQ(CountRegisters(service_.Messages()), 1);
}

}  // namespace
}  // namespace kelpo::client
