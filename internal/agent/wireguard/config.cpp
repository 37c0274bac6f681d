/*
 * Builds the text of wg0.conf in memory and leaves writing it to the callers. All three renderings
 * start from the same interface section, which differs only in the task type named in its header
 * and in the port rule. The spoke and repair renderings then append their peer sections to that
 * string.
 */
#include "internal/agent/wireguard/config.h"

#include <fmt/format.h>

#include <iterator>

#include "internal/agent/wireguard/wireguard.h"

namespace kelpo::wireguard {
namespace {

// Appends to out in place, with the value unescaped, so a line feed inside it reaches the file.
void line(std::string& out, std::string_view key, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{} = {}\n", key, value);
}

// A spoke's file may leave the port to the kernel; a hub's always names it.
enum class PortLine { kAlways, kWhenSet };

std::string interfaceSection(std::string_view task_type, std::string_view private_key,
                             std::string_view address, int port, PortLine port_line) {
  std::string out = fmt::format("[Interface]\n{}\n", ManagedHeader(task_type));
  line(out, "Address", address);
  // Port 0 gives a spoke no ListenPort line, but a hub gets "ListenPort = 0".
  if (port_line == PortLine::kAlways || port > 0) line(out, "ListenPort", fmt::format("{}", port));
  line(out, "PrivateKey", private_key);
  return out;
}

}  // namespace

std::string renderConfig(std::string_view private_key, std::string_view address, int port) {
  return interfaceSection("wireguard-hub", private_key, address, port, PortLine::kAlways);
}

std::string renderSpokeConfig(std::string_view private_key, std::string_view address, int port,
                              std::string_view hub_public_key, std::string_view hub_endpoint) {
  std::string out =
      interfaceSection("wireguard-spoke", private_key, address, port, PortLine::kWhenSet);
  // The leading line feed sets the section off, since the interface section ends right after its
  // last line.
  out += "\n[Peer]\n";
  line(out, "PublicKey", hub_public_key);
  line(out, "Endpoint", hub_endpoint);
  line(out, "AllowedIPs", kOverlayNetwork);
  line(out, "PersistentKeepalive", fmt::format("{}", kPersistentKeepalive));
  return out;
}

std::string renderHubConfig(std::string_view private_key, std::string_view address, int port,
                            const std::vector<RepairPeer>& peers) {
  std::string out =
      interfaceSection("wireguard-repair", private_key, address, port, PortLine::kAlways);
  for (const RepairPeer& peer : peers) {
    // Skipping before the section header is written leaves no peer section without its key.
    if (peer.PublicKey.empty()) continue;
    out += "\n[Peer]\n";
    line(out, "PublicKey", peer.PublicKey);
    line(out, "AllowedIPs",
         peer.AllowedIPs.empty() ? fmt::format("{}/32", OverlayHost(peer.OverlayIP))
                                 : peer.AllowedIPs);
    if (peer.Keepalive) line(out, "PersistentKeepalive", fmt::format("{}", kPersistentKeepalive));
  }
  return out;
}

}  // namespace kelpo::wireguard
