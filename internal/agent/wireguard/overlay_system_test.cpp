// A real overlay of two nodes on this machine (testing::OverlayLab), provisioned by the
// kelpo-task binary: a hub, a spoke that knows the hub, the spoke admitted as the hub's
// peer, a ping over wg0, the peer removed again, and both nodes torn down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agent/wireguard/config.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/testing/overlay_lab.h"

namespace kelpo::wireguard {
namespace {

using kelpo::testing::ChildProcess;
using kelpo::testing::OverlayLab;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kHub = 0;
constexpr size_t kSpoke = 1;

// The task's result document; a failed run is a test failure and gives null.
nlohmann::json result(const ChildProcess::Output& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  if (run.status != 0) return nullptr;
  return nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

std::string read(const std::string& path) { return core::ReadFile(path).value_or("(unreadable)"); }

// wireguard-go started by wg-quick must not keep the command runner's output pipe:
// its standard streams are /dev/null.
void expectDetachedDaemon(const OverlayLab& lab, size_t node) {
  std::vector<pid_t> daemons = lab.ProcessesNamed(node, "wireguard-go");
  ASSERT_EQ(daemons.size(), 1u) << "node " << node;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    const std::string link = fmt::format("/proc/{}/fd/{}", daemons[0], fd);
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null") << link;
  }
}

TEST(OverlaySystem, HubAndSpokePeerPingAndTearDown) {
  if (std::string why = OverlayLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  OverlayLab lab;
  ASSERT_TRUE(lab.Ready());

  // The hub.
  nlohmann::json hub = result(lab.RunTask(kHub, "wireguard-hub", {}));
  ASSERT_TRUE(hub.is_object());
  const std::string hub_key = read(lab.EtcDir(kHub) + "/wg0.privkey");
  const std::string hub_pub = hub.value("public_key", "");
  EXPECT_EQ(hub_pub, publicKey(hub_key).value_or("?"));
  EXPECT_EQ(hub.value("address", ""), "10.10.0.1/24");
  EXPECT_EQ(hub.value("listen_port", 0), 51820);
  EXPECT_EQ(read(lab.EtcDir(kHub) + "/wg0.conf"), renderConfig(hub_key, "10.10.0.1/24", 51820));
  EXPECT_THAT(lab.SystemctlCalls(kHub), ElementsAre("enable wg-quick@wg0", "restart wg-quick@wg0"));
  // The interface runs with the key that we derived.
  ChildProcess::Output shown = lab.Run(kHub, "wg", {"show", "wg0", "public-key"});
  EXPECT_EQ(shown.out, hub_pub + "\n") << shown.err;
  expectDetachedDaemon(lab, kHub);

  // The spoke, pointed at the hub.
  const std::string endpoint = lab.UnderlayIP(kHub) + ":51820";
  ChildProcess::Output spoke_run = lab.RunTask(kSpoke, "wireguard-spoke",
                                               {{"overlay_ip", "10.10.0.2/24"},
                                                {"master_public_key", hub_pub},
                                                {"master_endpoint", endpoint}});
  nlohmann::json spoke = result(spoke_run);
  ASSERT_TRUE(spoke.is_object());
  EXPECT_THAT(spoke_run.err, HasSubstr("wireguard spoke up: 10.10.0.2/24 \u2192 " + endpoint));
  const std::string spoke_key = read(lab.EtcDir(kSpoke) + "/wg0.privkey");
  const std::string spoke_pub = spoke.value("public_key", "");
  EXPECT_EQ(spoke_pub, publicKey(spoke_key).value_or("?"));
  EXPECT_EQ(read(lab.EtcDir(kSpoke) + "/wg0.conf"),
            renderSpokeConfig(spoke_key, "10.10.0.2/24", 51820, hub_pub, endpoint));
  expectDetachedDaemon(lab, kSpoke);

  // The hub admits the spoke and saves it into its file.
  nlohmann::json added =
      result(lab.RunTask(kHub, "wireguard-add-peer",
                         {{"peer_public_key", spoke_pub}, {"peer_overlay_ip", "10.10.0.2"}}));
  EXPECT_EQ(
      added.dump(),
      nlohmann::json({{"peer_public_key", spoke_pub}, {"peer_overlay_ip", "10.10.0.2"}}).dump());
  EXPECT_THAT(read(lab.EtcDir(kHub) + "/wg0.conf"), HasSubstr("PublicKey = " + spoke_pub));

  // The spoke retries its first handshake every 5 seconds: wait for an answer.
  ChildProcess::Output ping = lab.Run(kSpoke, "ping", {"-c", "1", "-w", "15", "10.10.0.1"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;

  // Dropped again, the spoke gets no answer.
  nlohmann::json removed =
      result(lab.RunTask(kHub, "wireguard-remove-peer", {{"peer_public_key", spoke_pub}}));
  EXPECT_EQ(removed.value("peer_public_key", ""), spoke_pub);
  EXPECT_THAT(read(lab.EtcDir(kHub) + "/wg0.conf"), Not(HasSubstr(spoke_pub)));
  ping = lab.Run(kSpoke, "ping", {"-c", "1", "-w", "3", "10.10.0.1"});
  EXPECT_NE(ping.status, 0) << ping.out;

  // Both nodes leave the overlay: files gone, unit disabled and stopped.
  for (size_t node : {kHub, kSpoke}) {
    ChildProcess::Output down = lab.RunTask(node, "wireguard-teardown", {});
    EXPECT_EQ(down.out, "{\"interface\":\"wg0\"}\n") << down.err;
    EXPECT_FALSE(core::ReadFile(lab.EtcDir(node) + "/wg0.conf")) << node;
    EXPECT_FALSE(core::ReadFile(lab.EtcDir(node) + "/wg0.privkey")) << node;
    EXPECT_EQ(lab.SystemctlCalls(node).back(), "disable --now wg-quick@wg0");
    EXPECT_NE(lab.Run(node, "ip", {"link", "show", "wg0"}).status, 0) << node;
  }
}

// With LOG_LEVEL set, wireguard-go gives the daemon it starts its own standard streams,
// so the daemon keeps the output pipe of the runner that ran wg-quick (here through
// the systemctl stand-in) after wg-quick has exited. The runner abandons that pipe
// after its grace period and the task ends as usual.
TEST(OverlaySystem, ADaemonKeepingTheRunnersPipeDoesNotHoldTheTask) {
  if (std::string why = OverlayLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  OverlayLab lab;
  ASSERT_TRUE(lab.Ready());

  ChildProcess::Output run = lab.RunTask(kHub, "wireguard-hub", {}, {"LOG_LEVEL=verbose"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("wireguard hub up: 10.10.0.1/24 :51820\ndone\n"));
}

}  // namespace
}  // namespace kelpo::wireguard
