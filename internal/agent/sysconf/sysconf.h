// The system-settings task: the node's host name, time zone, language and keyboard
// layout when asked, and on every run what Kubernetes needs of the node (the memory
// cgroup on the boot command line, swap off, the overlay and br_netfilter modules,
// bridged traffic through iptables and IPv4 forwarding).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/context.h"
#include "internal/core/json_writer.h"

namespace kelpo::sysconf {

// Result is the system-settings result document.
struct Result {
  std::string Hostname;  // the four settings: left out when not applied
  std::string Timezone;  // the parameter as given, not cleaned
  std::string Locale;
  std::string Keymap;
  bool CgroupEnabled = false;
  bool SwapDisabled = false;
  bool RebootRequired = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// Task is the system-settings handler. Parameters, each optional: "hostname",
// "timezone", "locale", "keymap". Uses the default run policy. Every path it reads or
// writes is a field; an empty field means the system's own path, given by the
// accessor of the same name.
class Task : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // CmdlinePath, or the first of the boot command lines that exists (the current
  // firmware, the firmware partition, /boot), or the first of them when none does.
  std::string cmdlinePath() const;
  std::string fstabPath() const;             // "/etc/fstab"
  std::string modulesPath() const;           // "/etc/modules-load.d/kelpo-k8s.conf"
  std::string sysctlPath() const;            // "/etc/sysctl.d/99-kelpo-k8s.conf"
  std::string cgroupRoot() const;            // "/sys/fs/cgroup"
  std::string zoneinfoDir() const;           // "/usr/share/zoneinfo"
  std::string localtimePath() const;         // "/etc/localtime"
  std::string timezonePath() const;          // "/etc/timezone"
  std::string hostnamePath() const;          // "/etc/hostname"
  std::string procHostname() const;          // "/proc/sys/kernel/hostname"
  std::string cloudInitDropinPath() const;   // in /etc/cloud/cloud.cfg.d
  std::string localeGenPath() const;         // "/etc/locale.gen"
  std::string supportedLocalesPath() const;  // "/usr/share/i18n/SUPPORTED"
  std::string keyboardPath() const;          // "/etc/default/keyboard"

  std::shared_ptr<const system::Commander> Cmd;
  std::string CmdlinePath;
  std::string FstabPath;
  std::string ModulesPath;
  std::string SysctlPath;
  std::string CgroupRoot;
  std::string ZoneinfoDir;
  std::string LocaltimePath;
  std::string TimezonePath;
  std::string HostnamePath;
  std::string ProcHostname;
  std::string CloudInitDropinPath;
  std::string LocaleGenPath;
  std::string SupportedLocalesPath;
  std::string KeyboardPath;
};

// The steps of the task, for this package and its tests. Each takes the task's log
// callback; file errors carry the operating system's text ("open PATH: ..."). Each
// step that writes a file holds that file's cross-process lock (core::LockPath, waiting
// under ctx) for its read-change-write, and under it first removes the temporaries a
// killed writer left beside the file.
namespace internal {

// The value rules, checked before anything changes; each refusal reads
// "system-settings: invalid PARAM "VALUE": WHY", and is final. A host name is one to
// 64 bytes of labels of letters, digits and inner dashes, each at most 63 bytes,
// joined by dots; a locale is at most 64 bytes of
// language[_TERRITORY][.CHARSET][@modifier] of letters, digits, '_' and '-'; a keymap
// is at most 64 bytes of letters, digits, '_', '-', ',', '+' and ':'.
[[nodiscard]] core::Status checkHostname(std::string_view name);
[[nodiscard]] core::Status checkLocale(std::string_view locale);
[[nodiscard]] core::Status checkKeymap(std::string_view keymap);

// checkSupportedLocale finds the locale as the first field of a line of the system's
// list of supported locales (/usr/share/i18n/SUPPORTED: "en_US.UTF-8 UTF-8"); one not
// listed is invalid, a list that cannot be read fails with
// "system-settings: check locale "L": open PATH: ...".
[[nodiscard]] core::Status checkSupportedLocale(const std::string& supported,
                                                const std::string& locale);

// shellQuote is value in double quotes with '"', '\', '$' and '`' escaped, so that a
// shell sourcing the file reads the value back and runs nothing.
std::string shellQuote(std::string_view value);

// The managed files, each line ending in a line feed.
std::string cloudInitDropin();
std::string modulesFile();
std::string sysctlFile();
std::string keyboardFile(std::string_view layout);

// firstExisting is the first path of `candidates` that a status query finds, or the
// first candidate when none is found.
std::string firstExisting(const std::vector<std::string>& candidates);

// cleanPath is the shortest lexically equal form of a slash-separated path: repeated
// slashes collapsed, "." elements removed, ".." resolved against the element before
// it (and dropped at the root); "." for an empty result.
std::string cleanPath(std::string_view path);

// setHostname writes the name with a line end to hostnamePath and without one to
// procHostname, which sets the running kernel's name.
[[nodiscard]] core::Status setHostname(const core::Context& ctx, const system::Files& fs,
                                       const std::string& hostnamePath,
                                       const std::string& procHostname, const std::string& name,
                                       const core::LogFunc& log);

// setTimezone points localtimePath at the zone's file under zoneinfoDir, every link
// of it resolved, through a symbolic link switched into place by rename, then writes
// the cleaned zone to timezonePath. A zone that leaves the zoneinfo directory, as
// written or once resolved, names no zone file in it, or is "localtime" or
// "posixrules", changes nothing (a final error).
[[nodiscard]] core::Status setTimezone(const core::Context& ctx, const system::Files& fs,
                                       const std::string& zoneinfoDir,
                                       const std::string& localtimePath,
                                       const std::string& timezonePath, const std::string& zone,
                                       const core::LogFunc& log);

// ensureLocaleGen enables "LOCALE CHARSET" in locale.gen, uncommenting its line or
// appending one; true when the file was written. A locale without a character set, or
// a missing file, changes nothing.
[[nodiscard]] core::Result<bool> ensureLocaleGen(const core::Context& ctx, const system::Files& fs,
                                                 const std::string& path, const std::string& locale,
                                                 const core::LogFunc& log);

// setKeymap sets XKBLAYOUT (and clears XKBVARIANT) in the keyboard file, or writes a
// new file when there is none; an unchanged file is not written.
[[nodiscard]] core::Status setKeymap(const core::Context& ctx, const system::Files& fs,
                                     const std::string& path, const std::string& layout,
                                     const core::LogFunc& log);

// memoryCgroupEnabled tells whether the kernel offers the memory controller: listed
// in cgroup.controllers of the unified hierarchy, or, where that cannot be read, a
// "memory" hierarchy mounted in the cgroup root.
bool memoryCgroupEnabled(const std::string& cgroupRoot);

// What ensureCgroupCmdline found.
enum class CmdlineState {
  kMissing,         // no boot command line file: nothing done
  kAlreadyEnabled,  // both parameters present: nothing written
  kEnabled,         // parameters appended: the next boot enables the memory cgroup
};

// ensureCgroupCmdline appends the memory cgroup parameters missing from the boot
// command line, which it rewrites as one line of words joined by single spaces.
[[nodiscard]] core::Result<CmdlineState> ensureCgroupCmdline(const core::Context& ctx,
                                                             const system::Files& fs,
                                                             const std::string& path,
                                                             const core::LogFunc& log);

// commentSwapFstab comments out every fstab entry of type swap; true when the file was
// written. Holds the cross-process lock of `path` for its read-change-write, as the
// storage tasks do, waiting for it under ctx.
[[nodiscard]] core::Result<bool> commentSwapFstab(const core::Context& ctx, const system::Files& fs,
                                                  const std::string& path,
                                                  const core::LogFunc& log);

// writeManaged writes content to path (0644, directories 0755) unless the file already
// holds exactly that.
[[nodiscard]] core::Status writeManaged(const core::Context& ctx, const system::Files& fs,
                                        const std::string& path, std::string_view content,
                                        const core::LogFunc& log);

}  // namespace internal

}  // namespace kelpo::sysconf
