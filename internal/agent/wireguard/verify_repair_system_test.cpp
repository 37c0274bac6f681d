// wireguard-verify and wireguard-repair through the kelpo-task binary on a real
// two-node overlay (testing::OverlayLab): a hub, a spoke at 10.10.0.2 that has shaken
// hands with it, then the faults the two tasks exist for (the hub dropping its peer,
// a saved address that no longer matches) and their repair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/agent/wireguard/repair.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/overlay_lab.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::ChildProcess;
using kelpo::testing::OverlayLab;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kHub = 0;
constexpr size_t kSpoke = 1;
constexpr char kHubReason[] = "hub is not reachable over the overlay";
constexpr char kDriftReason[] =
    "saved config does not match the live address (will not survive reboot)";

// The task's result document; a failed run is a test failure and gives null.
nlohmann::json result(const ChildProcess::Output& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.status != 0) return nullptr;
  return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

class VerifyRepairSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = OverlayLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<OverlayLab>();
    ASSERT_TRUE(lab_->Ready());

    nlohmann::json hub = result(lab_->RunTask(kHub, "wireguard-hub", {}));
    ASSERT_TRUE(hub.is_object());
    hub_pub_ = hub.value("public_key", "");
    nlohmann::json spoke = result(lab_->RunTask(kSpoke, "wireguard-spoke",
                                                {{"overlay_ip", "10.10.0.2/24"},
                                                 {"master_public_key", hub_pub_},
                                                 {"master_endpoint", hubEndpoint()}}));
    ASSERT_TRUE(spoke.is_object());
    spoke_pub_ = spoke.value("public_key", "");
    ASSERT_TRUE(
        result(lab_->RunTask(kHub, "wireguard-add-peer",
                             {{"peer_public_key", spoke_pub_}, {"peer_overlay_ip", "10.10.0.2"}}))
            .is_object());
    ASSERT_TRUE(spokeReachesHub()) << "the overlay never came up";
  }

  std::string hubEndpoint() const { return lab_->UnderlayIP(kHub) + ":51820"; }

  // A spoke retries its handshake only every few seconds, and one whose session the
  // hub has forgotten notices that after some 15 seconds: wait for an answer.
  bool spokeReachesHub() const {
    ChildProcess::Output ping = lab_->Run(kSpoke, "ping", {"-c", "1", "-w", "30", "10.10.0.1"});
    return ping.status == 0;
  }

  nlohmann::json verifySpoke() const {
    return result(lab_->RunTask(kSpoke, "wireguard-verify", {{"hub_overlay_ip", "10.10.0.1"}}));
  }

  void removeSpokeFromHub() const {
    ASSERT_TRUE(
        result(lab_->RunTask(kHub, "wireguard-remove-peer", {{"peer_public_key", spoke_pub_}}))
            .is_object());
    EXPECT_THAT(lab_->Run(kHub, "wg", {"show", "wg0", "peers"}).out, Not(HasSubstr(spoke_pub_)));
  }

  // The hub's whole desired state: its one spoke.
  std::map<std::string, std::string> hubRepair(const std::string& mode) const {
    return {
        {"mode", mode},
        {"role", "master"},
        {"address", "10.10.0.1/24"},
        {"peers",
         nlohmann::json::array(
             {{{"public_key", spoke_pub_}, {"overlay_ip", "10.10.0.2/24"}, {"keepalive", true}}})
             .dump()}};
  }

  std::string hubPeers() const { return lab_->Run(kHub, "wg", {"show", "wg0", "peers"}).out; }

  std::unique_ptr<OverlayLab> lab_;
  std::string hub_pub_;
  std::string spoke_pub_;
};

TEST_F(VerifyRepairSystem, SpokeVerdictFollowsTheHubAndTheSavedAddress) {
  nlohmann::json healthy = verifySpoke();
  ASSERT_TRUE(healthy.is_object());
  EXPECT_EQ(healthy.value("verdict", ""), "healthy") << healthy.dump();
  EXPECT_TRUE(healthy.value("interface_up", false));
  EXPECT_EQ(healthy.value("address", ""), "10.10.0.2/24");
  EXPECT_TRUE(healthy.value("address_ok", false));
  EXPECT_EQ(healthy.value("node_ip_interface", ""), "wg0");
  EXPECT_TRUE(healthy.value("hub_reachability_checked", false));
  EXPECT_TRUE(healthy.value("hub_reachable", false));
  EXPECT_FALSE(healthy.value("config_drift", true));
  ASSERT_EQ(healthy["peers"].size(), 1u) << healthy.dump();
  const nlohmann::json& peer = healthy["peers"][0];
  EXPECT_EQ(peer.value("public_key", ""), hub_pub_);
  EXPECT_EQ(peer.value("endpoint", ""), hubEndpoint());
  EXPECT_EQ(peer.value("allowed_ips", ""), "10.10.0.0/24");
  EXPECT_GE(peer.value("last_handshake_age_seconds", -1), 0);
  EXPECT_FALSE(peer.value("stale", true));

  removeSpokeFromHub();
  nlohmann::json cut_off = verifySpoke();
  EXPECT_EQ(cut_off.value("verdict", ""), "degraded");
  EXPECT_EQ(cut_off.value("reason", ""), kHubReason) << cut_off.dump();
  EXPECT_FALSE(cut_off.value("hub_reachable", true));

  // The live address stays 10.10.0.2; the file that a reboot would apply says .9.
  const std::string conf = lab_->EtcDir(kSpoke) + "/wg0.conf";
  std::string saved = core::ReadFile(conf).value_or("");
  const size_t at = saved.find("Address = 10.10.0.2/24");
  ASSERT_NE(at, std::string::npos) << saved;
  saved.replace(at, 22, "Address = 10.10.0.9/24");
  ASSERT_TRUE(core::WriteFileAtomic(conf, saved, 0600));
  nlohmann::json drifted = verifySpoke();
  EXPECT_EQ(drifted.value("verdict", ""), "degraded");
  EXPECT_TRUE(drifted.value("config_drift", false));
  EXPECT_EQ(drifted.value("reason", ""), fmt::format("{}; {}", kDriftReason, kHubReason));
}

TEST_F(VerifyRepairSystem, HubRepairRestoresTheDroppedSpoke) {
  const std::string hub_conf = lab_->EtcDir(kHub) + "/wg0.conf";
  const auto systemctl_before = lab_->SystemctlCalls(kHub);

  // reapply-config: the file rewritten, wg0 bounced.
  removeSpokeFromHub();
  nlohmann::json reapplied = result(lab_->RunTask(kHub, "wireguard-repair", hubRepair("")));
  EXPECT_EQ(reapplied.dump(), nlohmann::json({{"interface", "wg0"},
                                              {"mode", "reapply-config"},
                                              {"role", "master"},
                                              {"address", "10.10.0.1/24"},
                                              {"public_key", hub_pub_},
                                              {"peers", 1},
                                              {"bounced", true},
                                              {"saved", true}})
                                  .dump());
  EXPECT_THAT(core::ReadFile(hub_conf).value_or(""), HasSubstr("PublicKey = " + spoke_pub_));
  EXPECT_TRUE(spokeReachesHub());
  EXPECT_EQ(verifySpoke().value("verdict", ""), "healthy");

  // resync-peers: the same peer brought back into the running wg0, which keeps its
  // userspace daemon (wg-quick down would end it).
  removeSpokeFromHub();
  const std::vector<pid_t> daemon = lab_->ProcessesNamed(kHub, "wireguard-go");
  ASSERT_EQ(daemon.size(), 1u);
  ChildProcess::Output resync = lab_->RunTask(kHub, "wireguard-repair", hubRepair("resync-peers"));
  nlohmann::json resynced = result(resync);
  EXPECT_EQ(resynced.value("mode", ""), "resync-peers");
  EXPECT_FALSE(resynced.value("bounced", true));
  EXPECT_TRUE(resynced.value("saved", false));
  EXPECT_THAT(resync.err, HasSubstr("syncing peers with wg syncconf"));
  EXPECT_EQ(lab_->ProcessesNamed(kHub, "wireguard-go"), daemon);
  EXPECT_FALSE(core::ReadFile(lab_->EtcDir(kHub) + "/wg0.sync.conf")) << "sync file left behind";
  EXPECT_THAT(core::ReadFile(hub_conf).value_or(""), HasSubstr("PublicKey = " + spoke_pub_));
  EXPECT_TRUE(spokeReachesHub());

  // The bounce goes through the unit, so that systemd knows the interface; the resync
  // leaves the unit alone.
  auto systemctl_after = systemctl_before;
  systemctl_after.emplace_back("restart wg-quick@wg0");
  EXPECT_EQ(lab_->SystemctlCalls(kHub), systemctl_after);
  EXPECT_THAT(lab_->Run(kHub, "wg", {"show", "wg0", "peers"}).out, HasSubstr(spoke_pub_));
}

}  // namespace
}  // namespace kelpo::wireguard

namespace kelpo::wireguard {
namespace {

// A hub repair whose desired state holds a value that would take the overlay down,
// route a host outside it through wg0 or cut a spoke off is refused, whatever the
// mode, before anything changes: wg0 keeps its spoke and the file its text.
TEST_F(VerifyRepairSystem, HubRepairWithABadValueLeavesTheOverlayAsItWas) {
  const std::string hub_conf = lab_->EtcDir(kHub) + "/wg0.conf";
  const std::string saved = core::ReadFile(hub_conf).value_or("");
  const std::string peers_before = hubPeers();
  ASSERT_THAT(peers_before, HasSubstr(spoke_pub_));
  const nlohmann::json spoke = {{"public_key", spoke_pub_}, {"overlay_ip", "10.10.0.2/24"}};
  const std::vector<std::pair<std::string, nlohmann::json>> bad = {
      {"a key that is no key", {{{"public_key", "abc"}, {"overlay_ip", "10.10.0.3"}}}},
      {"an address outside the overlay",
       {{{"public_key", spoke_pub_}, {"overlay_ip", "198.18.0.2"}}}},
      {"the spoke's address twice",
       {spoke, {{"public_key", hub_pub_}, {"overlay_ip", "10.10.0.2"}}}},
      {"all traffic to one peer",
       {{{"public_key", spoke_pub_}, {"overlay_ip", "10.10.0.2"}, {"allowed_ips", "0.0.0.0/0"}}}},
  };
  // The handler itself, on the hub's real tools: a refusal is the same on every
  // attempt, and the run policy's pauses would only slow the test down.
  RepairTask repair;
  repair.Cmd = lab_->Commander(kHub);
  repair.ConfigDir = lab_->EtcDir(kHub);
  for (const char* mode : {"", "resync-peers", "rebuild"}) {
    for (const auto& [what, peers] : bad) {
      auto params = hubRepair(mode);
      params["peers"] = peers.dump();
      auto run = repair.Run(core::Context::Background(), params, [](std::string_view) {});
      ASSERT_FALSE(run.has_value()) << mode << ", " << what;
      EXPECT_THAT(run.error().Message(), ::testing::StartsWith("wireguard-repair: "))
          << mode << ", " << what;
      EXPECT_EQ(hubPeers(), peers_before) << mode << ", " << what;
      EXPECT_EQ(core::ReadFile(hub_conf).value_or(""), saved) << mode << ", " << what;
    }
  }
  // "restart" reads no desired state: it bounces from the file, which keeps the spoke.
  auto params = hubRepair("restart");
  params["peers"] = bad.front().second.dump();
  EXPECT_EQ(result(lab_->RunTask(kHub, "wireguard-repair", params)).value("mode", ""), "restart");
  EXPECT_EQ(hubPeers(), peers_before);
  EXPECT_TRUE(spokeReachesHub());
}

// A desired state that passes every check and still will not come up gives way to
// the file that worked: wg0 comes back with its spoke, and the error names the cause
// rather than wg-quick's clean-up. Here a /32 hub address makes wg-quick route each
// peer itself, and a route that the node already has for a new peer's address stops
// it.
TEST_F(VerifyRepairSystem, HubRepairThatWillNotComeUpBringsThePreviousOverlayBack) {
  const std::string hub_conf = lab_->EtcDir(kHub) + "/wg0.conf";
  const std::string saved = core::ReadFile(hub_conf).value_or("");
  ASSERT_EQ(lab_->Run(kHub, "ip", {"route", "add", "10.10.0.77/32", "dev", "eth0"}).status, 0);
  auto other = generateKey();
  ASSERT_TRUE(other.has_value());
  const nlohmann::json peers = {
      {{"public_key", spoke_pub_}, {"overlay_ip", "10.10.0.2/24"}, {"keepalive", true}},
      {{"public_key", publicKey(*other).value_or("")}, {"overlay_ip", "10.10.0.77"}}};

  // The handler itself: each attempt would fail alike, and the run policy's pauses
  // would only slow the test down.
  RepairTask repair;
  repair.Cmd = lab_->Commander(kHub);
  repair.ConfigDir = lab_->EtcDir(kHub);
  for (const char* mode : {"", "rebuild"}) {
    auto params = hubRepair(mode);
    params["address"] = "10.10.0.1/32";
    params["peers"] = peers.dump();
    std::vector<std::string> lines;
    auto run = repair.Run(core::Context::Background(), params,
                          [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_FALSE(run.has_value()) << mode;
    const std::string error = run.error().Message();
    EXPECT_THAT(error, HasSubstr("RTNETLINK answers: File exists"))
        << mode << ": " << core::Join(lines, "\n");
    EXPECT_THAT(error, HasSubstr("restored the previous wg0.conf")) << mode;
    EXPECT_THAT(error, Not(HasSubstr("bringing wg0 back failed"))) << mode;
    EXPECT_THAT(error, Not(HasSubstr("[#]"))) << mode;
    EXPECT_EQ(core::ReadFile(hub_conf).value_or(""), saved) << mode;
    EXPECT_THAT(hubPeers(), HasSubstr(spoke_pub_)) << mode;
  }
  EXPECT_TRUE(spokeReachesHub());
}

}  // namespace
}  // namespace kelpo::wireguard
