/*
 * Checks WireGuard settings for the overlay and gives tasks the steps to change wg0 on a node:
 * lock, keys, config file, unit restart and rollback. The checks return a status or a ready-made
 * value and change nothing on the node; checkEndpoint does run a name lookup. A change to the
 * interface starts with lockInterface, whose lock covers the config file and the tidying of its
 * directory. readPrevious must come before writeConfig, because applyFailed can bring back just
 * the text that was read then. Commands run through the Commander and writes go through Files,
 * both passed in by the caller, so nothing here keeps state between calls beyond the parsed
 * overlay network.
 */
#include "internal/agent/wireguard/wireguard.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "internal/agent/system/capture.h"
#include "internal/core/fs.h"
#include "internal/core/ip.h"
#include "internal/core/text.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/x25519.h"

namespace kelpo::wireguard {
namespace {

// The union of the base64 alphabet and what IP addresses and prefixes need. Commas, spaces,
// brackets and hyphens are outside it, so a list, a bracketed IPv6 endpoint or a hyphenated host
// name does not pass.
bool isOverlayChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '.' || c == ':';
}

}  // namespace

bool IsOverlayValue(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isOverlayChar(c)) return false;
  }
  return true;
}

// 32 bytes encode to 44 base64 characters with one '=' at the end. The decoded size still has to
// be checked: 31 bytes also give 44 characters, ending in "==", and would pass the tests on length
// and last character.
bool IsWireGuardKey(std::string_view text) {
  // The overlay pattern admits every key, and much that is none.
  if (!IsOverlayValue(text) || text.size() != 44 || text.back() != '=') return false;
  auto bytes = crypto::Base64Decode(text);
  return bytes && bytes->size() == 32;
}

// A line break inside a value would start a new line wherever the value is written into a
// line-based file. The message names the key but leaves the value out. An empty value passes.
core::Status checkSingleLine(std::string_view task_type, std::string_view key,
                             std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return core::Fail(core::Finalf("{}: {} must be a single line", task_type, key));
}

// Checks syntax alone, for IPv4 and IPv6 alike; whether the address belongs to the overlay is for
// checkOverlayAddress. The last branch takes either form, with or without a prefix length.
core::Status checkAddress(std::string_view task_type, std::string_view key, std::string_view value,
                          AddressForm form) {
  const bool ok = form == AddressForm::kPrefix ? core::ParseIPPrefix(value).has_value()
                  : form == AddressForm::kBare ? core::ParseIP(value).has_value()
                                               : core::ParseIP(value) || core::ParseIPPrefix(value);
  if (ok) return {};
  return core::Fail(core::Finalf("{}: invalid {} {}", task_type, key, core::Quote(value)));
}

core::Status checkAllowedIPs(std::string_view task_type, std::string_view key,
                             std::string_view value) {
  for (const auto& item : core::Split(value, ',')) {
    std::string_view entry = item;
    while (entry.starts_with(' ')) entry.remove_prefix(1);
    if (!core::ParseIP(entry) && !core::ParseIPPrefix(entry)) {
      return core::Fail(core::Finalf("{}: invalid {} {}", task_type, key, core::Quote(value)));
    }
  }
  return {};
}

namespace {

// Parsed once, on first use. The dereference has no check, so kOverlayNetwork must remain a valid
// prefix when it is edited.
const core::IPPrefix& overlayNetwork() {
  static const core::IPPrefix net = *core::ParseIPPrefix(kOverlayNetwork);
  return net;
}

// The address of an IPv4 prefix with its host bits cleared.
core::IPAddr networkOf(const core::IPPrefix& p) {
  core::IPAddr out = p.Addr;
  for (unsigned bit = p.Length; bit < 32; ++bit) out.Bytes[bit / 8] &= ~(0x80u >> (bit % 8));
  return out;
}

std::string invalid(std::string_view task_type, std::string_view key, std::string_view value,
                    std::string_view problem) {
  return fmt::format("{}: invalid {} {}: {}", task_type, key, core::Quote(value), problem);
}

}  // namespace

// Returns nothing for an acceptable address, otherwise a phrase that invalid() puts after the key
// and value. The hub's address in taken is compared as text with the output of FormatIP, so it
// must be in that same form and without a prefix length; an empty taken skips the comparison.
std::optional<std::string> overlayAddressProblem(std::string_view value, AddressForm form,
                                                 std::string_view taken) {
  core::IPPrefix p;
  if (auto prefix = core::ParseIPPrefix(value); prefix && form != AddressForm::kBare) {
    p = *prefix;
  } else if (auto addr = core::ParseIP(value); addr && form != AddressForm::kPrefix) {
    // A bare address counts as a full-length prefix, so it passes the length test below.
    p = {*addr, addr->Bits()};
  } else {
    return form == AddressForm::kPrefix ? "not an address with a prefix length"
                                        : "not an IP address";
  }
  // The V4 test also guards the code below, which reads Bytes[3] as the last octet.
  if (!p.Addr.V4 || !core::PrefixContains(overlayNetwork(), p.Addr)) {
    return fmt::format("not an address of the overlay {}", kOverlayNetwork);
  }
  if (p.Length < 24) {
    return fmt::format("its network reaches beyond the overlay {}", kOverlayNetwork);
  }
  const unsigned char last = p.Addr.Bytes[3];
  if (last == 0 || last == 255) return "the overlay's network or broadcast address";
  if (!taken.empty() && core::FormatIP(p.Addr) == taken) return "the hub's own address";
  return std::nullopt;
}

// checkAddress runs first, so text in the wrong form gets its short error; overlayAddressProblem
// then sees only values that parse in the requested form.
core::Status checkOverlayAddress(std::string_view task_type, std::string_view key,
                                 std::string_view value, AddressForm form, std::string_view taken) {
  KELPO_RETURN_IF_ERROR(checkAddress(task_type, key, value, form));
  if (auto problem = overlayAddressProblem(value, form, taken)) {
    return core::Fail(core::Final(core::Error(invalid(task_type, key, value, *problem))));
  }
  return {};
}

core::Result<std::vector<std::string>> overlayAllowedIPs(std::string_view task_type,
                                                         std::string_view key,
                                                         std::string_view value,
                                                         std::string_view hub) {
  std::vector<std::string> out;
  for (const auto& item : core::Split(value, ',')) {
    std::string_view entry = item;
    while (entry.starts_with(' ')) entry.remove_prefix(1);
    std::optional<std::string> problem;
    auto prefix = core::ParseIPPrefix(entry);
    // Ranges are judged here by their network address, since a range may well end in .0. Single
    // hosts, /32 entries and IPv6 go to overlayAddressProblem, which refuses .0, .255 and IPv6.
    if (prefix && prefix->Addr.V4 && prefix->Length < 32) {
      const core::IPAddr net = networkOf(*prefix);
      const auto hub_addr = core::ParseIP(hub);
      // Both tests are needed: clearing the host bits of a /16 can leave a base address that lies
      // inside the overlay although the range runs far past it.
      if (!core::PrefixContains(overlayNetwork(), net) || prefix->Length < 24) {
        // A peer that was allowed the hub's address would draw the hub's own traffic, hence the
        // containment test after this one. A hub text that does not parse, such as an empty one,
        // turns that test off.
        problem = fmt::format("{} reaches beyond the overlay {}", entry, kOverlayNetwork);
      } else if (hub_addr && core::PrefixContains({net, prefix->Length}, *hub_addr)) {
        problem = fmt::format("{} holds the hub's own address", entry);
      } else {
        out.push_back(fmt::format("{}/{}", core::FormatIP(net), prefix->Length));
        continue;
      }
    } else if (auto p = overlayAddressProblem(entry, AddressForm::kOptionalPrefix, hub)) {
      problem = fmt::format("{}: {}", entry.empty() ? "an empty entry" : entry, *p);
    } else {
      out.push_back(fmt::format("{}/32", OverlayHost(entry)));
      continue;
    }
    // Reached only with problem set, as both accepting branches continue with the next entry.
    return core::Fail(core::Final(core::Error(invalid(task_type, key, value, *problem))));
  }
  return out;
}

namespace {

// A DNS name as a resolver takes it: dot-separated labels of letters, digits and
// inner hyphens, at most 253 characters, the last label not all digits (so that no
// resolver reads it as an abbreviated IPv4 address).
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string last;
  for (const auto& label : core::Split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      // isalnum is undefined for negative values, and a plain char above 127 can be negative,
      // hence the cast.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    last = label;
  }
  return last.find_first_not_of("0123456789") != std::string::npos;
}

}  // namespace

// Success has two meanings: an empty string says the host is an IP literal and needs no lookup,
// any other string is the DNS name still to be resolved. checkEndpoint relies on this difference.
core::Result<std::string> checkEndpointForm(std::string_view task_type, std::string_view key,
                                            std::string_view value) {
  const auto refuse = [&](std::string_view problem) {
    return core::Fail(core::Final(core::Error(invalid(task_type, key, value, problem))));
  };
  // The last colon is the separator, so "[fd00::1]:51820" splits into "[fd00::1]" and "51820".
  // Without brackets, "fd00::1:51820" leaves the host "fd00::1", which parses as IPv6 and is
  // refused below as ambiguous.
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse("not HOST:PORT");
  const std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text is what refuses "51820x". A number too big for int shows up in ec.
  if (port.empty() || port.front() == '-' || ec != std::errc() ||
      end != port.data() + port.size() || number < 1 || number > 65535) {
    return refuse("the port must be 1 to 65535");
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    auto addr = core::ParseIP(host.substr(1, host.size() - 2));
    if (addr && !addr->V4) return std::string();
    return refuse("not an IPv6 address in brackets");
  }
  if (auto addr = core::ParseIP(host)) {
    if (addr->V4) return std::string();
    return refuse("an IPv6 address must be in brackets");
  }
  if (!isHostName(host)) return refuse("the host is neither an IP address nor a DNS name");
  return std::string(host);
}

// The form is checked before any command runs, and an IP literal ends there. A name handed to
// getent cannot start with a hyphen, because isHostName refuses that, so it cannot be read as an
// option. The timeout limits the lookup on top of whatever limit ctx already has.
core::Status checkEndpoint(const core::Context& ctx, const system::Commander& cmd,
                           std::string_view task_type, std::string_view key, std::string_view value,
                           std::chrono::milliseconds timeout) {
  auto name = checkEndpointForm(task_type, key, value);
  if (!name) return core::Fail(name.error());
  if (name->empty()) return {};
  const core::Context bounded = core::Context::WithTimeout(ctx, timeout);
  system::Captured out = system::probe(bounded, cmd, "getent", {"ahosts", *name});
  if (!out.ok()) {
    return core::Fail(core::Wrap(out.Err.error(), "{}: cannot resolve {} {}", task_type, key,
                                 core::Quote(value)));
  }
  return {};
}

namespace {

// Best effort: a failure here leaves the later steps to report theirs.
void tidyConfigDir(const system::Files& fs, const std::string& dir) {
  for (const char* name : {kSyncFileName, "wg0.conf.tmp"}) (void)fs.Remove(joinPath(dir, name));
  // A directory that cannot be opened, for instance one not created yet, just skips this sweep.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      for (const char* stem : {kConfigFileName, kKeyFileName, kSyncFileName}) {
        // The atomic writer's temporaries: ".NAME.tmp-XXXXXX".
        if (name.starts_with(fmt::format(".{}.tmp-", stem))) {
          (void)fs.Remove(joinPath(dir, name));
          break;
        }
      }
    }
    ::closedir(d);
  }
  for (const char* name : {kConfigFileName, kKeyFileName}) {
    const std::string path = joinPath(dir, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and keeps its
    // target's mode. A file at 0644 is brought to 0600; one already at 0600 is not touched.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
      (void)fs.Chmod(path, 0600);
    }
  }
}

}  // namespace

// Tidying has to wait for the lock: the temporaries it deletes could otherwise belong to another
// run that is still writing them. The lock is handed to the caller, who needs it for as long as
// the config or interface is being changed.
core::Result<core::PathLock> lockInterface(const core::Context& ctx, const system::Files& fs,
                                           std::string_view task_type, const std::string& dir) {
  auto lock = fs.LockPath(ctx, joinPath(dir, kConfigFileName));
  if (!lock) return core::Fail(core::Wrap(lock.error(), "{}", task_type));
  tidyConfigDir(fs, dir);
  return lock;
}

// Lists all links instead of asking for wg0, since ip also fails for a link that does not exist;
// this way an error means the command failed and false means there is no such interface.
core::Result<bool> interfaceExists(const core::Context& ctx, const system::Commander& cmd) {
  system::Captured out = system::probe(ctx, cmd, "ip", {"-o", "link", "show"});
  if (!out.ok()) return core::Fail(out.Err.error());
  // "7: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 ..."
  for (const auto& line : core::SplitLines(out.Text)) {
    auto fields = core::Fields(line);
    // The colon belongs to the compared field, so an interface called wg01 does not match wg0.
    if (fields.size() >= 2 && fields[1] == fmt::format("{}:", kInterface)) return true;
  }
  return false;
}

// wg-quick refuses to bring up an interface that already exists, which happens when wg0 was
// started outside the unit. Only then is it taken down and the restart tried once more. If the
// interface is absent, cannot be looked up or will not go down, the first restart's error is
// returned, as it is nearest to the cause.
core::Status restartUnit(const core::Context& ctx, const system::Commander& cmd,
                         const core::LogFunc& log) {
  auto restarted = runNamingCause(ctx, cmd, log, "systemctl", {"restart", kUnit});
  if (restarted) return {};
  auto exists = interfaceExists(ctx, cmd);
  if (!exists || !*exists) return restarted;
  log(fmt::format("{} exists outside {} — taking it down with wg-quick", kInterface, kUnit));
  if (auto down = cmd.Run(ctx, log, "wg-quick", {"down", kInterface}); !down) return restarted;
  return runNamingCause(ctx, cmd, log, "systemctl", {"restart", kUnit});
}

// Looks for the last output line that says something. wg-quick prefixes the commands it echoes
// with "[#]", and after a failure it echoes its clean-up too: given "RTNETLINK answers: File
// exists" followed by "[#] ip link delete dev wg0", the first of the two is reported. An error
// without an exit status, or output with no usable line, leaves err as it was.
core::Error namingCause(std::string_view program, const core::Error& err,
                        const std::vector<std::string>& lines) {
  const core::Error* status = err.Find(core::ErrorKind::kExitStatus);
  if (status == nullptr) return err;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = core::TrimSpace(*it);
    if (line.empty() || line.starts_with("[#]")) continue;
    return system::RunError(program, *status, line);
  }
  return err;
}

core::Status runNamingCause(const core::Context& ctx, const system::Commander& cmd,
                            const core::LogFunc& log, const std::string& program,
                            const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  auto st = cmd.Run(
      ctx,
      [&](std::string_view line) {
        lines.emplace_back(line);
        log(line);
      },
      program, args);
  if (st) return {};
  return core::Fail(namingCause(program, st.error(), lines));
}

// Any read failure, not just a missing file, leaves Text unset, and applyFailed then has nothing
// to restore.
PreviousConfig readPrevious(const std::string& path) {
  PreviousConfig out{path, std::nullopt};
  if (auto text = core::ReadFile(path)) out.Text = std::move(*text);
  return out;
}

// Returns an error even when the old overlay is back, because the requested state was not applied.
// The original failure stays wrapped inside, with the outcome of the restore added to its message.
core::Error applyFailed(const core::Context& ctx, const system::Commander& cmd,
                        const core::LogFunc& log, const PreviousConfig& previous,
                        const core::Error& failed) {
  if (!previous.Text) return failed;
  log(fmt::format("the new {} did not come up — restoring the previous one", kConfigFileName));
  std::string message = fmt::format("{}; restored the previous {}", failed, kConfigFileName);
  // If the old text cannot be written back, the unit is not restarted, since it would start from a
  // file that is not the previous one.
  if (auto written = writeConfig(cmd.Fs(), previous.Path, *previous.Text); !written) {
    return core::Error::Wrap(fmt::format("{}; restoring the previous {} failed: {}", failed,
                                         kConfigFileName, written.error()),
                             failed);
  }
  if (auto back = restartUnit(ctx, cmd, log); !back) {
    message += fmt::format("; bringing {} back failed: {}", kInterface, back.error());
  }
  return core::Error::Wrap(message, failed);
}

// An empty text selects the default port. One leading sign is allowed: "+51820" gives 51820, while
// "-5" parses and then fails the range check. A second sign or any other character fails the
// digits test.
core::Result<int> resolvePort(std::string_view text) {
  if (text.empty()) return kDefaultListenPort;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  long long value = 0;
  if (ok) {
    // Too many digits to fit is out of range all the same.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (ok && negative) value = -value;
  if (!ok || value < 1 || value > 65535) {
    return core::Fail(core::Finalf("wireguard: invalid listen_port {}", core::Quote(text)));
  }
  return static_cast<int>(value);
}

std::string OverlayHost(std::string_view text) {
  if (text.empty()) return {};
  if (auto prefix = core::ParseIPPrefix(text)) return core::FormatIP(prefix->Addr);
  if (auto addr = core::ParseIP(text)) return core::FormatIP(*addr);
  return std::string(text.substr(0, text.find('/')));
}

core::Result<std::string> generateKey() { return crypto::NewX25519PrivateKeyBase64(); }

// Drops line breaks first, because loadOrCreateKeyIn returns a key file's text as read, including
// a final newline. The error carries no part of the key.
core::Result<std::string> publicKey(std::string_view private_key) {
  std::string text;
  text.reserve(private_key.size());
  for (char c : private_key) {
    if (c != '\r' && c != '\n') text += c;
  }
  auto pub = crypto::X25519PublicKeyBase64(text);
  if (!pub) return core::Fail(core::Error("wireguard: invalid private key"));
  return pub;
}

// An existing key is returned unchecked; a malformed one comes to light in publicKey.
core::Result<std::string> loadOrCreateKeyIn(const system::Files& fs, const std::string& dir,
                                            std::string_view reuse_line,
                                            std::string_view generate_line,
                                            const core::LogFunc& log) {
  const std::string path = joinPath(dir, kKeyFileName);
  auto existing = core::ReadFile(path);
  if (existing) {
    log(reuse_line);
    return existing;
  }
  // Only a missing file or path leads to a new key. After any other error, such as denied
  // permission, a key may well exist, and replacing it would change the public key by which the
  // peers know this node.
  if (!existing.error().IsErrno(ENOENT) && !existing.error().IsErrno(ENOTDIR)) {
    return core::Fail(existing.error());
  }
  auto key = generateKey();
  if (!key) return core::Fail(key.error());
  KELPO_RETURN_IF_ERROR(fs.MkdirAll(dir, 0700));
  log(generate_line);
  // NoReplace: a key file that exists but failed to read is left as it is.
  KELPO_RETURN_IF_ERROR(fs.WriteFileAtomic(path, *key, 0600, {.NoReplace = true}));
  return key;
}

core::Result<std::string> loadOrCreatePrivKey(const system::Files& fs, const std::string& dir,
                                              const core::LogFunc& log) {
  return loadOrCreateKeyIn(fs, dir, "reusing existing wireguard key",
                           "generating wireguard keypair", log);
}

// The atomic write leaves either the old file or the new one in place, so wg-quick does not meet
// half a config. Mode 0600 matters because a wg-quick config can hold the private key.
core::Status writeConfig(const system::Files& fs, const std::string& path, std::string_view text) {
  return fs.WriteFileAtomic(path, text, 0600);
}

// The presence of wg-quick on the PATH stands for the whole package; apt-get runs only when it is
// missing.
core::Status ensureWireGuardTools(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log) {
  if (system::LookPath("wg-quick")) return {};
  log("installing wireguard-tools");
  if (auto st = cmd.Run(ctx, log, "apt-get", {"install", "-y", "wireguard-tools"}); !st) {
    return core::Fail(core::Wrap(st.error(), "install wireguard-tools"));
  }
  return {};
}

// An empty dir gives a path in the root directory, "/wg0.conf", so an optional directory should go
// through configDirOr first.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

std::string configDirOr(const std::string& dir) { return dir.empty() ? kConfigDir : dir; }

}  // namespace kelpo::wireguard
