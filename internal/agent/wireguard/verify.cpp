/*
 * Collects facts about wg0 by running ip, wg and ping and by reading wg0.conf, then turns them
 * into a single verdict with a reason. VerifyTask::Run carries one VerifyResult through the steps:
 * the address list comes first, then link state, peers, saved configuration and ping, and
 * deriveVerdict comes last because it reads the fields the others set. The parsers take plain text
 * and, for handshakes, a given time, so they need neither a live interface nor the system clock.
 * After the parameter check, a failed probe becomes a field of the result instead of an error of
 * the run.
 */
#include "internal/agent/wireguard/verify.h"

#include <charconv>
#include <chrono>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::wireguard {

using internal::configAddress;
using internal::configDrift;
using internal::deriveVerdict;
using internal::interfaceForHost;
using internal::interfaceUp;
using internal::marshalVerify;
using internal::parseIPAddr;
using internal::parseWgDump;
using internal::pingOverlay;
using internal::reasonSuffix;
using internal::staleHandshakeCount;

namespace {

// The interface's probes, each a capture whose output is parsed and never logged.
core::Result<std::map<std::string, std::string>> interfaceAddrs(const core::Context& ctx,
                                                                const system::Commander& cmd) {
  system::Captured out = system::probe(ctx, cmd, "ip", {"-o", "-4", "addr", "show"});
  if (!out.ok()) return core::Fail(out.Err.error());
  return parseIPAddr(out.Text);
}

core::Result<std::vector<PeerStatus>> peers(const core::Context& ctx, const system::Commander& cmd,
                                            core::WallTime now) {
  system::Captured out = system::probe(ctx, cmd, "wg", {"show", kInterface, "dump"});
  if (!out.ok()) return core::Fail(out.Err.error());
  return parseWgDump(out.Text, now);
}

// The ping target must be an address: a host name would be resolved outside the
// one-second bound, and an option ("-f") would change what the probe does.
core::Status checkHubOverlayIP(const std::string& hub) {
  // An empty value is valid because the parameter is optional; Run then leaves out the ping.
  if (hub.empty()) return {};
  return checkAddress("wireguard-verify", "hub_overlay_ip", hub, AddressForm::kBare);
}

}  // namespace

// The age and the stale flag are written even for a peer that never had a handshake, which shows
// as -1 and true.
void PeerStatus::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("public_key", PublicKey);
  if (!Endpoint.empty()) w.Field("endpoint", Endpoint);
  if (!AllowedIPs.empty()) w.Field("allowed_ips", AllowedIPs);
  w.Field("last_handshake_age_seconds", LastHandshakeAgeSeconds);
  w.Field("stale", Stale);
  w.EndObject();
}

// Empty strings and an empty peer list leave their keys out, while the booleans are written in
// every case. A hub_reachable of false therefore means something only when
// hub_reachability_checked is true.
void VerifyResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("interface", Interface);
  w.Field("interface_up", InterfaceUp);
  if (!Address.empty()) w.Field("address", Address);
  if (!ExpectedAddress.empty()) w.Field("expected_address", ExpectedAddress);
  w.Field("address_ok", AddressOk);
  if (!Peers.empty()) {
    w.Key("peers").BeginArray();
    for (const auto& p : Peers) p.WriteJSON(w);
    w.EndArray();
  }
  if (!HubOverlayIP.empty()) w.Field("hub_overlay_ip", HubOverlayIP);
  w.Field("hub_reachable", HubReachable);
  w.Field("hub_reachability_checked", HubReachabilityChecked);
  w.Field("config_drift", ConfigDrift);
  if (!NodeIPInterface.empty()) w.Field("node_ip_interface", NodeIPInterface);
  w.Field("probe_unavailable", ProbeUnavailable);
  w.Field("verdict", Verdict);
  if (!Reason.empty()) w.Field("reason", Reason);
  w.EndObject();
}

namespace {

const task::ParamTable kVerifyParams{
    "wireguard-verify",
    "Checks wg0: its address, peers, handshakes and whether the hub answers.",
    task::Effect::kReadsOnly,
    {
        {"expected_address", "IP/prefix", "", false, "the address wg0 should carry"},
        {"hub_overlay_ip", "IP", "", false, "the hub's overlay address to ping"},
        {"role", "master|worker", "", false, "master for the hub itself; anything else a spoke"},
    }};

}  // namespace

std::string VerifyTask::Type() const { return "wireguard-verify"; }

std::shared_ptr<const system::Commander> VerifyTask::cmd() const { return system::OrExec(Cmd); }

std::string VerifyTask::configDir() const { return configDirOr(ConfigDir); }

core::WallTime VerifyTask::now() const { return core::NowOrSystem(Now); }

core::Result<std::string> VerifyTask::Run(const core::Context& ctx, const task::Params& params,
                                          const core::LogFunc& log) const {
  VerifyResult result;
  result.Interface = kInterface;
  result.ExpectedAddress = kVerifyParams.Get(params, "expected_address");
  result.HubOverlayIP = kVerifyParams.Get(params, "hub_overlay_ip");
  const std::string role = kVerifyParams.Get(params, "role");
  // Comes before the first command, so a bad address fails the run without probing anything.
  KELPO_RETURN_IF_ERROR(checkHubOverlayIP(result.HubOverlayIP));
  auto runner = cmd();

  log(fmt::format("probing overlay interface {}", kInterface));
  auto addrs = interfaceAddrs(ctx, *runner);
  // Returns without deriveVerdict: InterfaceUp is still false here, and deriveVerdict would report
  // the interface as down when it is only unknown. The verdict is degraded instead.
  if (!addrs) {
    result.ProbeUnavailable = true;
    result.Verdict = kVerdictDegraded;
    result.Reason = "overlay probe unavailable: " + addrs.error().Message();
    log(result.Reason);
    return marshalVerify(result);
  }
  result.InterfaceUp = interfaceUp(ctx, *runner);
  if (auto it = addrs->find(kInterface); it != addrs->end()) result.Address = it->second;

  const std::string expected_host = OverlayHost(result.ExpectedAddress);
  if (!expected_host.empty()) {
    result.NodeIPInterface = interfaceForHost(*addrs, expected_host);
    result.AddressOk = result.NodeIPInterface == kInterface;
  } else if (result.InterfaceUp && !result.Address.empty()) {
    result.AddressOk = true;
    result.NodeIPInterface = kInterface;
  }

  // A failure here doesn't end the run, since the link and address findings still hold; the flag
  // lowers an otherwise healthy verdict to degraded. The time is taken before wg runs, so a
  // handshake made in between can lie ahead of it.
  if (auto listed = peers(ctx, *runner, now()); listed) {
    result.Peers = std::move(*listed);
  } else {
    result.ProbeUnavailable = true;
    log("wg show unavailable: " + listed.error().Message());
  }

  // Checked only while wg0 is up: otherwise there is no live address worth comparing, and the
  // verdict is down anyway.
  if (result.InterfaceUp) result.ConfigDrift = configDrift(configDir(), result.Address);

  if (!result.HubOverlayIP.empty() && result.HubOverlayIP != expected_host && role != "master") {
    result.HubReachabilityChecked = true;
    result.HubReachable = pingOverlay(ctx, *runner, log, result.HubOverlayIP);
  }

  deriveVerdict(result);
  log("overlay verdict: " + result.Verdict + reasonSuffix(result.Reason));
  log("done");
  return marshalVerify(result);
}

std::string LocalExpectedAddress(const std::string& directory) {
  auto text = core::ReadFile(joinPath(configDirOr(directory), kConfigFileName));
  if (!text) return "";
  return configAddress(*text);
}

std::map<std::string, std::string> internal::parseIPAddr(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& line : core::SplitLines(text)) {
    auto fields = core::Fields(line);
    if (fields.size() < 4) continue;
    std::string name = fields[1];
    if (name.ends_with(':')) name.pop_back();
    if (name.empty()) continue;
    // The bound i + 1 keeps the read of the following field inside the line when "inet" comes
    // last.
    for (size_t i = 2; i + 1 < fields.size(); ++i) {
      if (fields[i] == "inet") {
        out.emplace(name, fields[i + 1]);  // the first address per interface wins
        break;
      }
    }
  }
  return out;
}

bool internal::interfaceUp(const core::Context& ctx, const system::Commander& cmd) {
  system::Captured out = system::probe(ctx, cmd, "ip", {"-o", "link", "show", kInterface});
  if (!out.ok()) return false;
  std::string_view flags(out.Text);
  // Only the flags count, because the text behind them has a state word of its own: a working
  // WireGuard link shows "state UNKNOWN" there. Without a ">", find returns npos and the whole
  // text is searched.
  flags = flags.substr(0, flags.find('>'));
  return flags.find("UP") != std::string_view::npos;
}

std::vector<PeerStatus> internal::parseWgDump(std::string_view text, core::WallTime now) {
  const int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  while (text.ends_with('\n')) text.remove_suffix(1);
  auto lines = core::SplitLines(text);
  std::vector<PeerStatus> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (core::TrimSpace(lines[i]).empty()) continue;
    // Split at each single tab, so an empty column keeps its place and the indexes below stay
    // right. The views point into lines[i] and are copied into strings before the next round.
    std::vector<std::string_view> fields;
    std::string_view rest(lines[i]);
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    fields.push_back(rest);
    if (fields.size() < 5) continue;

    // Field 1 of a peer line is the preshared key; it is passed over and must not reach the
    // result.
    PeerStatus p;
    p.PublicKey = fields[0];
    if (fields[2] != "(none)") p.Endpoint = fields[2];
    p.AllowedIPs = fields[3];
    int64_t handshake = 0;
    const std::string_view field = fields[4];
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), handshake);
    // The whole field must be a number of at least 1. wg prints 0 for a peer without a handshake,
    // which would otherwise look like an age of decades.
    if (ec != std::errc() || end != field.data() + field.size() || handshake < 1) {
      p.LastHandshakeAgeSeconds = -1;
      p.Stale = true;
    } else {
      // With now at 1000, a handshake at 820 is 180 seconds old and fresh, one at 819 is stale,
      // and one at 1005 would give -5 and is raised to 0, so it can't be mistaken for the -1 of no
      // handshake.
      p.LastHandshakeAgeSeconds = std::max<int64_t>(now_unix - handshake, 0);
      p.Stale = p.LastHandshakeAgeSeconds > kStaleHandshakeSeconds;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The first matching line ends the search, even if its value is empty. A commented line such as "#
// Address = ..." doesn't match, because it starts with "#".
std::string internal::configAddress(std::string_view text) {
  for (const auto& raw : core::SplitLines(text)) {
    std::string_view line = core::TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !core::ToLower(line).starts_with("address")) continue;
    return std::string(core::TrimSpace(line.substr(eq + 1)));
  }
  return "";
}

bool internal::configDrift(const std::string& dir, const std::string& live_address) {
  auto text = core::ReadFile(joinPath(dir, kConfigFileName));
  if (!text) return true;
  const std::string saved = configAddress(*text);
  if (saved.empty()) return true;
  return OverlayHost(saved) != OverlayHost(live_address);
}

// The map is ordered by name, so if two interfaces carry the host, the one whose name sorts first
// is returned.
std::string internal::interfaceForHost(const std::map<std::string, std::string>& addrs,
                                       std::string_view host) {
  for (const auto& [name, address] : addrs) {
    if (OverlayHost(address) == host) return name;
  }
  return "";
}

// Binding the ping to wg0 with -I keeps an answer over another route from counting. The output is
// discarded and only success matters, so a ping that can't be run also reads as unreachable.
bool internal::pingOverlay(const core::Context& ctx, const system::Commander& cmd,
                           const core::LogFunc& log, const std::string& hub) {
  log(fmt::format("pinging hub {} over {}", hub, kInterface));
  return cmd.Read(ctx, system::discard, "ping", {"-c", "1", "-W", "1", "-I", kInterface, hub})
      .has_value();
}

int internal::staleHandshakeCount(const std::vector<PeerStatus>& peers) {
  int n = 0;
  for (const auto& p : peers) n += p.Stale ? 1 : 0;
  return n;
}

// The two down cases return at once and give a single reason. The remaining findings add up: drift
// together with two stale peers gives degraded, with both reasons joined by "; ". A missing
// address means down only if one was expected.
void internal::deriveVerdict(VerifyResult& r) {
  if (!r.InterfaceUp) {
    r.Verdict = kVerdictDown;
    r.Reason = fmt::format("{} interface is down", r.Interface);
    return;
  }
  if (!r.ExpectedAddress.empty() && !r.AddressOk) {
    r.Verdict = kVerdictDown;
    r.Reason = fmt::format("{} is up but missing its overlay address {}", r.Interface,
                           OverlayHost(r.ExpectedAddress));
    return;
  }
  std::vector<std::string> reasons;
  if (r.ProbeUnavailable) reasons.emplace_back("overlay probe partially unavailable");
  if (r.ConfigDrift) {
    reasons.emplace_back("saved config does not match the live address (will not survive reboot)");
  }
  if (r.HubReachabilityChecked && !r.HubReachable) {
    reasons.emplace_back("hub is not reachable over the overlay");
  }
  // One stale peer is enough to degrade the verdict, however many others are fresh.
  if (int stale = staleHandshakeCount(r.Peers); stale > 0) {
    reasons.push_back(fmt::format("{} peer(s) with a stale handshake", stale));
  }
  r.Verdict = reasons.empty() ? kVerdictHealthy : kVerdictDegraded;
  r.Reason = core::Join(reasons, "; ");
}

std::string internal::reasonSuffix(const std::string& reason) {
  return reason.empty() ? "" : fmt::format(" ({})", reason);
}

std::string internal::marshalVerify(const VerifyResult& result) { return encodeResult(result); }

}  // namespace kelpo::wireguard
