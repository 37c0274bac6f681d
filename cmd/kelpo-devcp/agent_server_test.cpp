#include "cmd/kelpo-devcp/agent_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cmd/kelpo-devcp/ca.h"
#include "internal/core/text.h"
#include "internal/testing/temp_dir.h"
#include "kelpo/v1/agent.grpc.pb.h"

namespace kelpo::devcp {
namespace {

namespace v1 = ::kelpo::v1;
using std::chrono_literals::operator""s;

using Stream = grpc::ClientReaderWriter<v1::ConnectRequest, v1::ConnectResponse>;

// A safety net against a server that never answers; no test relies on its length.
constexpr auto kRpcDeadline = 60s;
constexpr auto kWait = 30s;

// The lines written for events, without their leading time=... field.
std::vector<std::string> EventLinesWithoutTime(const std::string& text) {
  // Times differ between runs, so "time=... event=register" is cut after its first space and the
  // rest can be compared exactly. A line without a space is kept whole, so it shows up in a failed
  // comparison.
  std::vector<std::string> out;
  for (const std::string& line : core::SplitLines(text)) {
    EXPECT_TRUE(line.starts_with("time=")) << line;
    size_t sp = line.find(' ');
    out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  return out;
}

size_t CountKind(const std::vector<Event>& events, Event::Kind kind) {
  size_t n = 0;
  for (const Event& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = CA::Open(dir_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    auto server_cert = ca_->IssueServer();
    ASSERT_TRUE(server_cert) << server_cert.error().Message();
    AgentServerOptions opts;
    // The server writes to this string stream from its handler threads, so tests read it only when
    // no call is active.
    opts.events = &events_out_;
    // The sink discards the server's notices, keeping them out of the test output.
    opts.logger = std::make_shared<core::Logger>(core::Level::kInfo, [](std::string_view) {});
    auto server = AgentServer::Start(
        ServerTls{ca_->CertPEM(), server_cert->CertPEM, server_cert->KeyPEM}, std::move(opts));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_GT(server_->Port(), 0);
    auto id = ca_->IssueClient("node-a");
    ASSERT_TRUE(id) << id.error().Message();
    identity_ = *id;
  }

  // A channel as the agent builds it: the devcp CA as the only root, the server name
  // given separately from the address. Without an identity no client certificate is sent.
  std::unique_ptr<v1::AgentService::Stub> Stub(const CertAndKey* identity) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ca_->CertPEM();
    if (identity != nullptr) {
      ssl.pem_private_key = identity->KeyPEM;
      ssl.pem_cert_chain = identity->CertPEM;
    }
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    // Each client gets its own connection, as separate agents would.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                             grpc::SslCredentials(ssl), args);
    return v1::AgentService::NewStub(channel);
  }

  // Members are destroyed in reverse order, so the stream goes before the context it uses, and the
  // stub goes last.
  struct Conn {
    std::unique_ptr<v1::AgentService::Stub> stub;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<Stream> stream;
  };

  Conn Open(const CertAndKey* identity) {
    Conn c;
    c.stub = Stub(identity);
    c.ctx = std::make_unique<grpc::ClientContext>();
    c.ctx->set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
    c.stream = c.stub->Connect(c.ctx.get());
    return c;
  }

  // The digests are added with storage before facts, while the expected event line has facts
  // first, which checks that the server sorts them. Returns false when the write fails.
  static bool Register(Stream& stream) {
    v1::ConnectRequest req;
    v1::Register* r = req.mutable_register_();
    r->set_agent_version("0.0.22");
    r->set_agent_sha256(std::string(64, 'a'));
    r->set_facts_json(R"({"hostname":"n1"})");
    (*r->mutable_state_digests())["storage"] = "bbb";
    (*r->mutable_state_digests())["facts"] = "fff";
    return stream.Write(req);
  }

  // Registers and reads the Registered answer, which must come first.
  void RegisterAndExpectRegistered(Stream& stream) {
    ASSERT_TRUE(Register(stream));
    v1::ConnectResponse resp;
    ASSERT_TRUE(stream.Read(&resp));
    ASSERT_TRUE(resp.has_registered()) << resp.DebugString();
    EXPECT_EQ(resp.registered().node_id(), "node-a");
  }

  testing::TempDir dir_;
  std::shared_ptr<CA> ca_;
  std::ostringstream events_out_;
  // Declared after events_out_ and therefore destroyed before it, because the server must not
  // outlive the stream it writes to.
  std::unique_ptr<AgentServer> server_;
  CertAndKey identity_;
};

TEST_F(AgentServerTest, RecordsAndPrintsEveryMessageInOrder) {
  Conn c = Open(&identity_);
  RegisterAndExpectRegistered(*c.stream);

  std::vector<v1::ConnectRequest> msgs(4);
  (*msgs[0].mutable_heartbeat()->mutable_state_digests())["apt"] = "a1";
  msgs[1].mutable_task_log()->set_task_id("t-9");
  // Contains spaces, quotes and an equals sign, so the expected line below shows that such a value
  // is quoted and escaped.
  msgs[1].mutable_task_log()->set_line("installing \"wg\" = ok");
  msgs[2].mutable_task_result()->set_task_id("t-9");
  msgs[2].mutable_task_result()->set_success(false);
  msgs[2].mutable_task_result()->set_error("task: unknown type \"x\"");
  msgs[3].mutable_state_report()->set_domain("storage");
  msgs[3].mutable_state_report()->set_digest("d1");
  msgs[3].mutable_state_report()->set_payload_json(R"({"disks":[]})");
  for (const auto& m : msgs) ASSERT_TRUE(c.stream->Write(m));
  // A message with nothing set is ignored, not recorded.
  ASSERT_TRUE(c.stream->Write(v1::ConnectRequest()));
  // Closing the sending side makes the server's Read fail without a cancel, so the handler ends
  // with OK and Finish reports success.
  ASSERT_TRUE(c.stream->WritesDone());
  EXPECT_TRUE(c.stream->Finish().ok());

  ASSERT_TRUE(server_->WaitFor([](const auto& ev) { return ev.size() >= 5; }, kWait));
  std::vector<Event> events = server_->Events();
  ASSERT_EQ(events.size(), 5u);
  for (const Event& e : events) EXPECT_EQ(e.node_id, "node-a");
  EXPECT_EQ(events[0].kind, Event::Kind::kRegister);
  EXPECT_EQ(events[0].agent_version, "0.0.22");
  EXPECT_EQ(events[0].facts_json, R"({"hostname":"n1"})");
  EXPECT_EQ(events[0].digests,
            (std::map<std::string, std::string>{{"facts", "fff"}, {"storage", "bbb"}}));
  EXPECT_EQ(events[4].kind, Event::Kind::kStateReport);

  std::vector<std::string> want = {
      "event=register node_id=node-a version=0.0.22 sha256=" + std::string(64, 'a') +
          R"( digests=facts:fff,storage:bbb facts_json="{\"hostname\":\"n1\"}")",
      "event=heartbeat node_id=node-a digests=apt:a1",
      R"(event=task_log node_id=node-a task_id=t-9 line="installing \"wg\" = ok")",
      R"(event=task_result node_id=node-a task_id=t-9 success=false error="task: unknown type \"x\"" result_json="")",
      R"(event=state_report node_id=node-a domain=storage digest=d1 payload_json="{\"disks\":[]}")",
  };
  // The only stream has finished, so no server thread is writing to events_out_ while it is read.
  EXPECT_EQ(EventLinesWithoutTime(events_out_.str()), want);
}

struct RefusedCase {
  const char* name;
  bool foreign_ca;  // false: no client certificate at all
};

class RefusedClientTest : public AgentServerTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

// The foreign client uses the same common name, node-a, under another CA, so only the
// certificate's issuer can make the difference. The other case sends no certificate.
TEST_P(RefusedClientTest, NeverReachesTheService) {
  testing::TempDir other_dir;
  CertAndKey foreign;
  if (GetParam().foreign_ca) {
    auto other = CA::Open(other_dir.Join("ca"));
    ASSERT_TRUE(other) << other.error().Message();
    auto id = (*other)->IssueClient("node-a");
    ASSERT_TRUE(id) << id.error().Message();
    foreign = *id;
  }
  Conn c = Open(GetParam().foreign_ca ? &foreign : nullptr);
  // The result is ignored on purpose; the failed Read and the status from Finish decide the test.
  Register(*c.stream);
  v1::ConnectResponse resp;
  EXPECT_FALSE(c.stream->Read(&resp));
  grpc::Status st = c.stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();

  // The server still serves a proper client afterwards, and recorded nothing before.
  Conn good = Open(&identity_);
  RegisterAndExpectRegistered(*good.stream);
  std::vector<Event> events = server_->Events();
  // One event in total, the good client's Register, proves that the refused client's message was
  // not recorded.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::kRegister);
}

INSTANTIATE_TEST_SUITE_P(Clients, RefusedClientTest,
                         ::testing::Values(RefusedCase{"ForeignCA", true},
                                           RefusedCase{"NoCertificate", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(AgentServerTest, WorkQueuedBeforeConnectGoesOutAfterRegistered) {
  // Three items are queued with no stream open. They must arrive in this order, and the state
  // request between the tasks uses no task number, so the second task is t-2.
  EXPECT_EQ(server_->Dispatch("node-facts", {{"a", "1"}, {"b", "two words"}}), "t-1");
  server_->RequestStateReport({"storage", "k3s"});
  EXPECT_EQ(server_->Dispatch("apt-inventory", {}), "t-2");

  Conn c = Open(&identity_);
  // Whatever the agent had queued goes ahead of its Register; nothing may be sent to
  // it before it has registered, so the first message it reads must be Registered.
  v1::ConnectRequest log;
  log.mutable_task_log()->set_task_id("t-0");
  log.mutable_task_log()->set_line("left over");
  // This message reaches the server on an open but unregistered stream and must not release the
  // queued work; only Register does.
  ASSERT_TRUE(c.stream->Write(log));
  RegisterAndExpectRegistered(*c.stream);

  v1::ConnectResponse resp;
  ASSERT_TRUE(c.stream->Read(&resp));
  ASSERT_TRUE(resp.has_task()) << resp.DebugString();
  EXPECT_EQ(resp.task().task_id(), "t-1");
  EXPECT_EQ(resp.task().type(), "node-facts");
  EXPECT_EQ(resp.task().params().size(), 2u);
  EXPECT_EQ(resp.task().params().at("b"), "two words");
  ASSERT_TRUE(c.stream->Read(&resp));
  ASSERT_TRUE(resp.has_request_state_report()) << resp.DebugString();
  EXPECT_EQ(resp.request_state_report().domains().size(), 2);
  EXPECT_EQ(resp.request_state_report().domains(1), "k3s");
  ASSERT_TRUE(c.stream->Read(&resp));
  ASSERT_TRUE(resp.has_task()) << resp.DebugString();
  EXPECT_EQ(resp.task().task_id(), "t-2");

  // Once registered, new work goes straight to the stream.
  EXPECT_EQ(server_->Dispatch("reboot", {}), "t-3");
  ASSERT_TRUE(c.stream->Read(&resp));
  EXPECT_EQ(resp.task().task_id(), "t-3");
  c.ctx->TryCancel();
}

TEST_F(AgentServerTest, DropStreamEndsItWithUnavailableAndTheNextStreamGetsTheWork) {
  // With no stream open there is nothing to drop, and the call must report that.
  EXPECT_FALSE(server_->DropStream());
  Conn first = Open(&identity_);
  RegisterAndExpectRegistered(*first.stream);
  ASSERT_TRUE(server_->DropStream());
  v1::ConnectResponse resp;
  EXPECT_FALSE(first.stream->Read(&resp));
  grpc::Status st = first.stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "stream dropped by control plane");

  // Work given while no stream is registered waits for the reconnect.
  std::string id = server_->Dispatch("overlay-verify", {});
  Conn second = Open(&identity_);
  RegisterAndExpectRegistered(*second.stream);
  ASSERT_TRUE(second.stream->Read(&resp));
  EXPECT_EQ(resp.task().task_id(), id);
  second.ctx->TryCancel();
  EXPECT_EQ(CountKind(server_->Events(), Event::Kind::kRegister), 2u);
}

TEST_F(AgentServerTest, HeldReadingLeavesWhatTheAgentSendsUnreadUntilResumed) {
  Conn conn = Open(&identity_);
  RegisterAndExpectRegistered(*conn.stream);
  server_->HoldReading(true);
  v1::ConnectRequest beat;
  (*beat.mutable_heartbeat()->mutable_state_digests())["apt"] = "d1";
  ASSERT_TRUE(conn.stream->Write(beat));
  // Tasks still go out while reading is held.
  const std::string id = server_->Dispatch("apt-list", {});
  v1::ConnectResponse resp;
  ASSERT_TRUE(conn.stream->Read(&resp));
  EXPECT_EQ(resp.task().task_id(), id);
  auto beaten = [](const std::vector<Event>& events) {
    return CountKind(events, Event::Kind::kHeartbeat) == 1;
  };
  EXPECT_FALSE(server_->WaitFor(beaten, std::chrono::milliseconds(300))) << "read while held";
  server_->HoldReading(false);
  EXPECT_TRUE(server_->WaitFor(beaten, std::chrono::seconds(10)));
  conn.ctx->TryCancel();
}

TEST_F(AgentServerTest, NewerStreamReplacesTheOlder) {
  Conn older = Open(&identity_);
  RegisterAndExpectRegistered(*older.stream);
  Conn newer = Open(&identity_);
  // Once the newer stream reads Registered, the older one has been detached, since the server
  // swaps them before it reads the newer stream's first message.
  RegisterAndExpectRegistered(*newer.stream);

  v1::ConnectResponse resp;
  EXPECT_FALSE(older.stream->Read(&resp));
  EXPECT_EQ(older.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);

  // Dispatched while the older stream's context still exists on the client side; the task must
  // reach the newer stream only.
  std::string id = server_->Dispatch("node-facts", {});
  ASSERT_TRUE(newer.stream->Read(&resp));
  EXPECT_EQ(resp.task().task_id(), id);
  newer.ctx->TryCancel();
}

TEST_F(AgentServerTest, ShutdownEndsAnOpenStream) {
  Conn c = Open(&identity_);
  RegisterAndExpectRegistered(*c.stream);
  // Returns only when the server's handlers have ended, although the client has neither cancelled
  // nor closed its side.
  server_->Shutdown();
  v1::ConnectResponse resp;
  EXPECT_FALSE(c.stream->Read(&resp));
  EXPECT_EQ(c.stream->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  server_->Shutdown();  // a second call is harmless
}

struct FetchResult {
  grpc::Status status;
  std::vector<std::string> chunks;
};

// Reads until the server ends the stream, then takes the status, which gRPC gives only after the
// messages. Chunks are kept apart so that a test can check their number and size.
FetchResult Fetch(v1::AgentService::Stub& stub, const std::string& version,
                  const std::string& sha256) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  v1::FetchAgentBinaryRequest req;
  req.set_version(version);
  req.set_sha256(sha256);
  auto reader = stub.FetchAgentBinary(&ctx, req);
  FetchResult out;
  v1::FetchAgentBinaryResponse resp;
  while (reader->Read(&resp)) out.chunks.push_back(resp.data());
  out.status = reader->Finish();
  return out;
}

TEST_F(AgentServerTest, FetchAgentBinaryStreamsRegisteredBytesInChunks) {
  std::string bytes;
  // The i / 251 term makes the chunks differ. With i * 7 alone the pattern would repeat every 256
  // bytes and all full 65536-byte chunks would be equal, so swapped or repeated chunks would go
  // unnoticed; with it, bytes one chunk apart differ by 5 or 6 modulo 256.
  for (int i = 0; i < 3 * 65536 + 17; ++i)
    bytes.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
  const std::string sha(64, 'c');
  server_->SetAgentBinary("0.0.23", sha, bytes);
  server_->SetAgentBinary("0.0.24", std::string(64, 'e'), "");
  auto stub = Stub(&identity_);

  // Asks with an upper-case digest for a binary stored under the lower-case one, so the comparison
  // must ignore case.
  FetchResult got = Fetch(*stub, "0.0.23", std::string(64, 'C'));
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  // 3 * 65536 + 17 bytes make three full chunks and one of 17 bytes.
  ASSERT_EQ(got.chunks.size(), 4u);
  std::string joined;
  for (const auto& c : got.chunks) {
    EXPECT_LE(c.size(), 65536u);
    joined += c;
  }
  EXPECT_EQ(joined, bytes);

  // An empty binary that is registered must be told apart from an unknown one: OK without chunks,
  // not NOT_FOUND.
  FetchResult empty = Fetch(*stub, "0.0.24", std::string(64, 'e'));
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.chunks.empty());

  // An unknown version with a known digest, a known version with a wrong digest, and a known
  // version with no digest: a match needs both values.
  struct Missing {
    const char* version;
    std::string sha256;
  } missing[] = {{"9.9.9", sha}, {"0.0.23", std::string(64, 'd')}, {"0.0.23", ""}};
  for (const auto& m : missing) {
    FetchResult r = Fetch(*stub, m.version, m.sha256);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::NOT_FOUND) << m.version;
    EXPECT_TRUE(r.chunks.empty());
  }

  std::vector<Event> events = server_->Events();
  // Two successful fetches and three refused ones. The server records each before it answers, so
  // no wait is needed here, and index 3 is the request with the wrong digest.
  ASSERT_EQ(CountKind(events, Event::Kind::kFetchBinary), 5u);
  EXPECT_TRUE(events[0].found);
  EXPECT_EQ(events[0].node_id, "node-a");
  EXPECT_FALSE(events[3].found);
}

}  // namespace
}  // namespace kelpo::devcp
