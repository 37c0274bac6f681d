// The "peers" parameter of wireguard-repair: decoded and checked, then rendered into
// wg0.conf for a hub and for a worker. A peer's values must never add a line of
// their own to the file (wg-quick runs PostUp lines as root): every line of the
// rendering is a section, the managed header or one of the keys the renderer
// writes, and there is one [Peer] section per rendered peer.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "fuzz/fuzz_util.h"
#include "internal/agent/wireguard/repair.h"
#include "internal/core/text.h"

using namespace kelpo;

namespace {

constexpr std::string_view kPrivateKey = "aGFyZGx5LWEta2V5LWJ1dC1vZi10aGUtcmlnaHQtc2l6ZT0=";

bool knownLine(std::string_view line) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "Address",  "ListenPort", "PrivateKey",         "PublicKey",
      "Endpoint", "AllowedIPs", "PersistentKeepalive"};
  if (line.empty() || line == "[Interface]" || line == "[Peer]") return true;
  if (line == wireguard::ManagedHeader("wireguard-repair") ||
      line == wireguard::ManagedHeader("wireguard-spoke")) {
    return true;
  }
  return std::any_of(kKeys.begin(), kKeys.end(), [&](std::string_view key) {
    return line.starts_with(key) && line.substr(key.size()).starts_with(" = ");
  });
}

void checkRendering(const task::Params& params, const std::vector<wireguard::RepairPeer>& peers) {
  auto desired = wireguard::internal::desiredConfig(params, peers);
  if (!desired) return;
  const std::string text = wireguard::internal::renderConfig(*desired, std::string(kPrivateKey));
  size_t sections = 0;
  for (std::string_view line : core::SplitLines(text)) {
    if (!knownLine(line)) fuzz::Fail(fmt::format("rendered line {}", core::Quote(line)));
    if (line == "[Peer]") ++sections;
  }
  const size_t want = static_cast<size_t>(std::count_if(
      desired->Peers.begin(), desired->Peers.end(),
      [&](const wireguard::RepairPeer& p) { return !desired->Hub || !p.PublicKey.empty(); }));
  if (sections != want) {
    fuzz::Fail(
        fmt::format("{} [Peer] sections for {} peers in {}", sections, want, core::Quote(text)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peers = wireguard::internal::parseRepairPeers(fuzz::Text(data, size));
  if (!peers) return 0;
  checkRendering({{"role", "master"}, {"address", "10.10.0.1/24"}, {"listen_port", "51820"}},
                 *peers);
  checkRendering({{"role", "worker"}, {"overlay_ip", "10.10.0.5/24"}}, *peers);
  return 0;
}
