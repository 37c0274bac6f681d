/*
 * Brings a node's wg0 interface back to a wanted state, either by restarting it from the file on
 * disk or by rebuilding wg0.conf from parameters. In the second case the peers are decoded from
 * JSON, checked against the overlay and gathered in a DesiredConfig, which is rendered together
 * with the node's stored key. The file is then applied by a restart of the unit or, in place, by a
 * stripped copy fed to wg syncconf. All parameter checks come before the first change, and the old
 * file is read before it is overwritten so that a failed apply can go back to it. Each mode ends
 * with wg-quick save.
 */
#include "internal/agent/wireguard/repair.h"

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/fs.h"
#include "internal/core/ip.h"

namespace kelpo::wireguard {

using internal::bounce;
using internal::desiredConfig;
using internal::DesiredConfig;
using internal::parseRepairPeers;
using internal::singleHubPeer;
using internal::syncConf;

namespace {

constexpr char kTaskType[] = "wireguard-repair";

// Run and desiredConfig read their parameters through this table. They also fill in an empty mode
// and an empty hub address themselves, so a default changed here has to be changed there as well.
const task::ParamTable kRepairParams{
    kTaskType,
    "Rewrites wg0.conf from the given peers and address, then bounces, syncs or restarts wg0.",
    task::Effect::kChanges,
    {
        {"mode", "reapply-config|resync-peers|restart", "reapply-config", false,
         "reapply-config rewrites and bounces wg0, resync-peers rewrites and syncs the peers "
         "in place, restart only restarts it"},
        {"role", "master|worker", "", false, "master repairs the hub; anything else a spoke"},
        {"peers", "JSON", "", false,
         "the peers as a JSON array of objects with public_key, overlay_ip, endpoint, "
         "allowed_ips and keepalive; a spoke's first peer is the hub"},
        {"address", "IP/prefix", "10.10.0.1/24", false, "the hub's overlay address"},
        {"overlay_ip", "IP[/prefix]", "", false, "a spoke's overlay address; required for a spoke"},
        {"listen_port", "port", "51820", false, "the UDP port wg0 listens on"},
    }};
constexpr char kModeReapply[] = "reapply-config";
constexpr char kModeResync[] = "resync-peers";
constexpr char kModeRestart[] = "restart";
// `wg-quick strip IFACE` with its standard output alone in FILE: sh -c SCRIPT sh IFACE FILE.
constexpr char kStripScript[] = "umask 077 && exec wg-quick strip \"$1\" >\"$2\"";

// One member of a peer object: absent and null leave the default, as the control
// plane's encoder omits empty members.
template <typename T>
core::Status readMember(const nlohmann::json& peer, const char* key, T& out) {
  auto it = peer.find(key);
  if (it == peer.end() || it->is_null()) return {};
  // The type is tested before the conversion so that the error names the member, for example
  // "member endpoint must be a string, got number"; the library's own exception would not. Any T
  // other than bool is treated as a string.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      return core::Fail(
          core::Errorf("member {} must be a boolean, got {}", key, std::string(it->type_name())));
    }
  } else if (!it->is_string()) {
    return core::Fail(
        core::Errorf("member {} must be a string, got {}", key, std::string(it->type_name())));
  }
  out = it->get<T>();
  return {};
}

// Stops at the first bad element, so the caller gets either the whole list or an error. Malformed
// text makes the parser throw, and the catch below turns that into an ordinary error. A JSON null
// counts as an empty list, and members with other names are ignored.
core::Result<std::vector<RepairPeer>> decodePeers(std::string_view text) {
  std::vector<RepairPeer> out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (doc.is_null()) return out;
    if (!doc.is_array()) {
      return core::Fail(
          core::Errorf("expected a JSON array, got {}", std::string(doc.type_name())));
    }
    for (const auto& item : doc) {
      if (!item.is_object()) {
        return core::Fail(
            core::Errorf("expected a peer object, got {}", std::string(item.type_name())));
      }
      // A new object for each element, so members that are left out keep their defaults and not
      // the values of the peer before.
      RepairPeer p;
      KELPO_RETURN_IF_ERROR(readMember(item, "public_key", p.PublicKey));
      KELPO_RETURN_IF_ERROR(readMember(item, "overlay_ip", p.OverlayIP));
      KELPO_RETURN_IF_ERROR(readMember(item, "endpoint", p.Endpoint));
      KELPO_RETURN_IF_ERROR(readMember(item, "allowed_ips", p.AllowedIPs));
      KELPO_RETURN_IF_ERROR(readMember(item, "keepalive", p.Keepalive));
      out.push_back(std::move(p));
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Final(core::Error(e.what())));
  }
  return out;
}

// Removes the file when the scope ends, whichever way it ends: the stripped copy holds
// the private key.
class RemoveOnExit {
 public:
  // Keeps only a reference to the file layer, which must therefore outlive this object. Copying is
  // disabled, since two owners would each remove the path.
  RemoveOnExit(const system::Files& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // The result is dropped because a destructor has no way to report it, and the file may not have
  // been created at all.
  ~RemoveOnExit() { (void)fs_.Remove(path_); }

 private:
  const system::Files& fs_;
  std::string path_;
};

// checkHubPeers holds the peers that the hub's file will list (those with a key) to
// the overlay: each overlay address one of a spoke, each allowed-IPs entry inside the
// overlay and clear of the hub, and no key, overlay address or allowed-IPs entry
// twice, since wg gives an address to one peer only and the other is cut off.
core::Status checkHubPeers(const std::vector<RepairPeer>& peers, const std::string& hub_host) {
  // Each map leads from a value to the index of the peer that used it first.
  std::map<std::string, size_t> keys, hosts, allowed;
  const auto once = [](std::map<std::string, size_t>& seen, const std::string& value, size_t i,
                       std::string_view what) -> core::Status {
    // emplace leaves an existing entry alone, so on a repeat it->second is still the earlier
    // index. If peers 0 and 2 share a key, the message names peers[0] and peers[2].
    auto [it, fresh] = seen.emplace(value, i);
    if (fresh) return {};
    return core::Fail(
        core::Errorf("wireguard-repair: duplicate peer {} {}: peers[{}] and peers[{}]", what,
                     core::Quote(value), it->second, i));
  };
  for (size_t i = 0; i < peers.size(); ++i) {
    const RepairPeer& p = peers[i];
    const std::string allowed_key = fmt::format("peers[{}].allowed_ips", i);
    // The form of allowed_ips is checked even for a peer without a key; the overlay and duplicate
    // checks below apply only to peers that reach the file.
    if (!p.AllowedIPs.empty()) {
      KELPO_RETURN_IF_ERROR(checkAllowedIPs(kTaskType, allowed_key, p.AllowedIPs));
    }
    // A peer without a key is left out of the file.
    if (p.PublicKey.empty()) continue;
    KELPO_RETURN_IF_ERROR(once(keys, p.PublicKey, i, "public key"));
    if (!p.OverlayIP.empty()) {
      if (auto problem =
              overlayAddressProblem(p.OverlayIP, AddressForm::kOptionalPrefix, hub_host)) {
        return core::Fail(
            core::Errorf("wireguard-repair: invalid peer overlay ip: peers[{}] {}: {}", i,
                         core::Quote(p.OverlayIP), *problem));
      }
      KELPO_RETURN_IF_ERROR(once(hosts, OverlayHost(p.OverlayIP), i, "overlay ip"));
    }
    std::vector<std::string> entries;
    if (!p.AllowedIPs.empty()) {
      auto read = overlayAllowedIPs(kTaskType, allowed_key, p.AllowedIPs, hub_host);
      if (!read) return core::Fail(read.error());
      entries = std::move(*read);
    } else if (p.OverlayIP.empty()) {
      // The file would say "AllowedIPs = /32", and the restart would fail.
      return core::Fail(core::Finalf("wireguard-repair: invalid peer overlay ip"));
    } else {
      entries = {fmt::format("{}/32", OverlayHost(p.OverlayIP))};
    }
    for (const std::string& entry : entries) {
      KELPO_RETURN_IF_ERROR(once(allowed, entry, i, "allowed ips"));
    }
  }
  return {};
}

}  // namespace

// A restart fills in neither address nor public key, so both are left out when empty. The
// remaining fields are always written, with zero or false where nothing was done.
void RepairResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("interface", Interface);
  w.Field("mode", Mode);
  w.Field("role", Role);
  if (!Address.empty()) w.Field("address", Address);
  if (!PublicKey.empty()) w.Field("public_key", PublicKey);
  w.Field("peers", Peers);
  w.Field("bounced", Bounced);
  w.Field("saved", Saved);
  w.EndObject();
}

std::string RepairTask::Type() const { return kTaskType; }

std::shared_ptr<const system::Commander> RepairTask::cmd() const {
  return system::OrExec(Cmd, {kNoninteractiveEnv});
}

std::string RepairTask::configDir() const { return configDirOr(ConfigDir); }

// The result is filled in as the steps succeed but is encoded only at the very end, so a failing
// run returns an error and no partial result.
core::Result<std::string> RepairTask::Run(const core::Context& ctx, const task::Params& params,
                                          const core::LogFunc& log) const {
  RepairResult result;
  result.Interface = kInterface;
  result.Mode = kRepairParams.Get(params, "mode");
  if (result.Mode.empty()) result.Mode = kModeReapply;
  result.Role = kRepairParams.Get(params, "role");
  const bool restart = result.Mode == kModeRestart;

  // Every parameter is checked before the tools are installed or anything is written;
  // "restart" reads none.
  DesiredConfig desired;
  if (!restart) {
    auto peers = parseRepairPeers(kRepairParams.Get(params, "peers"));
    if (!peers) return core::Fail(peers.error());
    // Counts every peer that was passed in, including those without a key, which the hub's file
    // leaves out.
    result.Peers = static_cast<int>(peers->size());
    auto checked = desiredConfig(params, *peers);
    if (!checked) return core::Fail(checked.error());
    desired = std::move(*checked);
  }

  auto runner = cmd();
  // desiredConfig has already checked the form of the endpoint and made sure that a worker has
  // exactly one peer, so front() has an element. This check needs the runner and therefore waits
  // until all the others have passed, yet still comes before the tools are installed.
  if (!restart && !desired.Hub) {
    KELPO_RETURN_IF_ERROR(checkEndpoint(ctx, *runner, kTaskType, "hub peer endpoint",
                                        desired.Peers.front().Endpoint));
  }
  KELPO_RETURN_IF_ERROR(ensureWireGuardTools(ctx, *runner, log));
  // The lock lives until Run returns, so reading the old file, writing, applying, going back and
  // saving all happen under it.
  auto lock = lockInterface(ctx, runner->Fs(), Type(), configDir());
  if (!lock) return core::Fail(lock.error());

  if (restart) {
    log(fmt::format("repair mode: restart — bouncing {} from on-disk config", kInterface));
    // The file was not changed in this mode, so there is nothing to go back to and the error is
    // returned directly.
    KELPO_RETURN_IF_ERROR(bounce(ctx, *runner, log));
    result.Bounced = true;
  } else {
    const std::string dir = configDir();
    // The key is loaded, or created on a node that has none, and its public half derived before
    // the file is touched; a stored key that cannot be used stops the run with the old wg0.conf in
    // place.
    auto key = loadOrCreatePrivKey(runner->Fs(), dir, log);
    if (!key) return core::Fail(key.error());
    auto pub = publicKey(*key);
    if (!pub) return core::Fail(pub.error());
    result.PublicKey = *pub;
    result.Address = desired.Address;

    const std::string path = joinPath(dir, kConfigFileName);
    // Must stay ahead of writeConfig; read afterwards, it would hold the new text and going back
    // would restore nothing.
    const PreviousConfig previous = readPrevious(path);
    log(fmt::format("rewriting {} from desired state", path));
    core::Status written = runner->Fs().MkdirAll(dir, 0700);
    // Skipped when the directory could not be made, so the first error is the one reported. The
    // interface has not been touched by then, and the old state is not applied again.
    if (written) written = writeConfig(runner->Fs(), path, internal::renderConfig(desired, *key));
    if (!written) return core::Fail(core::Wrap(written.error(), "write wg0.conf"));

    core::Status applied;
    // Run compares the mode only with restart and resync-peers; every other value takes the
    // rewrite and bounce path.
    if (result.Mode == kModeResync) {
      log("repair mode: resync-peers — applying desired state in place");
      // wg syncconf knows nothing of interface addresses, which are a wg-quick setting, so the
      // address is set separately. "replace" succeeds whether or not it is already assigned.
      if (!result.Address.empty()) {
        applied =
            runner->Run(ctx, log, "ip", {"address", "replace", result.Address, "dev", kInterface});
        if (!applied) applied = core::Fail(core::Wrap(applied.error(), "ip address replace"));
      }
      // Runs only if the address was set; otherwise the earlier error is kept for the step below.
      if (applied) applied = syncConf(ctx, *runner, log, dir);
    } else {
      log(fmt::format("repair mode: {} — bouncing {}", result.Mode, kInterface));
      applied = bounce(ctx, *runner, log);
      result.Bounced = static_cast<bool>(applied);
    }
    // The new state would not apply: the node keeps the overlay it had.
    if (!applied) return core::Fail(applyFailed(ctx, *runner, log, previous, applied.error()));
  }

  // finish
  log("saving wg0.conf with wg-quick save");
  // wg-quick save writes the running interface's settings back to its configuration file, so the
  // interface must be up by now. A failure here is reported, but the state just applied stays in
  // force.
  if (auto saved = runner->Run(ctx, log, "wg-quick", {"save", kInterface}); !saved) {
    return core::Fail(core::Wrap(saved.error(), "wg-quick save"));
  }
  result.Saved = true;
  log(fmt::format("overlay repaired ({})", result.Mode));
  log("done");
  return encodeResult(result);
}

core::Result<std::vector<RepairPeer>> internal::parseRepairPeers(std::string_view text) {
  // An empty text is not valid JSON and would make the parser fail, so an omitted parameter is
  // turned into an empty list first.
  if (text.empty()) return std::vector<RepairPeer>{};
  auto peers = decodePeers(text);
  if (!peers) return core::Fail(core::Wrap(peers.error(), "wireguard-repair: parse peers"));
  for (const auto& p : *peers) {
    // An empty key passes here because its meaning depends on the role: checkHubPeers skips such a
    // peer, while singleHubPeer refuses it.
    if (!p.PublicKey.empty() && !IsWireGuardKey(p.PublicKey)) {
      return core::Fail(core::Finalf("wireguard-repair: invalid peer public key"));
    }
    // Accepts an address with or without a prefix. Whether it lies inside the overlay is decided
    // later, when the role and the hub's address are known.
    if (!p.OverlayIP.empty() && !core::ParseIP(p.OverlayIP) && !core::ParseIPPrefix(p.OverlayIP)) {
      return core::Fail(core::Finalf("wireguard-repair: invalid peer overlay ip"));
    }
  }
  return peers;
}

// A spoke talks to the hub alone, so an empty list is refused just like one with two peers. The
// key and endpoint are required because the spoke's file is built from them.
core::Result<RepairPeer> internal::singleHubPeer(const std::vector<RepairPeer>& peers) {
  if (peers.size() != 1) {
    return core::Fail(core::Finalf(
        "wireguard-repair: a worker needs exactly one (hub) peer, got {}", peers.size()));
  }
  if (peers[0].PublicKey.empty() || peers[0].Endpoint.empty()) {
    return core::Fail(core::Finalf("wireguard-repair: hub peer needs a public key and endpoint"));
  }
  return peers[0];
}

// Turns parameters and peers into a checked description of the file without running a command or
// touching the disk, so Run can call it before anything else. The two roles share the single-line
// checks and then part ways.
core::Result<DesiredConfig> internal::desiredConfig(const task::Params& params,
                                                    const std::vector<RepairPeer>& peers) {
  // These values are copied into wg0.conf as text, and a line break in one would add a line of its
  // own. Both parameters are checked for either role, also the one that the role does not use.
  for (const char* key : {"address", "overlay_ip"}) {
    KELPO_RETURN_IF_ERROR(checkSingleLine(kTaskType, key, kRepairParams.Get(params, key)));
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    KELPO_RETURN_IF_ERROR(
        checkSingleLine(kTaskType, fmt::format("peers[{}].endpoint", i), peers[i].Endpoint));
    KELPO_RETURN_IF_ERROR(
        checkSingleLine(kTaskType, fmt::format("peers[{}].allowed_ips", i), peers[i].AllowedIPs));
  }

  DesiredConfig out;
  const std::string listen_port = kRepairParams.Get(params, "listen_port");
  // Only the exact word "master" selects the hub; an empty or different role is handled as a
  // worker.
  if (kRepairParams.Get(params, "role") == "master") {
    out.Hub = true;
    out.Address = kRepairParams.Get(params, "address");
    if (out.Address.empty()) out.Address = kDefaultHubAddress;
    KELPO_RETURN_IF_ERROR(
        checkOverlayAddress(kTaskType, "address", out.Address, AddressForm::kPrefix, ""));
    // Needs the hub's final address, default included, because no peer may claim it.
    KELPO_RETURN_IF_ERROR(checkHubPeers(peers, OverlayHost(out.Address)));
    auto port = resolvePort(listen_port);
    if (!port) return core::Fail(port.error());
    out.Port = *port;
    out.Peers = peers;
    return out;
  }

  out.Address = kRepairParams.Get(params, "overlay_ip");
  if (out.Address.empty()) {
    return core::Fail(core::Finalf("wireguard-repair: overlay_ip is required for a worker"));
  }
  auto hub = singleHubPeer(peers);
  if (!hub) return core::Fail(hub.error());
  // The worker must not take the hub's own address. That address comes from the hub peer if it has
  // one and is otherwise the fixed hub address of the overlay.
  const std::string hub_host = hub->OverlayIP.empty() ? kHubOverlayIP : OverlayHost(hub->OverlayIP);
  KELPO_RETURN_IF_ERROR(checkOverlayAddress(kTaskType, "overlay_ip", out.Address,
                                            AddressForm::kOptionalPrefix, hub_host));
  auto endpoint = checkEndpointForm(kTaskType, "hub peer endpoint", hub->Endpoint);
  if (!endpoint) return core::Fail(endpoint.error());
  // Exactly one element: Run and renderConfig both call front() on a worker's list without testing
  // it.
  out.Peers = {*hub};
  // An empty port leaves Port at its initial value, whereas the hub branch passes the empty text
  // on to resolvePort.
  if (!listen_port.empty()) {
    auto port = resolvePort(listen_port);
    if (!port) return core::Fail(port.error());
    out.Port = *port;
  }
  return out;
}

// The returned text contains the private key and must be written and logged accordingly. For a
// worker, Peers must not be empty, and only the hub's key and endpoint are passed on; its
// allowed_ips and keepalive have no effect.
std::string internal::renderConfig(const DesiredConfig& desired, const std::string& private_key) {
  if (desired.Hub)
    return renderHubConfig(private_key, desired.Address, desired.Port, desired.Peers);
  const RepairPeer& hub = desired.Peers.front();
  return renderSpokeConfig(private_key, desired.Address, desired.Port, hub.PublicKey, hub.Endpoint);
}

core::Status internal::bounce(const core::Context& ctx, const system::Commander& cmd,
                              const core::LogFunc& log) {
  if (auto st = restartUnit(ctx, cmd, log); !st) {
    return core::Fail(core::Wrap(st.error(), "restart {}", kUnit));
  }
  return {};
}

// Applies wg0.conf to the running interface without taking it down. The file is first reduced to
// what wg understands, since wg rejects wg-quick settings such as Address.
core::Status internal::syncConf(const core::Context& ctx, const system::Commander& cmd,
                                const core::LogFunc& log, const std::string& dir) {
  const std::string path = joinPath(dir, kSyncFileName);
  // Declared before the copy is made, so every return below removes it, including the one after a
  // strip that wrote only half of it.
  RemoveOnExit remove(cmd.Fs(), path);
  // Only the standard output of the strip is the configuration: wg-quick's warnings go
  // to the log. The copy holds the private key, so it is made afresh under umask 077.
  (void)cmd.Fs().Remove(path);
  // The second "sh" becomes $0, the interface $1 and the path $2; passed as arguments, they need
  // no quoting inside the script. exec makes the exit status that of wg-quick. The earlier removal
  // matters because umask affects only new files: redirecting into an existing one would keep its
  // old mode.
  if (auto st = cmd.Run(ctx, log, "sh", {"-c", kStripScript, "sh", kInterface, path}); !st) {
    return core::Fail(core::Wrap(st.error(), "wg-quick strip"));
  }
  log("syncing peers with wg syncconf");
  // syncconf changes only what differs from the running state, so sessions with unchanged peers
  // carry on, which a restart would interrupt.
  if (auto synced = cmd.Run(ctx, log, "wg", {"syncconf", kInterface, path}); !synced) {
    return core::Fail(core::Wrap(synced.error(), "wg syncconf"));
  }
  return {};
}

}  // namespace kelpo::wireguard
