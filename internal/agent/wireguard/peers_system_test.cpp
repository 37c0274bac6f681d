// The overlay tasks side by side and after one another on a real hub
// (testing::OverlayLab): peer tasks that arrive together take turns on wg0 and its
// file, and a teardown leaves no wg0 whichever way the interface came up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/wireguard/peers.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/overlay_lab.h"
#include "internal/testing/private_lock_dir.h"

namespace kelpo::wireguard {
namespace {

// The handlers of this binary take their task locks in a directory of its own.
const auto* const kLocks = ::testing::AddGlobalTestEnvironment(new kelpo::testing::PrivateLockDir);

using kelpo::testing::ChildProcess;
using kelpo::testing::OverlayLab;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kHub = 0;

size_t countOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PeersSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = OverlayLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<OverlayLab>();
    ASSERT_TRUE(lab_->Ready());
    hubUp();
  }

  void hubUp() const {
    ChildProcess::Output hub = lab_->RunTask(kHub, "wireguard-hub", {});
    ASSERT_EQ(hub.status, 0) << hub.err;
  }
  bool wg0Exists() const { return lab_->Run(kHub, "ip", {"link", "show", "wg0"}).status == 0; }
  // wg0 brought up by hand, outside its unit, as an older agent's repair did.
  void strayWg0() const {
    ASSERT_EQ(lab_->Run(kHub, "systemctl", {"disable", "--now", "wg-quick@wg0"}).status, 0);
    ChildProcess::Output up = lab_->Run(kHub, "wg-quick", {"up", "wg0"});
    ASSERT_EQ(up.status, 0) << up.err;
  }
  void tearDownAndCheck() const {
    ChildProcess::Output down = lab_->RunTask(kHub, "wireguard-teardown", {});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_FALSE(wg0Exists());
    EXPECT_FALSE(core::ReadFile(lab_->EtcDir(kHub) + "/wg0.conf"));
    EXPECT_FALSE(core::ReadFile(lab_->EtcDir(kHub) + "/wg0.privkey"));
  }

  std::unique_ptr<OverlayLab> lab_;
};

// Twelve spokes admitted at once: every task succeeds on its first attempt, and every
// peer is live on wg0 and saved in wg0.conf.
TEST_F(PeersSystem, TwelveConcurrentAddPeerTasksAllLand) {
  constexpr int kPeers = 12;
  PeerTask add;
  add.Cmd = lab_->Commander(kHub);
  add.ConfigDir = lab_->EtcDir(kHub);
  std::vector<std::string> keys(kPeers);
  for (auto& key : keys) {
    auto priv = generateKey();
    ASSERT_TRUE(priv.has_value());
    key = publicKey(*priv).value_or("");
  }
  std::vector<core::Result<std::string>> results(kPeers, core::Fail(core::Error("not run")));
  std::vector<std::thread> workers;
  for (int i = 0; i < kPeers; ++i) {
    workers.emplace_back([&, i] {
      results[i] = add.Run(
          core::Context::Background(),
          {{"peer_public_key", keys[i]}, {"peer_overlay_ip", fmt::format("10.10.0.{}", 10 + i)}},
          [](std::string_view) {});
    });
  }
  for (auto& w : workers) w.join();

  const std::string live = lab_->Run(kHub, "wg", {"show", "wg0", "allowed-ips"}).out;
  const std::string saved = core::ReadFile(lab_->EtcDir(kHub) + "/wg0.conf").value_or("");
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_TRUE(results[i].has_value()) << i << ": " << results[i].error().Message();
    EXPECT_THAT(live, HasSubstr(fmt::format("{}\t10.10.0.{}/32", keys[i], 10 + i)));
    EXPECT_THAT(saved, HasSubstr("PublicKey = " + keys[i]));
  }
  EXPECT_FALSE(core::ReadFile(lab_->EtcDir(kHub) + "/wg0.conf.tmp"));
}

// The same twelve as twelve kelpo-task processes, as an operator's loop or several
// agents' helpers would run them: the lock and the tidy step must hold across
// processes, so no run deletes another's wg-quick save temporary and none retries.
TEST_F(PeersSystem, TwelveConcurrentAddPeerProcessesAllLandOnTheirFirstAttempt) {
  constexpr int kPeers = 12;
  std::vector<std::string> keys(kPeers);
  for (auto& key : keys) {
    auto priv = generateKey();
    ASSERT_TRUE(priv.has_value());
    key = publicKey(*priv).value_or("");
  }
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (int i = 0; i < kPeers; ++i) {
    runs.push_back(lab_->StartTask(
        kHub, "wireguard-add-peer",
        {{"peer_public_key", keys[i]}, {"peer_overlay_ip", fmt::format("10.10.0.{}", 10 + i)}}));
    ASSERT_NE(runs.back(), nullptr);
  }
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_EQ(runs[i]->WaitExit(std::chrono::minutes(2)), 0) << i << ": " << runs[i]->Stderr();
    EXPECT_THAT(runs[i]->Stderr(), Not(HasSubstr("attempt"))) << i;
    EXPECT_THAT(runs[i]->Stdout(), HasSubstr(keys[i])) << i;
  }

  // The live peers and the saved ones are the same twelve.
  const std::string live = lab_->Run(kHub, "wg", {"show", "wg0", "allowed-ips"}).out;
  const std::string saved = core::ReadFile(lab_->EtcDir(kHub) + "/wg0.conf").value_or("");
  EXPECT_EQ(core::SplitLines(live).size(), static_cast<size_t>(kPeers)) << live;
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_THAT(live, HasSubstr(fmt::format("{}\t10.10.0.{}/32", keys[i], 10 + i)));
    EXPECT_THAT(saved, HasSubstr(fmt::format("PublicKey = {}\nAllowedIPs = 10.10.0.{}/32", keys[i],
                                             10 + i)));
  }
  EXPECT_EQ(countOf(saved, "[Peer]"), static_cast<size_t>(kPeers)) << saved;
  EXPECT_FALSE(core::ReadFile(lab_->EtcDir(kHub) + "/wg0.conf.tmp"));
}

// A repair bounces wg0 through its unit (taking down one brought up outside it), so a
// later teardown stops it; a teardown also takes down a wg0 that its unit never owned.
TEST_F(PeersSystem, TeardownLeavesNoWg0) {
  strayWg0();
  ChildProcess::Output repair =
      lab_->RunTask(kHub, "wireguard-repair", {{"mode", "restart"}, {"role", "master"}});
  ASSERT_EQ(repair.status, 0) << repair.err;
  EXPECT_THAT(repair.err, HasSubstr("exists outside wg-quick@wg0"));
  ChildProcess::Output reapply = lab_->RunTask(kHub, "wireguard-repair", {{"role", "master"}});
  ASSERT_EQ(reapply.status, 0) << reapply.err;
  tearDownAndCheck();

  hubUp();
  strayWg0();
  tearDownAndCheck();
}

}  // namespace
}  // namespace kelpo::wireguard
