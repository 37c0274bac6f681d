#include "internal/agent/wireguard/peers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/agent/wireguard/wireguard.h"
#include "internal/core/ip.h"
#include "internal/core/text.h"

namespace kelpo::wireguard {
namespace {

// Log lines name a peer by the start of its key only.
std::string_view keyPrefix(std::string_view key) { return key.substr(0, 8); }

core::Status saveConfig(const core::Context& ctx, const system::Commander& cmd,
                        const core::LogFunc& log) {
  log("saving wg0.conf with wg-quick save");
  if (auto st = cmd.Run(ctx, log, "wg-quick", {"save", kInterface}); !st) {
    return core::Fail(core::Wrap(st.error(), "wg-quick save"));
  }
  return {};
}

// unitStill: `systemctl QUERY wg-quick@wg0` printed `state`; a query that cannot
// answer counts as yes, so that the teardown does not go on blind.
bool unitStill(const core::Context& ctx, const system::Commander& cmd, const char* query,
               std::string_view state) {
  system::Captured out = system::probe(ctx, cmd, "systemctl", {query, kUnit});
  const std::string_view printed = core::TrimSpace(out.Text);
  if (printed.empty() && !out.ok()) return true;
  return printed == state;
}

// recordedOnly: whether `change`, a command line the run has just asked for, is only
// recorded, as in a plan. Asked about the placeholder of a change, a plan's runner
// names it and every other runner nothing.
bool recordedOnly(const system::Commander& cmd, std::string_view change) {
  return !cmd.KnownAfter({system::KnownAfterText(change)}).empty();
}

// bringDown takes away a wg0 that outlived its unit (brought up outside it), with
// wg-quick while its file is still there and with ip as the last resort. The files are
// deleted only once wg0 is gone, so a failed run can be retried from the same start.
// `stop` is the command line that stopped the unit.
core::Status bringDown(const core::Context& ctx, const system::Commander& cmd,
                       const core::LogFunc& log, std::string_view stop) {
  auto exists = interfaceExists(ctx, cmd);
  if (!exists) return core::Fail(core::Wrap(exists.error(), "wireguard-teardown: list links"));
  if (!*exists) return {};
  // A plan has not stopped the unit: a wg0 that the unit still runs goes with the stop,
  // as far as anyone can tell before it, and one made outside the unit stays.
  if (recordedOnly(cmd, stop) && unitStill(ctx, cmd, "is-active", "active")) {
    log(fmt::format("whether {} outlives {} is known after {}", kInterface, kUnit, stop));
    return {};
  }
  log(fmt::format("{} still exists after stopping {} — taking it down", kInterface, kUnit));
  auto down = cmd.Run(ctx, log, "wg-quick", {"down", kInterface});
  if (!down) {
    log(fmt::format("wg-quick down failed ({}); deleting the link", down.error().Message()));
    if (auto deleted = cmd.Run(ctx, log, "ip", {"link", "delete", "dev", kInterface}); !deleted) {
      return core::Fail(core::Wrap(deleted.error(), "wireguard-teardown: delete {}", kInterface));
    }
  }
  // A plan's wg0 goes with the way down it has recorded.
  if (recordedOnly(cmd, fmt::format("wg-quick down {}", kInterface))) return {};
  exists = interfaceExists(ctx, cmd);
  if (!exists) return core::Fail(core::Wrap(exists.error(), "wireguard-teardown: list links"));
  if (*exists) {
    return core::Fail(
        core::Errorf("wireguard-teardown: {} still exists after taking it down", kInterface));
  }
  return {};
}

}  // namespace

void PeerResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("peer_public_key", PeerPublicKey);
  w.Field("peer_overlay_ip", PeerOverlayIP);
  w.EndObject();
}

namespace {

const task::ParamTable kAddPeerParams{
    "wireguard-add-peer",
    "Adds a spoke as a peer of the hub's wg0 and saves the running configuration.",
    task::Effect::kChanges,
    {
        {"peer_public_key", "key", "", true, "the spoke's WireGuard public key"},
        {"peer_overlay_ip", "IP", "", true, "the spoke's overlay address, without a prefix"},
    }};

const task::ParamTable kRemovePeerParams{
    "wireguard-remove-peer",
    "Removes a peer from wg0 and saves the running configuration.",
    task::Effect::kChanges,
    {
        {"peer_public_key", "key", "", true, "the WireGuard public key of the peer to remove"},
    }};

const task::ParamTable kTeardownParams{
    "wireguard-teardown",
    "Stops wg0 and removes its configuration and key from this node.",
    task::Effect::kChanges,
    {}};

}  // namespace

std::string PeerTask::Type() const { return "wireguard-add-peer"; }

std::shared_ptr<const system::Commander> PeerTask::cmd() const { return system::OrExec(Cmd); }

std::string PeerTask::configDir() const { return configDirOr(ConfigDir); }

core::Result<std::string> PeerTask::Run(const core::Context& ctx, const task::Params& params,
                                        const core::LogFunc& log) const {
  auto runner = cmd();
  const std::string key = kAddPeerParams.Get(params, "peer_public_key");
  const std::string overlay_ip = kAddPeerParams.Get(params, "peer_overlay_ip");
  if (key.empty() || overlay_ip.empty()) {
    return core::Fail(
        core::Error("wireguard-add-peer: peer_public_key and peer_overlay_ip are required"));
  }
  if (!IsWireGuardKey(key)) {
    return core::Fail(core::Final(core::Error("wireguard-add-peer: invalid peer_public_key")));
  }
  if (overlayAddressProblem(overlay_ip, AddressForm::kBare, kHubOverlayIP)) {
    return core::Fail(core::Final(core::Error("wireguard-add-peer: invalid peer_overlay_ip")));
  }
  const std::string allowed_ips = fmt::format("{}/32", overlay_ip);

  auto lock = lockInterface(ctx, runner->Fs(), Type(), configDir());
  if (!lock) return core::Fail(lock.error());

  log(fmt::format("adding peer {}... allowed-ips {}", keyPrefix(key), allowed_ips));
  if (auto st = runner->Run(ctx, log, "wg",
                            {"set", kInterface, "peer", key, "allowed-ips", allowed_ips,
                             "persistent-keepalive", fmt::format("{}", kPersistentKeepalive)});
      !st) {
    return core::Fail(core::Wrap(st.error(), "wg set peer"));
  }
  KELPO_RETURN_IF_ERROR(saveConfig(ctx, *runner, log));

  PeerResult result{key, overlay_ip};
  log(fmt::format("peer added: {}", overlay_ip));
  log("done");
  return encodeResult(result);
}

void RemovePeerResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("peer_public_key", PeerPublicKey);
  w.EndObject();
}

std::string RemovePeerTask::Type() const { return "wireguard-remove-peer"; }

std::shared_ptr<const system::Commander> RemovePeerTask::cmd() const { return system::OrExec(Cmd); }

std::string RemovePeerTask::configDir() const { return configDirOr(ConfigDir); }

core::Result<std::string> RemovePeerTask::Run(const core::Context& ctx, const task::Params& params,
                                              const core::LogFunc& log) const {
  auto runner = cmd();
  const std::string key = kRemovePeerParams.Get(params, "peer_public_key");
  if (key.empty()) {
    return core::Fail(
        core::Final(core::Error("wireguard-remove-peer: peer_public_key is required")));
  }
  if (!IsWireGuardKey(key)) {
    return core::Fail(core::Final(core::Error("wireguard-remove-peer: invalid peer_public_key")));
  }

  auto lock = lockInterface(ctx, runner->Fs(), Type(), configDir());
  if (!lock) return core::Fail(lock.error());
  log(fmt::format("removing peer {}...", keyPrefix(key)));
  if (auto st = runner->Run(ctx, log, "wg", {"set", kInterface, "peer", key, "remove"}); !st) {
    return core::Fail(core::Wrap(st.error(), "wg set peer remove"));
  }
  KELPO_RETURN_IF_ERROR(saveConfig(ctx, *runner, log));

  RemovePeerResult result{key};
  log("peer removed");
  log("done");
  return encodeResult(result);
}

void TeardownResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("interface", Interface);
  w.EndObject();
}

std::string TeardownTask::Type() const { return "wireguard-teardown"; }

std::shared_ptr<const system::Commander> TeardownTask::cmd() const { return system::OrExec(Cmd); }

std::string TeardownTask::configDir() const { return configDirOr(ConfigDir); }

core::Result<std::string> TeardownTask::Run(const core::Context& ctx, const task::Params&,
                                            const core::LogFunc& log) const {
  auto runner = cmd();
  auto lock = lockInterface(ctx, runner->Fs(), Type(), configDir());
  if (!lock) return core::Fail(lock.error());
  log(fmt::format("disabling {}", kUnit));
  const std::vector<std::string> disable = {"disable", "--now", kUnit};
  if (auto st = runner->Run(ctx, log, "systemctl", disable); !st) {
    // Usually there is no such unit; one that is still enabled or running is a step
    // left half done, never a teardown.
    if (unitStill(ctx, *runner, "is-active", "active") ||
        unitStill(ctx, *runner, "is-enabled", "enabled")) {
      return core::Fail(core::Wrap(st.error(), "wireguard-teardown: disable {}", kUnit));
    }
    log(fmt::format("note: {} was not active ({})", kUnit, st.error().Message()));
  }
  KELPO_RETURN_IF_ERROR(bringDown(ctx, *runner, log, "systemctl " + core::Join(disable, " ")));

  for (const char* name : {kConfigFileName, kKeyFileName}) {
    const std::string path = joinPath(configDir(), name);
    if (auto st = runner->Fs().Remove(path); !st) {
      return core::Fail(core::Wrap(st.error(), "wireguard-teardown: remove {}", path));
    }
  }

  TeardownResult result{kInterface};
  log("wireguard spoke torn down");
  log("done");
  return encodeResult(result);
}

}  // namespace kelpo::wireguard
