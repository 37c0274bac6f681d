#include "internal/agent/sysconf/sysconf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "internal/agent/task/managed.h"
#include "internal/agent/task/params.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"

namespace kelpo::sysconf {

using internal::CmdlineState;

namespace {

// Also used in the text of refusals and for the header of the managed files, so a change here
// reaches more than the task's type.
constexpr char kType[] = "system-settings";

const task::ParamTable kParams{
    kType,
    "Sets the host name, time zone, locale and keyboard, and prepares the node for Kubernetes.",
    task::Effect::kChanges,
    {
        {"hostname", "name", "", false, "the host name to set; empty keeps it"},
        {"timezone", "zone", "", false, "the time zone, such as Europe/Berlin; empty keeps it"},
        {"locale", "locale", "", false, "the system language, such as en_US.UTF-8; empty keeps it"},
        {"keymap", "layout", "", false, "the keyboard layout, such as de; empty keeps it"},
    }};

// The system's list of supported locales is some 10 KiB.
constexpr size_t kMaxSupportedBytes = 1 << 20;

// isZoneFile: the file starts with the magic of compiled time zone data.
bool isZoneFile(const std::string& path) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char magic[4];
  // A file shorter than four bytes gives a short read and fails the size comparison before the
  // buffer is looked at.
  return fd && ::read(fd.Get(), magic, sizeof magic) == sizeof magic &&
         std::string_view(magic, sizeof magic) == "TZif";
}

// Searched in this order: the firmware's current boot set, the firmware partition of
// newer Raspberry Pi OS releases, then /boot of older ones.
const std::vector<std::string> kCmdlineCandidates = {
    "/boot/firmware/current/cmdline.txt",
    "/boot/firmware/cmdline.txt",
    "/boot/cmdline.txt",
};

// Compared with the boot command line as whole words: "cgroup_memory=10" would not count as
// "cgroup_memory=1".
constexpr const char* kCgroupParams[] = {"cgroup_enable=memory", "cgroup_memory=1"};
// Loaded at once with modprobe. modulesFile() spells out the same names for the next boot, so the
// two lists have to change together.
constexpr const char* kModules[] = {"overlay", "br_netfilter"};

std::string orDefault(const std::string& field, const char* fallback) {
  return field.empty() ? fallback : field;
}

// The path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// A missing file reads as nothing; any other failure is the error.
core::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  auto content = core::ReadFile(path);
  if (content) return std::optional<std::string>(std::move(*content));
  // Only ENOENT counts as missing. Were a permission or I/O error treated the same way, setKeymap
  // would replace an existing file that it merely could not read.
  if (content.error().IsErrno(ENOENT)) return std::optional<std::string>();
  return core::Fail(content.error());
}

// writeFile replaces path by rename (0644 when it is created; an existing file keeps
// its mode and owner, a link stays a link), so that a failure or a power cut on the
// way leaves the old content whole. Rewritten in place, an error after the truncate
// left these files empty, and a retry then built on the emptied file: a boot command
// line without its root device.
//
// The caller holds the file's lock (lockFile): under it, the temporaries that a writer
// killed between its write and its rename left beside the file (beside a link's
// target, where the write goes) are removed first.
core::Status writeFile(const system::Files& fs, const std::string& path, std::string_view content) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    target = realPath(path).value_or(path);
  }
  KELPO_RETURN_IF_ERROR(fs.RemoveStaleTemporaries(target));
  return fs.WriteFileAtomic(path, content, 0644,
                            {.KeepMode = true, .KeepOwner = true, .FollowLink = true});
}

// lockFile takes the cross-process lock of one file this task writes, for the whole
// read-change-write, so that two runs (of the agent and of kelpo-task) never lose
// each other's change or remove each other's temporary. One at a time.
core::Result<core::PathLock> lockFile(const core::Context& ctx, const system::Files& fs,
                                      const std::string& path) {
  return fs.LockPath(ctx, path);
}

// writeKernelFile writes a kernel setting under /proc/sys, which can only be written in
// place.
core::Status writeKernelFile(const system::Files& fs, const std::string& path,
                             std::string_view content) {
  return fs.WriteInPlace(path, content);
}

// Cuts every trailing character that is in chars: "a b\n\n" with "\n" gives "a b". A text made up
// of such characters only becomes empty.
std::string trimRight(std::string_view s, std::string_view chars) {
  size_t end = s.find_last_not_of(chars);
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

// Shared by the new keyboard file and the edit of an existing one, so both quote the layout the
// same way.
std::string layoutLine(std::string_view layout) {
  return "XKBLAYOUT=" + internal::shellQuote(layout);
}

core::Error invalid(std::string_view param, std::string_view value, std::string_view why) {
  return core::Finalf("{}: invalid {} {}: {}", kType, param, core::Quote(value), why);
}

// ASCII only, whatever the C locale says.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

// allOf: s is not empty and every character passes.
bool allOf(std::string_view s, bool (*ok)(char)) {
  // The test for empty text is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), ok);
}

}  // namespace

// Accepts dot-separated labels, so "node-1.example" passes as "node-1" and "example". "a..b" and
// "a." are refused for their empty label. The total length is checked first, since several valid
// labels can still exceed 64 bytes together.
core::Status internal::checkHostname(std::string_view name) {
  // The kernel keeps 64 bytes and the boot refuses anything else in /etc/hostname: an
  // accepted bad name would change the node's identity at the next boot.
  if (name.size() > 64) return core::Fail(invalid("hostname", name, "longer than 64 bytes"));
  for (std::string_view label : core::Split(name, '.')) {
    // Must come before the check for '-' at the ends: front() and back() are undefined on an empty
    // label.
    if (label.empty() || label.size() > 63) {
      return core::Fail(invalid("hostname", name, "each label must be 1 to 63 bytes"));
    }
    if (!allOf(label, [](char c) { return isAlnum(c) || c == '-'; })) {
      return core::Fail(invalid("hostname", name, "only letters, digits, '-' and '.' allowed"));
    }
    if (label.front() == '-' || label.back() == '-') {
      return core::Fail(invalid("hostname", name, "a label must not begin or end with '-'"));
    }
  }
  return {};
}

core::Status internal::checkLocale(std::string_view locale) {
  // locale.gen and update-locale take it whole; no locale name comes near this.
  if (locale.size() > 64) return core::Fail(invalid("locale", locale, "longer than 64 bytes"));
  // language[_TERRITORY][.CHARSET][@modifier]. update-locale evaluates the value in a
  // shell, so nothing beyond these characters may reach it.
  auto word = [](std::string_view part) {
    return allOf(part, [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
  };
  std::string_view rest = locale;
  bool ok = true;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    ok = word(rest.substr(at + 1));
    rest = rest.substr(0, at);
  }
  if (const size_t dot = rest.find('.'); dot != std::string_view::npos) {
    ok = ok && word(rest.substr(dot + 1));
    rest = rest.substr(0, dot);
  }
  const size_t underscore = rest.find('_');
  ok = ok && allOf(rest.substr(0, underscore), isAlpha) &&
       (underscore == std::string_view::npos || allOf(rest.substr(underscore + 1), isAlnum));
  if (!ok) {
    return core::Fail(invalid("locale", locale, "want language[_TERRITORY][.CHARSET][@modifier]"));
  }
  return {};
}

core::Status internal::checkSupportedLocale(const std::string& supported,
                                            const std::string& locale) {
  auto list = core::ReadFile(supported, kMaxSupportedBytes);
  if (!list) {
    return core::Fail(core::Wrap(list.error(), "{}: check locale {}", kType, core::Quote(locale)));
  }
  for (const auto& line : core::SplitLines(*list)) {
    const auto fields = core::Fields(line);
    if (!fields.empty() && fields[0] == locale) return {};
  }
  return core::Fail(invalid("locale", locale, "not a supported locale (see " + supported + ")"));
}

core::Status internal::checkKeymap(std::string_view keymap) {
  // The layout lands in /etc/default/keyboard, which shells and X read line by line.
  if (keymap.size() > 64) return core::Fail(invalid("keymap", keymap, "longer than 64 bytes"));
  if (!allOf(keymap, [](char c) {
        return isAlnum(c) || c == '_' || c == '-' || c == ',' || c == '+' || c == ':';
      })) {
    return core::Fail(
        invalid("keymap", keymap, "only letters, digits, '_', '-', ',', '+' and ':' allowed"));
  }
  return {};
}

// Wraps the value in double quotes and puts a backslash before the four characters that keep a
// meaning inside them in a shell: a$b becomes "a\$b". Line breaks pass through unchanged, so
// callers must have refused them beforehand.
std::string internal::shellQuote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The four settings appear only when this run applied them. The three flags are written even when
// false, so a reader can tell "not enabled" from "not reported".
void Result::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  if (!Hostname.empty()) w.Field("hostname", Hostname);
  if (!Timezone.empty()) w.Field("timezone", Timezone);
  if (!Locale.empty()) w.Field("locale", Locale);
  if (!Keymap.empty()) w.Field("keymap", Keymap);
  w.Field("cgroup_enabled", CgroupEnabled);
  w.Field("swap_disabled", SwapDisabled);
  w.Field("reboot_required", RebootRequired);
  w.EndObject();
}

std::string Task::Type() const { return kType; }

std::shared_ptr<const system::Commander> Task::cmd() const { return system::OrExec(Cmd); }

std::string Task::cmdlinePath() const {
  return CmdlinePath.empty() ? internal::firstExisting(kCmdlineCandidates) : CmdlinePath;
}
std::string Task::fstabPath() const { return orDefault(FstabPath, "/etc/fstab"); }
std::string Task::modulesPath() const {
  return orDefault(ModulesPath, "/etc/modules-load.d/kelpo-k8s.conf");
}
std::string Task::sysctlPath() const {
  return orDefault(SysctlPath, "/etc/sysctl.d/99-kelpo-k8s.conf");
}
std::string Task::cgroupRoot() const { return orDefault(CgroupRoot, "/sys/fs/cgroup"); }
std::string Task::zoneinfoDir() const { return orDefault(ZoneinfoDir, "/usr/share/zoneinfo"); }
std::string Task::localtimePath() const { return orDefault(LocaltimePath, "/etc/localtime"); }
std::string Task::timezonePath() const { return orDefault(TimezonePath, "/etc/timezone"); }
std::string Task::hostnamePath() const { return orDefault(HostnamePath, "/etc/hostname"); }
std::string Task::procHostname() const {
  return orDefault(ProcHostname, "/proc/sys/kernel/hostname");
}
std::string Task::cloudInitDropinPath() const {
  return orDefault(CloudInitDropinPath, "/etc/cloud/cloud.cfg.d/zz-kelpo-preserve-hostname.cfg");
}
std::string Task::localeGenPath() const { return orDefault(LocaleGenPath, "/etc/locale.gen"); }
std::string Task::supportedLocalesPath() const {
  return orDefault(SupportedLocalesPath, "/usr/share/i18n/SUPPORTED");
}
std::string Task::keyboardPath() const { return orDefault(KeyboardPath, "/etc/default/keyboard"); }

core::Result<std::string> Task::Run(const core::Context& ctx, const task::Params& params,
                                    const core::LogFunc& log) const {
  const std::string hostname = kParams.Get(params, "hostname");
  const std::string timezone = kParams.Get(params, "timezone");
  const std::string locale = kParams.Get(params, "locale");
  const std::string keymap = kParams.Get(params, "keymap");
  // Every value is checked before the first step changes anything.
  if (!hostname.empty()) KELPO_RETURN_IF_ERROR(internal::checkHostname(hostname));
  if (!locale.empty()) {
    KELPO_RETURN_IF_ERROR(internal::checkLocale(locale));
    // Before locale.gen changes: an entry locale-gen cannot build stays there and fails
    // every later run of it.
    KELPO_RETURN_IF_ERROR(internal::checkSupportedLocale(supportedLocalesPath(), locale));
  }
  if (!keymap.empty()) KELPO_RETURN_IF_ERROR(internal::checkKeymap(keymap));

  auto runner = cmd();
  Result result;

  if (!hostname.empty()) {
    log("setting hostname to " + hostname);
    KELPO_RETURN_IF_ERROR(
        internal::setHostname(ctx, runner->Fs(), hostnamePath(), procHostname(), hostname, log));
    KELPO_RETURN_IF_ERROR(internal::writeManaged(ctx, runner->Fs(), cloudInitDropinPath(),
                                                 internal::cloudInitDropin(), log));
    result.Hostname = hostname;
  }

  if (!timezone.empty()) {
    log("setting timezone to " + timezone);
    KELPO_RETURN_IF_ERROR(internal::setTimezone(ctx, runner->Fs(), zoneinfoDir(), localtimePath(),
                                                timezonePath(), timezone, log));
    result.Timezone = timezone;
  }

  if (!locale.empty()) {
    log("setting system language to " + locale);
    KELPO_RETURN_IF_ERROR(
        internal::ensureLocaleGen(ctx, runner->Fs(), localeGenPath(), locale, log));
    // Both run even when locale.gen was already right: the locale may never have been
    // generated, and the default language is set by the second.
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "locale-gen", {}));
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "update-locale", {"LANG=" + locale}));
    result.Locale = locale;
  }

  if (!keymap.empty()) {
    log("setting keyboard layout to " + keymap);
    KELPO_RETURN_IF_ERROR(internal::setKeymap(ctx, runner->Fs(), keyboardPath(), keymap, log));
    result.Keymap = keymap;
  }

  if (internal::memoryCgroupEnabled(cgroupRoot())) {
    log("memory cgroup already enabled");
    result.CgroupEnabled = true;
  } else {
    auto state = internal::ensureCgroupCmdline(ctx, runner->Fs(), cmdlinePath(), log);
    if (!state) return core::Fail(state.error());
    // Without a boot command line nothing enables the controller, now or after a reboot.
    result.CgroupEnabled = *state != CmdlineState::kMissing;
    result.RebootRequired = *state == CmdlineState::kEnabled;
  }

  log("disabling swap");
  KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "swapoff", {"-a"}));
  KELPO_RETURN_IF_ERROR(internal::commentSwapFstab(ctx, runner->Fs(), fstabPath(), log));
  result.SwapDisabled = true;

  KELPO_RETURN_IF_ERROR(
      internal::writeManaged(ctx, runner->Fs(), modulesPath(), internal::modulesFile(), log));
  for (const char* module : kModules) {
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "modprobe", {module}));
  }

  KELPO_RETURN_IF_ERROR(
      internal::writeManaged(ctx, runner->Fs(), sysctlPath(), internal::sysctlFile(), log));
  KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "sysctl", {"--system"}));

  core::JsonWriter w;
  result.WriteJSON(w);
  if (result.RebootRequired) log("memory cgroup enabled \u2014 reboot required");
  log("done");
  return w.Take();
}

// The "#cloud-config" marker is put ahead of the managed header so that it remains the first line.
std::string internal::cloudInitDropin() {
  return fmt::format("#cloud-config\n{}\npreserve_hostname: true\n", task::ManagedHeader(kType));
}

std::string internal::modulesFile() {
  return fmt::format("{}\noverlay\nbr_netfilter\n", task::ManagedHeader(kType));
}

// The two bridge settings send bridged traffic through iptables, and ip_forward lets the node
// route packets between interfaces; Kubernetes networking commonly relies on both.
std::string internal::sysctlFile() {
  return fmt::format(
      "{}\n"
      "net.bridge.bridge-nf-call-iptables  = 1\n"
      "net.bridge.bridge-nf-call-ip6tables = 1\n"
      "net.ipv4.ip_forward                 = 1\n",
      task::ManagedHeader(kType));
}

// Used only when the node has no keyboard file yet. An existing one is edited line by line in
// setKeymap, which keeps its other settings.
std::string internal::keyboardFile(std::string_view layout) {
  return fmt::format(
      "{}\n"
      "XKBMODEL=\"pc105\"\n"
      "{}\n"
      "XKBVARIANT=\"\"\n"
      "XKBOPTIONS=\"\"\n"
      "BACKSPACE=\"guess\"\n",
      task::ManagedHeader(kType), layoutLine(layout));
}

std::string internal::firstExisting(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as not existing and the search
    // goes on.
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

// Works on the text alone and never touches the disk, so links are not resolved.
// "Europe/./x/../Paris" becomes "Europe/Paris", "/../a" becomes "/a", and a path with nothing left
// becomes ".".
std::string internal::cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string> kept;
  for (std::string& elem : core::Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, unless that is itself a ".." that could not be
      // resolved: "../../a" stays as it is. At the root there is nothing above, so a rooted path
      // drops it.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(std::move(elem));
      }
      continue;
    }
    kept.push_back(std::move(elem));
  }
  std::string out = fmt::format("{}{}", rooted ? "/" : "", core::Join(kept, "/"));
  return out.empty() ? "." : out;
}

core::Status internal::setHostname(const core::Context& ctx, const system::Files& fs,
                                   const std::string& hostnamePath, const std::string& procHostname,
                                   const std::string& name, const core::LogFunc& log) {
  auto lock = lockFile(ctx, fs, hostnamePath);
  if (!lock) return core::Fail(lock.error());
  if (auto st = writeFile(fs, hostnamePath, name + "\n"); !st) {
    return core::Fail(core::Wrap(st.error(), "write {}", hostnamePath));
  }
  if (auto st = writeKernelFile(fs, procHostname, name); !st) {
    return core::Fail(core::Wrap(st.error(), "set live hostname"));
  }
  log("hostname set to " + name);
  return {};
}

core::Status internal::setTimezone(const core::Context& ctx, const system::Files& fs,
                                   const std::string& zoneinfoDir, const std::string& localtimePath,
                                   const std::string& timezonePath, const std::string& zone,
                                   const core::LogFunc& log) {
  const std::string clean = cleanPath(zone);
  // "localtime" is, on Debian, a link back to /etc/localtime itself, and "posixrules"
  // is the rule file of POSIX TZ strings: neither names a zone to live in.
  const std::string base = core::BaseName(clean);
  if (clean.starts_with("..") || clean.starts_with('/') || base == "localtime" ||
      base == "posixrules") {
    return core::Fail(core::Finalf("invalid timezone {}", core::Quote(zone)));
  }
  const std::string zoneFile = cleanPath(zoneinfoDir + "/" + clean);
  struct stat st {};
  if (::stat(zoneFile.c_str(), &st) != 0) {
    return core::Fail(core::Final(core::Wrap(core::OsError("stat", zoneFile, errno),
                                             "unknown timezone {}", core::Quote(zone))));
  }
  // A zone such as "." or "Europe" names a directory, and the zoneinfo directory also
  // holds tables (zone.tab, tzdata.zi); linked as /etc/localtime, either leaves the node
  // on UTC without a word.
  if (!S_ISREG(st.st_mode) || !isZoneFile(zoneFile)) {
    return core::Fail(core::Finalf("unknown timezone {}: {} is not a time zone file",
                                   core::Quote(zone), zoneFile));
  }

  // The link is made to the zone's real file, inside the zoneinfo directory: a link
  // of the directory that leads elsewhere (to /etc/localtime, say) would make
  // /etc/localtime a loop or a copy of itself, and every program would fall back to
  // UTC without a word.
  auto real = realPath(zoneFile);
  auto root = realPath(zoneinfoDir);
  if (!real || !root || !real->starts_with(*root + "/")) {
    return core::Fail(core::Finalf("unknown timezone {}: {} is not a file of {}", core::Quote(zone),
                                   zoneFile, zoneinfoDir));
  }
  // The link is made beside /etc/localtime and renamed over it, so that a reader never
  // finds the file missing; the directory is synced so that the switch survives a crash.
  {
    auto lock = lockFile(ctx, fs, localtimePath);
    if (!lock) return core::Fail(lock.error());
    KELPO_RETURN_IF_ERROR(
        fs.ReplaceWithSymlink(*real, localtimePath, localtimePath + ".kelpo.tmp"));
  }
  auto lock = lockFile(ctx, fs, timezonePath);
  if (!lock) return core::Fail(lock.error());
  KELPO_RETURN_IF_ERROR(writeFile(fs, timezonePath, clean + "\n"));
  log("timezone set to " + clean);
  return {};
}

core::Result<bool> internal::ensureLocaleGen(const core::Context& ctx, const system::Files& fs,
                                             const std::string& path, const std::string& locale,
                                             const core::LogFunc& log) {
  auto lock = lockFile(ctx, fs, path);
  if (!lock) return core::Fail(lock.error());
  const size_t dot = locale.find('.');
  if (dot == std::string::npos) return false;
  const std::string entry = locale + " " + locale.substr(dot + 1);

  auto content = readIfExists(path);
  if (!content) return core::Fail(content.error());
  if (!*content) return false;

  std::vector<std::string> lines = core::Split(**content, '\n');
  for (std::string& line : lines) {
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed == entry) return false;
    if (trimmed.starts_with('#') && core::TrimSpace(trimmed.substr(1)) == entry) {
      line = entry;
      log("enabling " + locale + " in " + path);
      KELPO_RETURN_IF_ERROR(writeFile(fs, path, core::Join(lines, "\n")));
      return true;
    }
  }
  log("enabling " + locale + " in " + path);
  KELPO_RETURN_IF_ERROR(writeFile(fs, path, trimRight(**content, "\n") + "\n" + entry + "\n"));
  return true;
}

core::Status internal::setKeymap(const core::Context& ctx, const system::Files& fs,
                                 const std::string& path, const std::string& layout,
                                 const core::LogFunc& log) {
  auto lock = lockFile(ctx, fs, path);
  if (!lock) return core::Fail(lock.error());
  auto content = readIfExists(path);
  if (!content) return core::Fail(content.error());
  if (!*content) {
    log("writing " + path);
    return writeFile(fs, path, keyboardFile(layout));
  }

  const std::string& old = **content;
  std::vector<std::string> lines = core::Split(old, '\n');
  bool found = false;
  for (std::string& line : lines) {
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.starts_with("XKBLAYOUT=")) {
      line = layoutLine(layout);
      found = true;
    } else if (trimmed.starts_with("XKBVARIANT=")) {
      line = "XKBVARIANT=\"\"";
    }
  }
  std::string updated = core::Join(lines, "\n");
  if (!found) updated = trimRight(updated, "\n") + "\n" + layoutLine(layout) + "\n";
  if (updated == old) return {};
  log("setting keymap in " + path);
  return writeFile(fs, path, updated);
}

// Tells the two cgroup versions apart by the file cgroup.controllers, which exists at the root of
// version 2 and lists the available controllers. In version 1 each controller has a directory of
// its own instead.
bool internal::memoryCgroupEnabled(const std::string& cgroupRoot) {
  if (auto controllers = core::ReadFile(cgroupRoot + "/cgroup.controllers")) {
    for (const auto& word : core::Fields(*controllers)) {
      if (word == "memory") return true;
    }
    // Once the version 2 list has been read, it decides alone; a "memory" directory there would be
    // an ordinary group and not a controller.
    return false;
  }
  struct stat st {};
  return ::stat((cgroupRoot + "/memory").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Result<CmdlineState> internal::ensureCgroupCmdline(const core::Context& ctx,
                                                         const system::Files& fs,
                                                         const std::string& path,
                                                         const core::LogFunc& log) {
  auto lock = lockFile(ctx, fs, path);
  if (!lock) return core::Fail(lock.error());
  auto content = readIfExists(path);
  if (!content) return core::Fail(content.error());
  if (!*content) {
    log("boot cmdline " + path + " not found \u2014 skipping memory cgroup");
    return CmdlineState::kMissing;
  }

  std::vector<std::string> words = core::Fields(trimRight(**content, "\r\n"));
  bool appended = false;
  for (const char* param : kCgroupParams) {
    if (std::find(words.begin(), words.end(), param) != words.end()) continue;
    words.emplace_back(param);
    appended = true;
  }
  if (!appended) {
    log("memory cgroup already enabled in cmdline");
    return CmdlineState::kAlreadyEnabled;
  }
  log("enabling memory cgroup in " + path);
  KELPO_RETURN_IF_ERROR(writeFile(fs, path, core::Join(words, " ") + "\n"));
  return CmdlineState::kEnabled;
}

core::Result<bool> internal::commentSwapFstab(const core::Context& ctx, const system::Files& fs,
                                              const std::string& path, const core::LogFunc& log) {
  // The storage tasks rewrite the same file, in this process or another; without the
  // lock one of two concurrent edits would be lost.
  auto lock = lockFile(ctx, fs, path);
  if (!lock) return core::Fail(lock.error());
  auto content = readIfExists(path);
  if (!content) return core::Fail(content.error());
  if (!*content) return false;

  std::vector<std::string> lines = core::Split(**content, '\n');
  bool changed = false;
  for (std::string& line : lines) {
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    std::vector<std::string> fields = core::Fields(trimmed);
    if (fields.size() < 3 || fields[2] != "swap") continue;
    line = "# " + line + "  # disabled by Kelpo Cluster";
    changed = true;
  }
  if (!changed) return false;
  log("commenting swap entry in " + path);
  // Replaced by rename, as the storage tasks replace it: rewritten in place, a full disk
  // or a power cut after the truncate would leave the node without its mounts.
  KELPO_RETURN_IF_ERROR(fs.RemoveStaleTemporaries(path));
  KELPO_RETURN_IF_ERROR(
      fs.WriteFileAtomic(path, core::Join(lines, "\n"), 0644, {.KeepMode = true}));
  return true;
}

core::Status internal::writeManaged(const core::Context& ctx, const system::Files& fs,
                                    const std::string& path, std::string_view content,
                                    const core::LogFunc& log) {
  auto lock = lockFile(ctx, fs, path);
  if (!lock) return core::Fail(lock.error());
  if (auto current = core::ReadFile(path); current && *current == content) return {};
  KELPO_RETURN_IF_ERROR(fs.MkdirAll(core::DirName(path), 0755));
  log("writing " + path);
  return writeFile(fs, path, content);
}

}  // namespace kelpo::sysconf
