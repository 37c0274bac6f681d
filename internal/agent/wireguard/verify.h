// wireguard-verify: inspects the node's overlay (the wg0 link and address, the peers'
// handshakes, the saved configuration, the hub over the overlay) without changing
// anything, and condenses what it finds into a verdict. The overlay state producer
// runs the same task to build the overlay document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/agent/task/verdict.h"
#include "internal/core/clock.h"
#include "internal/core/json_writer.h"

namespace kelpo::wireguard {

using task::kVerdictDegraded;
using task::kVerdictDown;
using task::kVerdictHealthy;

// A handshake older than this many seconds is stale; exactly this old is fresh.
inline constexpr int64_t kStaleHandshakeSeconds = 180;

// PeerStatus is one WireGuard peer as `wg show wg0 dump` lists it.
struct PeerStatus {
  std::string PublicKey;
  std::string Endpoint;    // left out when empty; empty when wg shows none
  std::string AllowedIPs;  // verbatim, "(none)" included; left out when empty
  // Seconds since the last handshake, 0 when it lies ahead of the clock, -1 when
  // there has been none.
  int64_t LastHandshakeAgeSeconds = -1;
  bool Stale = true;

  void WriteJSON(core::JsonWriter& w) const;
  bool operator==(const PeerStatus&) const = default;
};

// VerifyResult is the wireguard-verify result document.
struct VerifyResult {
  std::string Interface;  // always "wg0"
  bool InterfaceUp = false;
  std::string Address;          // the first IPv4 address of wg0 with its prefix length
  std::string ExpectedAddress;  // the parameter, unchanged
  bool AddressOk = false;
  std::vector<PeerStatus> Peers;
  std::string HubOverlayIP;  // the parameter, unchanged
  bool HubReachable = false;
  bool HubReachabilityChecked = false;
  bool ConfigDrift = false;
  std::string NodeIPInterface;  // the interface that carries the expected address
  bool ProbeUnavailable = false;
  std::string Verdict;
  std::string Reason;

  void WriteJSON(core::JsonWriter& w) const;
};

// VerifyTask is the wireguard-verify handler. Parameters, all optional:
// "expected_address", "hub_overlay_ip" and "role". Probe failures shape the result;
// the run fails only for a hub_overlay_ip that is not an IP address. Uses the
// default run policy. Only reads, takes no lock, safe from any number of threads.
class VerifyTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // ConfigDir, or "/etc/wireguard".
  std::string configDir() const;
  // Now(), or the system clock's time.
  core::WallTime now() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string ConfigDir;
  core::NowFunc Now;
};

// LocalExpectedAddress is the value of the "Address" line of wg0.conf in directory
// ("/etc/wireguard" when empty), or "" when the file cannot be read or has none.
std::string LocalExpectedAddress(const std::string& directory);

// The probes and steps of the verification, for this package and its tests.
namespace internal {

// parseIPAddr reads `ip -o -4 addr show` into a map from interface name to its first
// address, as ip prints it ("10.10.0.5/24").
std::map<std::string, std::string> parseIPAddr(std::string_view text);

// interfaceUp: `ip -o link show wg0` succeeds and its flags (the text before the
// first ">") hold "UP".
bool interfaceUp(const core::Context& ctx, const system::Commander& cmd);

// parseWgDump reads the peer lines of `wg show wg0 dump` (the first line, the
// interface's own, is skipped) with handshake ages measured against now.
std::vector<PeerStatus> parseWgDump(std::string_view text, core::WallTime now);

// configAddress is the value of the first line that starts with "address" in any case
// and holds "=", trimmed; "" when there is none.
std::string configAddress(std::string_view text);

// configDrift: wg0.conf in dir cannot be read, has no address, or its address has
// another host than the live one (the prefix length does not count).
bool configDrift(const std::string& dir, const std::string& live_address);

// interfaceForHost is an interface whose address has the host `host`, or "".
std::string interfaceForHost(const std::map<std::string, std::string>& addrs,
                             std::string_view host);

// pingOverlay sends one ping to the hub over wg0, waiting at most a second.
bool pingOverlay(const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
                 const std::string& hub);

int staleHandshakeCount(const std::vector<PeerStatus>& peers);

// deriveVerdict sets Verdict and Reason from the probes' findings.
void deriveVerdict(VerifyResult& result);

// reasonSuffix is " (REASON)", or "" without a reason.
std::string reasonSuffix(const std::string& reason);

std::string marshalVerify(const VerifyResult& result);

}  // namespace internal

}  // namespace kelpo::wireguard
