// The pieces every overlay task shares: the names and numbers of the overlay, the
// node's WireGuard key file, the listen-port rule, the check that values bound for
// "wg0.conf" or a `wg` command line are safe there, and the installation of the tools.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/system/commander.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/log_func.h"

namespace kelpo::wireguard {

inline constexpr char kInterface[] = "wg0";
inline constexpr char kUnit[] = "wg-quick@wg0";
inline constexpr char kConfigDir[] = "/etc/wireguard";
inline constexpr char kConfigFileName[] = "wg0.conf";
inline constexpr char kKeyFileName[] = "wg0.privkey";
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
// "reusing existing wireguard key"; when it cannot be read, it generates a key, creates
// DIR (0700, with parents), logs "generating wireguard keypair" and stores the key
// (0600, no line end). The new file appears whole or not at all, and an existing file
// is never replaced: a key that exists but could not be read fails the store with
// "link TEMP PATH: file exists" instead of losing the node's identity.
[[nodiscard]] core::Result<std::string> loadOrCreatePrivKey(const std::string& dir,
                                                            const core::LogFunc& log);

// The family's one body; the members differ only in the directory and the two lines.
[[nodiscard]] core::Result<std::string> loadOrCreateKeyIn(const std::string& dir,
                                                          std::string_view reuse_line,
                                                          std::string_view generate_line,
                                                          const core::LogFunc& log);

// writeConfig writes a whole "wg0.conf" (or a sibling holding keys): a new file gets
// mode 0600, an existing one keeps its mode, and readers and crashes see the old text
// or the new, never part of it. Errors are those of core::WriteFileAtomic.
[[nodiscard]] core::Status writeConfig(const std::string& path, std::string_view text);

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
