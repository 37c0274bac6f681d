// State reporting of the real agent: the documents the agent service asks for, their
// digests as the agent service sees them in reports and heartbeats.
#include <signal.h>

#include "pkg/nodestate/apt.h"
#include "tests/e2e/control_plane.h"

namespace kelpo::e2e {
namespace {

// How long apt's inventory may take on a loaded machine.
constexpr std::chrono::milliseconds kAptWait = 120s;

class StateTest : public ControlPlaneTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ControlPlaneTest::SetUp());
    agent_ = StartAgent({"--pairing-token", kToken, "--heartbeat-interval", "1s"});
    ASSERT_TRUE(WaitForRegisters(1)) << "the agent never registered";
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->WaitExit(kWait), 0);
    }
    ControlPlaneTest::TearDown();
  }

  // The state reports received so far for one domain.
  Events reportsOf(const std::string& domain) const {
    Events out;
    for (const auto& e : OfKind(server_->Events(), Event::Kind::kStateReport)) {
      if (e.domain == domain) out.push_back(e);
    }
    return out;
  }

  // Waits for the n-th report of the domain and gives it.
  std::optional<Event> waitForReport(const std::string& domain, size_t n = 1,
                                     std::chrono::milliseconds timeout = kWait) const {
    bool arrived = server_->WaitFor(
        [&](const Events& events) {
          size_t seen = 0;
          for (const auto& e : events) {
            seen += e.kind == Event::Kind::kStateReport && e.domain == domain;
          }
          return seen >= n;
        },
        timeout);
    if (!arrived) return std::nullopt;
    return reportsOf(domain).at(n - 1);
  }

  // Waits for a heartbeat carrying this digest for the domain.
  bool heartbeatCarries(const std::string& domain, const std::string& digest) const {
    return WaitForCount(1, [&](const Event& e) {
      auto it = e.digests.find(domain);
      return e.kind == Event::Kind::kHeartbeat && it != e.digests.end() && it->second == digest;
    });
  }

  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(StateTest, RequestedDomainsAreReportedWithTheirDigestsAndUnknownOnesIgnored) {
  server_->RequestStateReport({"apt", "no-such-domain"});
  // The inventory takes apt some seconds of CPU, and here it runs twice at once: the
  // agent primes its digests while it answers.
  auto apt = waitForReport("apt", 1, kAptWait);
  ASSERT_TRUE(apt) << "no apt report";

  // The digest is the one the document's own digest view gives, and the one the
  // heartbeats carry from then on.
  auto doc = nodestate::AptState::FromJSON(apt->payload_json);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_FALSE(doc->Packages.empty()) << "this machine has packages";
  EXPECT_EQ(apt->digest, doc->Digest());
  EXPECT_EQ(*doc->Payload(), apt->payload_json);
  EXPECT_TRUE(heartbeatCarries("apt", apt->digest));

  EXPECT_TRUE(reportsOf("no-such-domain").empty());
}

}  // namespace
}  // namespace kelpo::e2e
