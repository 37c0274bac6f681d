#include "internal/agent/wireguard/wireguard.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/agent/system/capture.h"
#include "internal/core/fs.h"
#include "internal/core/ip.h"
#include "internal/core/text.h"
#include "internal/crypto/x25519.h"

namespace kelpo::wireguard {
namespace {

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

core::Status checkSingleLine(std::string_view task_type, std::string_view key,
                             std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return core::Fail(core::Errorf("{}: {} must be a single line", task_type, key));
}

core::Status checkAddress(std::string_view task_type, std::string_view key, std::string_view value,
                          AddressForm form) {
  const bool ok = form == AddressForm::kPrefix ? core::ParseIPPrefix(value).has_value()
                  : form == AddressForm::kBare ? core::ParseIP(value).has_value()
                                               : core::ParseIP(value) || core::ParseIPPrefix(value);
  if (ok) return {};
  return core::Fail(core::Errorf("{}: invalid {} {}", task_type, key, core::Quote(value)));
}

core::Status checkAllowedIPs(std::string_view task_type, std::string_view key,
                             std::string_view value) {
  for (const auto& item : core::Split(value, ',')) {
    std::string_view entry = item;
    while (entry.starts_with(' ')) entry.remove_prefix(1);
    if (!core::ParseIP(entry) && !core::ParseIPPrefix(entry)) {
      return core::Fail(core::Errorf("{}: invalid {} {}", task_type, key, core::Quote(value)));
    }
  }
  return {};
}

namespace {

// Best effort: a failure here leaves the later steps to report theirs.
void tidyConfigDir(const std::string& dir) {
  for (const char* name : {kSyncFileName, "wg0.conf.tmp"}) ::unlink(joinPath(dir, name).c_str());
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      for (const char* stem : {kConfigFileName, kKeyFileName, kSyncFileName}) {
        // The atomic writer's temporaries: ".NAME.tmp-XXXXXX".
        if (name.starts_with(fmt::format(".{}.tmp-", stem))) {
          ::unlinkat(::dirfd(d), e->d_name, 0);
          break;
        }
      }
    }
    ::closedir(d);
  }
  for (const char* name : {kConfigFileName, kKeyFileName}) {
    const std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
      ::chmod(path.c_str(), 0600);
    }
  }
}

}  // namespace

core::Result<core::PathLock> lockInterface(const core::Context& ctx, std::string_view task_type,
                                           const std::string& dir) {
  auto lock = core::LockPath(ctx, joinPath(dir, kConfigFileName));
  if (!lock) return core::Fail(core::Wrap(lock.error(), "{}", task_type));
  tidyConfigDir(dir);
  return lock;
}

core::Result<bool> interfaceExists(const core::Context& ctx, const system::Commander& cmd) {
  system::Captured out = system::capture(ctx, cmd, "ip", {"-o", "link", "show"});
  if (!out.ok()) return core::Fail(out.Err.error());
  // "7: wg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 ..."
  for (const auto& line : core::SplitLines(out.Text)) {
    auto fields = core::Fields(line);
    if (fields.size() >= 2 && fields[1] == fmt::format("{}:", kInterface)) return true;
  }
  return false;
}

core::Status restartUnit(const core::Context& ctx, const system::Commander& cmd,
                         const core::LogFunc& log) {
  auto restarted = cmd.Run(ctx, log, "systemctl", {"restart", kUnit});
  if (restarted) return {};
  auto exists = interfaceExists(ctx, cmd);
  if (!exists || !*exists) return restarted;
  log(fmt::format("{} exists outside {} — taking it down with wg-quick", kInterface, kUnit));
  if (auto down = cmd.Run(ctx, log, "wg-quick", {"down", kInterface}); !down) return restarted;
  return cmd.Run(ctx, log, "systemctl", {"restart", kUnit});
}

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
    return core::Fail(core::Errorf("wireguard: invalid listen_port {}", core::Quote(text)));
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

core::Result<std::string> loadOrCreateKeyIn(const std::string& dir, std::string_view reuse_line,
                                            std::string_view generate_line,
                                            const core::LogFunc& log) {
  const std::string path = joinPath(dir, kKeyFileName);
  auto existing = core::ReadFile(path);
  if (existing) {
    log(reuse_line);
    return existing;
  }
  if (!existing.error().IsErrno(ENOENT) && !existing.error().IsErrno(ENOTDIR)) {
    return core::Fail(existing.error());
  }
  auto key = generateKey();
  if (!key) return core::Fail(key.error());
  KELPO_RETURN_IF_ERROR(core::MkdirAll(dir, 0700));
  log(generate_line);
  // NoReplace: a key file that exists but failed to read is left as it is.
  KELPO_RETURN_IF_ERROR(core::WriteFileAtomic(path, *key, 0600, {.NoReplace = true}));
  return key;
}

core::Result<std::string> loadOrCreatePrivKey(const std::string& dir, const core::LogFunc& log) {
  return loadOrCreateKeyIn(dir, "reusing existing wireguard key", "generating wireguard keypair",
                           log);
}

core::Status writeConfig(const std::string& path, std::string_view text) {
  return core::WriteFileAtomic(path, text, 0600);
}

core::Status ensureWireGuardTools(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log) {
  if (system::LookPath("wg-quick")) return {};
  log("installing wireguard-tools");
  if (auto st = cmd.Run(ctx, log, "apt-get", {"install", "-y", "wireguard-tools"}); !st) {
    return core::Fail(core::Wrap(st.error(), "install wireguard-tools"));
  }
  return {};
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

std::string configDirOr(const std::string& dir) { return dir.empty() ? kConfigDir : dir; }

}  // namespace kelpo::wireguard
