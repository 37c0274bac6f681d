// The renderings of wg0.conf against golden files in testdata/, byte for byte.
#include "internal/agent/wireguard/config.h"

#include <gtest/gtest.h>

#include "internal/core/fs.h"

namespace kelpo::wireguard {
namespace {

constexpr char kKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr char kHubKey[] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

std::string golden(const std::string& name) {
  auto text = core::ReadFile(std::string(KELPO_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(Render, MatchesTheGoldenFiles) {
  const std::vector<RepairPeer> peers = {
      // An endpoint is never written for a hub's peer.
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "10.10.0.2/24", "192.0.2.2:51820",
       "10.10.0.2/32", true},
      // No key: left out without a word.
      {"", "10.10.0.4", "", "", true},
      {"TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=", "10.10.0.3/24", "", "", false},
  };
  const struct {
    const char* file;
    std::string text;
  } cases[] = {
      {"hub.conf", renderConfig(kKey, "10.10.0.1/24", 51820)},
      {"spoke.conf",
       renderSpokeConfig(kKey, "10.10.0.7/24", 51820, kHubKey, "198.51.100.10:51820")},
      {"spoke-no-port.conf",
       renderSpokeConfig(kKey, "10.10.0.7/24", 0, kHubKey, "198.51.100.10:51820")},
      {"hub-repaired.conf", renderHubConfig(kKey, "10.10.0.1/24", 51820, peers)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, golden(c.file)) << c.file;
}

TEST(Render, KeyIsWrittenVerbatimWithItsLineEnd) {
  // A stored key is used exactly as read, so its own line end leaves a blank line.
  EXPECT_EQ(renderConfig("KEY\n", "10.10.0.1/24", 1),
            "[Interface]\n# Managed by Kelpo Cluster (wireguard-hub task).\n"
            "Address = 10.10.0.1/24\nListenPort = 1\nPrivateKey = KEY\n\n");
}

TEST(Render, HubPeersOnlyWithoutPeers) {
  EXPECT_EQ(renderHubConfig(kKey, "10.10.0.1/24", 51820, {}),
            "[Interface]\n# Managed by Kelpo Cluster (wireguard-repair task).\n"
            "Address = 10.10.0.1/24\nListenPort = 51820\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n");
}

}  // namespace
}  // namespace kelpo::wireguard
