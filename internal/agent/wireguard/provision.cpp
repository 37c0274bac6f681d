/*
 * Brings wg0 up on this node as the overlay's hub or as one of its spokes. Both Run methods check
 * the parameters first, then take the interface lock, get the node's key, remember the present
 * wg0.conf, write the new one and hand over to enableAndRestart. A refused parameter therefore
 * ends the run before the key or the configuration is touched. The old file's content travels
 * along as a PreviousConfig, so that a failed restart can go back to it. The private key goes into
 * wg0.conf, while the result carries just the public one.
 */
#include "internal/agent/wireguard/provision.h"

#include <fmt/format.h>

#include "internal/agent/task/params.h"
#include "internal/agent/wireguard/config.h"
#include "internal/agent/wireguard/wireguard.h"

namespace kelpo::wireguard {
namespace {

// The steps after the file: the tools, then the unit enabled for every boot and
// restarted so that the new file takes effect now. A file that does not come up
// gives way to the one it replaced (applyFailed).
core::Status enableAndRestart(const core::Context& ctx, const system::Commander& cmd,
                              const core::LogFunc& log, const PreviousConfig& previous) {
  // Comes first because wg-quick and its unit template belong to the WireGuard tools: without them
  // there is nothing to enable or restart.
  KELPO_RETURN_IF_ERROR(ensureWireGuardTools(ctx, cmd, log));
  log(fmt::format("enabling {}", kUnit));
  KELPO_RETURN_IF_ERROR(cmd.Run(ctx, log, "systemctl", {"enable", kUnit}));
  log(fmt::format("(re)starting {}", kUnit));
  // A restart, not a start: wg-quick reads wg0.conf while bringing the interface up, so starting a
  // unit that is already active would leave the old settings running. This is the one step here
  // whose failure goes through applyFailed; the two before it return their error directly.
  if (auto st = restartUnit(ctx, cmd, log); !st) {
    return core::Fail(applyFailed(ctx, cmd, log, previous, st.error()));
  }
  return {};
}

}  // namespace

void Result::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("interface", Interface);
  w.Field("public_key", PublicKey);
  w.Field("address", Address);
  w.Field("listen_port", ListenPort);
  w.EndObject();
}

namespace {

// A row holds the name, the form of the value, the default, whether it is required, and the help
// text.
const task::ParamTable kHubParams{
    "wireguard-hub",
    "Makes this node the overlay's hub: writes wg0.conf with its key and brings wg0 up.",
    task::Effect::kChanges,
    {
        {"address", "IP/prefix", "10.10.0.1/24", false, "the hub's overlay address"},
        {"listen_port", "port", "51820", false, "the UDP port wg0 listens on"},
    }};

const task::ParamTable kSpokeParams{
    "wireguard-spoke",
    "Joins this node to the overlay as a spoke of the hub: writes wg0.conf and brings wg0 up.",
    task::Effect::kChanges,
    {
        {"overlay_ip", "IP[/prefix]", "", true, "this node's overlay address"},
        {"master_public_key", "key", "", true, "the hub's WireGuard public key"},
        {"master_endpoint", "host:port", "", true, "where the hub listens"},
        {"listen_port", "port", "51820", false, "the UDP port wg0 listens on"},
    }};

}  // namespace

std::string Task::Type() const { return "wireguard-hub"; }

std::shared_ptr<const system::Commander> Task::cmd() const {
  return system::OrExec(Cmd, {kNoninteractiveEnv});
}

std::string Task::configDir() const { return configDirOr(ConfigDir); }

core::Result<std::string> Task::loadOrCreateKey(const system::Files& fs,
                                                const core::LogFunc& log) const {
  return loadOrCreatePrivKey(fs, configDir(), log);
}

core::Result<std::string> Task::Run(const core::Context& ctx, const task::Params& params,
                                    const core::LogFunc& log) const {
  // File writes go through this commander's Fs() and programs through its Run, so a commander that
  // records or plans changes sees both in one order.
  auto runner = cmd();
  std::string address = kHubParams.Get(params, "address");
  // An address passed as an empty string counts as not given.
  if (address.empty()) address = kDefaultHubAddress;
  // The value becomes part of a line in wg0.conf, where a line break would begin a setting of its
  // own.
  KELPO_RETURN_IF_ERROR(checkSingleLine(Type(), "address", address));
  KELPO_RETURN_IF_ERROR(checkOverlayAddress(Type(), "address", address, AddressForm::kPrefix, ""));
  auto port = resolvePort(kHubParams.Get(params, "listen_port"));
  if (!port) return core::Fail(port.error());

  // Stays in scope until Run returns, so creating the key, writing the file and restarting all
  // happen under the lock.
  auto lock = lockInterface(ctx, runner->Fs(), Type(), configDir());
  if (!lock) return core::Fail(lock.error());
  auto key = loadOrCreateKey(runner->Fs(), log);
  if (!key) return core::Fail(key.error());
  // Derived before the file is written: a key that yields no public key ends the run with wg0.conf
  // unchanged.
  auto pub = publicKey(*key);
  if (!pub) return core::Fail(pub.error());

  const std::string path = joinPath(configDir(), kConfigFileName);
  // Must precede writeConfig, or the "previous" file would be the new one.
  const PreviousConfig previous = readPrevious(path);
  log(fmt::format("writing {}", path));
  KELPO_RETURN_IF_ERROR(writeConfig(runner->Fs(), path, renderConfig(*key, address, *port)));
  KELPO_RETURN_IF_ERROR(enableAndRestart(ctx, *runner, log, previous));

  Result result{kInterface, *pub, address, *port};
  log(fmt::format("wireguard hub up: {} :{}", address, *port));
  log("done");
  return encodeResult(result);
}

// The hub's key appears as "master_pubkey", although the parameter is called "master_public_key".
void SpokeResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("interface", Interface);
  w.Field("public_key", PublicKey);
  w.Field("overlay_ip", OverlayIP);
  w.Field("master_pubkey", MasterPubkey);
  w.EndObject();
}

std::string SpokeTask::Type() const { return "wireguard-spoke"; }

std::shared_ptr<const system::Commander> SpokeTask::cmd() const {
  return system::OrExec(Cmd, {kNoninteractiveEnv});
}

std::string SpokeTask::configDir() const { return configDirOr(ConfigDir); }

// A hub turned into a spoke keeps its key, and so the public key its peers know.
core::Result<std::string> SpokeTask::loadOrCreateSpokeKey(const system::Files& fs,
                                                          const core::LogFunc& log) const {
  return loadOrCreateKeyIn(fs, configDir(), "reusing existing wireguard spoke key",
                           "generating wireguard keypair for spoke", log);
}

core::Result<std::string> SpokeTask::Run(const core::Context& ctx, const task::Params& params,
                                         const core::LogFunc& log) const {
  auto runner = cmd();
  const std::string overlay_ip = kSpokeParams.Get(params, "overlay_ip");
  const std::string master_key = kSpokeParams.Get(params, "master_public_key");
  const std::string master_endpoint = kSpokeParams.Get(params, "master_endpoint");
  // A required parameter that is present but empty is refused like a missing one.
  if (overlay_ip.empty() || master_key.empty() || master_endpoint.empty()) {
    return core::Fail(core::Final(core::Error(
        "wireguard-spoke: overlay_ip, master_public_key and master_endpoint are required")));
  }
  KELPO_RETURN_IF_ERROR(checkSingleLine(Type(), "overlay_ip", overlay_ip));
  KELPO_RETURN_IF_ERROR(checkSingleLine(Type(), "master_public_key", master_key));
  KELPO_RETURN_IF_ERROR(checkSingleLine(Type(), "master_endpoint", master_endpoint));
  KELPO_RETURN_IF_ERROR(checkOverlayAddress(Type(), "overlay_ip", overlay_ip,
                                            AddressForm::kOptionalPrefix, kHubOverlayIP));
  if (!IsWireGuardKey(master_key)) {
    return core::Fail(core::Final(core::Error("wireguard-spoke: invalid master_public_key")));
  }
  auto port = resolvePort(kSpokeParams.Get(params, "listen_port"));
  if (!port) return core::Fail(port.error());
  // Last of the checks, as a host name has to be looked up; malformed parameters are refused
  // without that. wg-quick could not bring wg0 up with a name that does not resolve.
  KELPO_RETURN_IF_ERROR(checkEndpoint(ctx, *runner, Type(), "master_endpoint", master_endpoint));

  auto lock = lockInterface(ctx, runner->Fs(), Type(), configDir());
  if (!lock) return core::Fail(lock.error());
  auto key = loadOrCreateSpokeKey(runner->Fs(), log);
  if (!key) return core::Fail(key.error());
  auto pub = publicKey(*key);
  if (!pub) return core::Fail(pub.error());

  const std::string path = joinPath(configDir(), kConfigFileName);
  const PreviousConfig previous = readPrevious(path);
  log(fmt::format("writing {}", path));
  if (auto st =
          writeConfig(runner->Fs(), path,
                      renderSpokeConfig(*key, overlay_ip, *port, master_key, master_endpoint));
      !st) {
    return core::Fail(core::Wrap(st.error(), "write spoke config"));
  }
  KELPO_RETURN_IF_ERROR(enableAndRestart(ctx, *runner, log, previous));

  // Built after the restart has succeeded, so a result means the unit accepted the new file, not
  // that the hub has answered.
  SpokeResult result{kInterface, *pub, overlay_ip, master_key};
  log(fmt::format("wireguard spoke up: {} \u2192 {}", overlay_ip, master_endpoint));
  log("done");
  return encodeResult(result);
}

}  // namespace kelpo::wireguard
