// What the agent tells a service manager through $NOTIFY_SOCKET: readiness once its
// identity is loaded, then one status line after each change of its connection and of
// the number of tasks running, and the stop.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include "internal/testing/notify_socket.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

using testing::NotifySocket;

class ReadinessTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    socket_ = std::make_unique<NotifySocket>(tmp_.Join("notify"));
  }

  // The next notification, which must come from the agent's own process.
  std::string Next(const ChildProcess& agent) {
    auto m = socket_->Receive(kWait);
    if (!m) return "(nothing within the wait)";
    EXPECT_EQ(m->pid, agent.Pid()) << m->text;
    return m->text;
  }

  // STATUS=connected to 127.0.0.1:PORT; 0 tasks running, and the like: `state` with
  // {} where the address goes.
  std::string Status(std::string_view state, std::string_view tasks) const {
    return fmt::format("STATUS={}; {}",
                       fmt::format(fmt::runtime(state), fmt::format("127.0.0.1:{}", grpc_port_)),
                       tasks);
  }

  std::unique_ptr<NotifySocket> socket_;
};

TEST_F(ReadinessTest, ReadyAfterTheIdentityThenAStatusAfterEachChange) {
  auto agent = StartAgent({"--pairing-token", kToken}, {socket_->EnvEntry()});
  ASSERT_EQ(Next(*agent), "READY=1") << agent->Stderr();
  // Enrolled, loaded and hardened by then.
  EXPECT_EQ(enroll_->IssuedNodeIDs().size(), 1u);
  EXPECT_EQ(FileMode(DataFile("cert.pem")), 0600);
  EXPECT_EQ(FileMode(DataFile("key.pem")), 0600);
  EXPECT_TRUE(agent->WaitForLog("INFO", "kelpo-agent started", kWait));

  EXPECT_EQ(Next(*agent), Status("connecting to {}", "0 tasks running"));
  EXPECT_EQ(Next(*agent), Status("connected to {}", "0 tasks running"));
  ASSERT_TRUE(WaitForRegisters(1));

  const std::string id = server_->Dispatch("collect-node-facts", {});
  EXPECT_EQ(Next(*agent), Status("connected to {}", "1 task running"));
  EXPECT_EQ(Next(*agent), Status("connected to {}", "0 tasks running"));
  ASSERT_TRUE(WaitForResult(id));

  ASSERT_TRUE(server_->DropStream());
  EXPECT_EQ(Next(*agent), Status("reconnecting to {} in 1s", "0 tasks running"));
  EXPECT_EQ(Next(*agent), Status("connecting to {}", "0 tasks running"));
  EXPECT_EQ(Next(*agent), Status("connected to {}", "0 tasks running"));
  ASSERT_TRUE(WaitForRegisters(2));

  agent->Signal(SIGTERM);
  EXPECT_EQ(Next(*agent), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(agent->WaitExit(kWait), 0);
  EXPECT_FALSE(socket_->Receive(std::chrono::milliseconds(0)));
}

// A server that cannot be reached: each failed attempt tells the pause before the next.
TEST_F(ReadinessTest, UnreachableServerShowsEachPause) {
  ASSERT_FALSE(EnrollOnce().empty());
  StopAgentServer();
  auto agent = StartAgent({}, {socket_->EnvEntry()});
  ASSERT_EQ(Next(*agent), "READY=1") << agent->Stderr();
  for (const char* pause : {"1s", "2s"}) {
    SCOPED_TRACE(pause);
    EXPECT_EQ(Next(*agent), Status("connecting to {}", "0 tasks running"));
    EXPECT_EQ(Next(*agent),
              Status(fmt::format("reconnecting to {{}} in {}", pause), "0 tasks running"));
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(kWait), 0);
}

struct NotReadyCase {
  const char* name;
  bool enroll_first;      // enroll, then spoil the certificate
  const char* error_msg;  // the ERROR record that ends the start
};

class NotReadyTest : public ReadinessTest, public ::testing::WithParamInterface<NotReadyCase> {};

// A start that fails before the identity is loaded never reports readiness.
TEST_P(NotReadyTest, NoReadinessWithoutAnIdentity) {
  if (GetParam().enroll_first) {
    ASSERT_FALSE(EnrollOnce().empty());
    tmp_.Write("agent/data/cert.pem", "not a certificate\n", 0600);
  }
  auto agent = StartAgent({}, {socket_->EnvEntry()});
  EXPECT_EQ(agent->WaitExit(kWait), 1);
  EXPECT_TRUE(agent->WaitForLog("ERROR", GetParam().error_msg, std::chrono::milliseconds(0)))
      << agent->Stderr();
  auto m = socket_->Receive(std::chrono::milliseconds(0));
  EXPECT_FALSE(m) << m->text;
}

INSTANTIATE_TEST_SUITE_P(Starts, NotReadyTest,
                         ::testing::Values(NotReadyCase{"NoToken", false, "enrollment failed"},
                                           NotReadyCase{"SpoiltCertificate", true,
                                                        "loading identity failed"}),
                         [](const ::testing::TestParamInfo<NotReadyCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

}  // namespace
}  // namespace kelpo::e2e
