#include "tests/e2e/control_plane.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/fs.h"

namespace kelpo::e2e {

std::string ReadFile(const std::string& path) {
  auto content = core::ReadFile(path);
  if (!content) {
    ADD_FAILURE() << content.error().Message();
    return {};
  }
  return std::move(*content);
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Events OfKind(const Events& events, Event::Kind kind) {
  Events out;
  for (const Event& e : events) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

Events OfTask(const Events& events, const std::string& task_id) {
  Events out;
  for (const Event& e : events) {
    if ((e.kind == Event::Kind::kTaskLog || e.kind == Event::Kind::kTaskResult) &&
        e.task_id == task_id) {
      out.push_back(e);
    }
  }
  return out;
}

std::optional<size_t> IndexOf(const Events& events, size_t from,
                              const std::function<bool(const Event&)>& pred) {
  for (size_t i = from; i < events.size(); ++i) {
    if (pred(events[i])) return i;
  }
  return std::nullopt;
}

void ControlPlaneTest::SetUp() {
  auto ca = devcp::CA::Open(tmp_.Join("ca"));
  ASSERT_TRUE(ca) << ca.error().Message();
  ca_ = *ca;
  enroll_ = std::make_unique<devcp::EnrollEndpoint>(ca_, Tokens());
  auto st = enroll_->Start();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(StartAgentServer());
  // Not created beforehand: the agent creates it, with its parents.
  data_dir_ = tmp_.Join("agent/data");
}

void ControlPlaneTest::TearDown() {
  if (server_) server_->Shutdown();
  if (enroll_) enroll_->Stop();
}

void ControlPlaneTest::StartAgentServer(int port) {
  auto cert = ca_->IssueServer();
  ASSERT_TRUE(cert) << cert.error().Message();
  devcp::AgentServerOptions opts;
  opts.port = port;
  opts.logger = std::make_shared<core::Logger>(core::Level::kError, [](std::string_view) {});
  auto server = devcp::AgentServer::Start(
      devcp::ServerTls{ca_->CertPEM(), cert->CertPEM, cert->KeyPEM}, std::move(opts));
  ASSERT_TRUE(server) << server.error().Message();
  server_ = std::move(*server);
  grpc_port_ = server_->Port();
}

void ControlPlaneTest::StopAgentServer() {
  server_->Shutdown();
  server_.reset();
}

std::vector<std::string> ControlPlaneTest::AgentArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {
      "--data-dir",           data_dir_,     "--enroll-url",
      enroll_->URL(),         "--grpc-addr", "127.0.0.1:" + std::to_string(grpc_port_),
      "--server-name",        "localhost",   "--enroll-ca-file",
      tmp_.Join("ca/ca.pem"),
  };
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::unique_ptr<ChildProcess> ControlPlaneTest::StartAgent(
    const std::vector<std::string>& extra, const std::vector<std::string>& env) const {
  return std::make_unique<ChildProcess>(testing::ProgramPath("kelpo-agent"), AgentArgs(extra),
                                        testing::ChildOptions{.env = env});
}

void ControlPlaneTest::StopAgent(ChildProcess* agent) const {
  if (agent == nullptr) return;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

std::string ControlPlaneTest::EnrollOnce() {
  size_t registers = OfKind(server_->Events(), Event::Kind::kRegister).size();
  auto agent = StartAgent({"--pairing-token", kToken});
  if (!WaitForRegisters(registers + 1)) {
    ADD_FAILURE() << "the enrolling agent never registered";
    return {};
  }
  StopAgent(agent.get());
  return OfKind(server_->Events(), Event::Kind::kRegister).back().node_id;
}

bool ControlPlaneTest::WaitForCount(size_t n, const std::function<bool(const Event&)>& pred,
                                    std::chrono::milliseconds timeout) const {
  return server_->WaitFor(
      [&](const Events& events) {
        size_t count = 0;
        for (const Event& e : events) count += pred(e) ? 1 : 0;
        return count >= n;
      },
      timeout);
}

bool ControlPlaneTest::WaitForRegisters(size_t n) const {
  return WaitForCount(n, [](const Event& e) { return e.kind == Event::Kind::kRegister; });
}

std::optional<Event> ControlPlaneTest::WaitForResult(const std::string& task_id) const {
  auto is_result = [&](const Event& e) {
    return e.kind == Event::Kind::kTaskResult && e.task_id == task_id;
  };
  if (!WaitForCount(1, is_result)) return std::nullopt;
  Events events = server_->Events();
  return events[*IndexOf(events, 0, is_result)];
}

std::vector<std::string> ControlPlaneTest::TaskLines(const std::string& task_id) const {
  std::vector<std::string> lines;
  for (const Event& e : OfTask(server_->Events(), task_id)) {
    if (e.kind == Event::Kind::kTaskLog) lines.push_back(e.line);
  }
  return lines;
}

}  // namespace kelpo::e2e
