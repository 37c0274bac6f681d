// The pieces every overlay task shares: the names and numbers of the overlay, the
// node's WireGuard key file, the listen-port rule, the check that values bound for
// "wg0.conf" or a `wg` command line are safe there, and the installation of the tools.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/log_func.h"
#include "internal/core/path_lock.h"

namespace kelpo::wireguard {

inline constexpr char kInterface[] = "wg0";
inline constexpr char kUnit[] = "wg-quick@wg0";
inline constexpr char kConfigDir[] = "/etc/wireguard";
inline constexpr char kConfigFileName[] = "wg0.conf";
inline constexpr char kKeyFileName[] = "wg0.privkey";
// The stripped copy of wg0.conf that a repair syncs the running interface from.
inline constexpr char kSyncFileName[] = "wg0.sync.conf";
inline constexpr char kHubOverlayIP[] = "10.10.0.1";
inline constexpr char kDefaultHubAddress[] = "10.10.0.1/24";
// A spoke's allowed IPs: the whole overlay, reached through the hub.
inline constexpr char kOverlayNetwork[] = "10.10.0.0/24";
inline constexpr int kDefaultListenPort = 51820;
inline constexpr int kPersistentKeepalive = 25;

// The environment that the provisioning and repair tasks add to their default runner.
inline constexpr char kNoninteractiveEnv[] = "DEBIAN_FRONTEND=noninteractive";

// IsOverlayValue reports whether text is one or more of A-Z a-z 0-9 + / = . : and
// nothing else: base64 keys and IPv4 or IPv6 address text pass, and no such value can
// open a new option, argument or line where it is placed.
bool IsOverlayValue(std::string_view text);

// checkSingleLine refuses a parameter value holding a carriage return or a line feed:
// "TASK: KEY must be a single line". wg-quick acts on every key line of the file, so
// such a value could add lines of its own (a PostUp command, say).
[[nodiscard]] core::Status checkSingleLine(std::string_view task_type, std::string_view key,
                                           std::string_view value);

// The forms an address parameter may take: an interface address with its prefix
// length, an address with or without one, or a bare address (a ping target, a peer).
enum class AddressForm { kPrefix, kOptionalPrefix, kBare };

// checkAddress refuses a value that is not an IP literal of that form:
// "TASK: invalid KEY %q". A malformed address written into wg0.conf makes the next
// restart fail and takes the whole overlay of the node down.
[[nodiscard]] core::Status checkAddress(std::string_view task_type, std::string_view key,
                                        std::string_view value, AddressForm form);

// checkAllowedIPs: a comma-separated list (blanks after the commas allowed) of
// addresses with or without prefix length, as wg takes it; the error is checkAddress's.
[[nodiscard]] core::Status checkAllowedIPs(std::string_view task_type, std::string_view key,
                                           std::string_view value);

// IsWireGuardKey reports whether text is a WireGuard key as wg writes and reads it:
// the standard base64 of exactly 32 bytes (44 characters, the last "="). A shorter
// value that the overlay pattern admits ("abc") makes wg-quick fail on the whole
// file, and the interface with it.
bool IsWireGuardKey(std::string_view text);

// overlayAddressProblem says why value, of the form, is no address of the overlay
// 10.10.0.0/24, or gives nothing when it is one: an IPv4 address inside the overlay,
// neither its network nor its broadcast address, with a prefix length (where one is
// given) of 24 to 32 so that it claims nothing beyond the overlay, and not
// `taken` (the hub's address, for a spoke or a peer of the hub; "" for the hub).
std::optional<std::string> overlayAddressProblem(std::string_view value, AddressForm form,
                                                 std::string_view taken);

// checkOverlayAddress: checkAddress's rule and then overlayAddressProblem's, failing
// with "TASK: invalid KEY %q: PROBLEM".
[[nodiscard]] core::Status checkOverlayAddress(std::string_view task_type, std::string_view key,
                                               std::string_view value, AddressForm form,
                                               std::string_view taken);

// overlayAllowedIPs reads a hub peer's allowed IPs (checkAllowedIPs's list form):
// each entry a network inside the overlay that leaves out `hub` (the hub's own
// address), as a bare address or one of /32 obeying overlayAddressProblem. Gives the
// entries in canonical "NETWORK/LEN" text, for finding duplicates; fails with
// "TASK: invalid KEY %q: PROBLEM". 0.0.0.0/0 would send all of the hub's traffic
// to one peer.
[[nodiscard]] core::Result<std::vector<std::string>> overlayAllowedIPs(std::string_view task_type,
                                                                       std::string_view key,
                                                                       std::string_view value,
                                                                       std::string_view hub);

// How long an endpoint's host name may take to resolve.
inline constexpr std::chrono::seconds kResolveTimeout{5};

// checkEndpointForm refuses an endpoint that wg could not use, before it reaches the
// file: it must be HOST:PORT with a port of 1 to 65535 and a host that is an IPv4
// literal, an IPv6 literal in brackets or a DNS name ("TASK: invalid KEY %q:
// PROBLEM"). Gives the host when it is a name, else "".
[[nodiscard]] core::Result<std::string> checkEndpointForm(std::string_view task_type,
                                                          std::string_view key,
                                                          std::string_view value);

// checkEndpoint is checkEndpointForm, and then a name must resolve ("getent ahosts
// NAME", not logged) within `timeout` ("TASK: cannot resolve KEY %q: %w"): wg-quick
// would otherwise retry it for minutes with the interface down.
[[nodiscard]] core::Status checkEndpoint(const core::Context& ctx, const system::Commander& cmd,
                                         std::string_view task_type, std::string_view key,
                                         std::string_view value,
                                         std::chrono::milliseconds timeout = kResolveTimeout);

// lockInterface serialises every task step that changes wg0 or the files of dir, in
// this process and in any other (kelpo-task runs beside the agent): the cross-process
// lock of dir's wg0.conf, waited for under ctx. wg-quick save always writes the same
// wg0.conf.tmp, and interleaved peer changes and saves would lose peers. Once the lock
// is held, it removes what a run that crashed may have left holding the private key
// (the stripped sync copy, wg-quick save's and our own temporaries) and forces the key
// file and wg0.conf to mode 0600: only a holder of the lock writes those temporaries,
// so none is being written then. Taken after the parameters are checked and held to
// the end of the run. Error: "TASK: lock PATH: %w".
[[nodiscard]] core::Result<core::PathLock> lockInterface(const core::Context& ctx,
                                                         const system::Files& fs,
                                                         std::string_view task_type,
                                                         const std::string& dir);

// interfaceExists lists the links (`ip -o link show`) and reports whether wg0 is among
// them; a listing that fails is an error, never an absent interface.
[[nodiscard]] core::Result<bool> interfaceExists(const core::Context& ctx,
                                                 const system::Commander& cmd);

// restartUnit restarts wg0 through its unit, so that systemd knows the interface it
// brings up. When the restart fails and a wg0 made outside the unit is in the way
// (wg-quick up by hand, an older agent's repair), that one is taken down with
// wg-quick and the restart tried once more. The error is the last restart's.
[[nodiscard]] core::Status restartUnit(const core::Context& ctx, const system::Commander& cmd,
                                       const core::LogFunc& log);

// PreviousConfig is wg0.conf as a run found it, before it wrote its own.
struct PreviousConfig {
  std::string Path;
  std::optional<std::string> Text;  // nothing when there was no file to read
};

// readPrevious notes the file at path before it is replaced.
PreviousConfig readPrevious(const std::string& path);

// applyFailed handles a new wg0.conf that would not come up: the previous file is
// written back and wg0 restarted with it (restartUnit), so that a task never leaves
// the overlay down with a file that cannot work, nor saves such a file for the next
// boot. `failed` is the apply step's error, whose text then names the cause
// (causeLine); the result is "FAILED; restored the previous wg0.conf" and, when wg0
// did not come back, "; bringing wg0 back failed: %v". Without a previous file
// nothing is restored.
core::Error applyFailed(const core::Context& ctx, const system::Commander& cmd,
                        const core::LogFunc& log, const PreviousConfig& previous,
                        const core::Error& failed);

// namingCause gives a failed run's error with its last line replaced by the cause:
// wg-quick echoes each command it runs ("[#] ip link delete dev wg0"), and its
// clean-up after a failure comes last. `lines` is what the run printed; an error
// without an exit status, or output without another line, is given back as it is.
core::Error namingCause(std::string_view program, const core::Error& err,
                        const std::vector<std::string>& lines);

// runNamingCause runs a program whose failure should name its cause (namingCause),
// its lines reaching the log as they come.
[[nodiscard]] core::Status runNamingCause(const core::Context& ctx, const system::Commander& cmd,
                                          const core::LogFunc& log, const std::string& program,
                                          const std::vector<std::string>& args);

// resolvePort: "" gives 51820; otherwise a decimal integer (one optional leading "+"
// or "-", nothing else) in 1..65535. Error: "wireguard: invalid listen_port %q".
[[nodiscard]] core::Result<int> resolvePort(std::string_view text);

// OverlayHost gives the host part of an overlay address: the canonical address of
// "ADDR/LEN" or of a bare IPv4 or IPv6 address, else the text before the first "/",
// else the text itself; "" for "".
std::string OverlayHost(std::string_view text);

// generateKey draws a clamped X25519 private key: 44 characters of base64.
[[nodiscard]] core::Result<std::string> generateKey();

// publicKey derives the WireGuard public key of a base64 private key. Line ends inside
// the text are skipped; anything else that is not exactly 32 bytes of standard base64
// fails with "wireguard: invalid private key".
[[nodiscard]] core::Result<std::string> publicKey(std::string_view private_key);

// loadOrCreatePrivKey gives the content of DIR/wg0.privkey exactly as read, logging
// "reusing existing wireguard key"; when there is no such file, it generates a key,
// creates DIR (0700, with parents), logs "generating wireguard keypair" and stores the
// key (0600, no line end). The new file appears whole or not at all. A key file that
// exists but cannot be read fails with the read error ("open PATH: permission
// denied"): the node's identity is never replaced behind its back.
[[nodiscard]] core::Result<std::string> loadOrCreatePrivKey(const system::Files& fs,
                                                            const std::string& dir,
                                                            const core::LogFunc& log);

// The family's one body; the members differ only in the directory and the two lines.
[[nodiscard]] core::Result<std::string> loadOrCreateKeyIn(const system::Files& fs,
                                                          const std::string& dir,
                                                          std::string_view reuse_line,
                                                          std::string_view generate_line,
                                                          const core::LogFunc& log);

// writeConfig writes a whole "wg0.conf" (or a sibling holding keys) with mode 0600,
// whatever mode an earlier file had, since it holds the private key; readers and
// crashes see the old text or the new, never part of it. Errors are those of
// core::WriteFileAtomic.
[[nodiscard]] core::Status writeConfig(const system::Files& fs, const std::string& path,
                                       std::string_view text);

// ensureWireGuardTools does nothing when wg-quick is on the search path; otherwise it
// logs "installing wireguard-tools" and runs "apt-get install -y wireguard-tools".
// Error: "install wireguard-tools: %w".
[[nodiscard]] core::Status ensureWireGuardTools(const core::Context& ctx,
                                                const system::Commander& cmd,
                                                const core::LogFunc& log);

// joinPath gives DIR/NAME.
std::string joinPath(std::string_view dir, std::string_view name);

// configDirOr gives dir, or "/etc/wireguard" when it is empty: every task's configDir.
std::string configDirOr(const std::string& dir);

// encodeResult gives a result document's JSON text.
template <typename R>
std::string encodeResult(const R& result) {
  core::JsonWriter w;
  result.WriteJSON(w);
  return w.Take();
}

}  // namespace kelpo::wireguard
