/*
 * Runs the steps that turn a device into a mounted pool, each as an external program called
 * through the Commander, and checks the values that go into those calls. An ID and device are
 * checked first, then the file-system type is resolved; its tools must be there before the format,
 * and the UUID read after it feeds the fstab line. The one thing the routines share is the
 * constant tool table, so whatever they learn about the machine is asked afresh at each call.
 */
#include "internal/agent/storage/pool.h"

#include <algorithm>

#include "internal/agent/storage/lsblk.h"
#include "internal/core/text.h"

namespace kelpo::storage {
namespace {

// White space as Unicode defines it, beyond ASCII.
bool isUnicodeSpace(int32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The lower range takes in tab and newline, so checkID needs to name just the ASCII space itself.
bool isControl(int32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Runs "command -v NAME" in sh, which answers whether the executable is on the path.
bool haveExecutable(const core::Context& ctx, const system::Commander& cmd, std::string_view name) {
  // The name goes into the script unquoted, so it must be a plain word, as those in fsTools() are.
  // A failure to run sh also counts as "missing".
  return cmd.Read(ctx, discard, "sh", {"-c", fmt::format("command -v {}", name)}).has_value();
}

// The packages of the type's executables that are missing, each once, in table order.
std::vector<std::string> missingPackages(const core::Context& ctx, const system::Commander& cmd,
                                         const std::string& type) {
  std::vector<std::string> packages;
  for (const auto& tool : fsTools()) {
    if (tool.Type != type || haveExecutable(ctx, cmd, tool.Executable)) continue;
    // With both xfs tools missing, xfsprogs is still listed once.
    if (std::find(packages.begin(), packages.end(), tool.Package) == packages.end()) {
      packages.emplace_back(tool.Package);
    }
  }
  return packages;
}

}  // namespace

core::Status checkID(std::string_view task, std::string_view param, std::string_view value) {
  bool ok = !value.empty() && value != "." && value != "..";
  for (size_t i = 0; ok && i < value.size();) {
    // A negative rune marks invalid UTF-8. For "a/b" the loop passes 'a', meets '/' at index 1 and
    // stops there.
    const auto [r, n] = core::DecodeRune(value, i);
    ok = r >= 0 && r != '/' && r != '\\' && r != '"' && r != ' ' && !isUnicodeSpace(r) &&
         !isControl(r);
    i += n;
  }
  if (ok) return {};
  return core::Fail(
      core::Finalf("{}: {} {} is not a single path element", task, param, core::Quote(value)));
}

core::Status checkDevice(std::string_view task, std::string_view value) {
  if (value.starts_with('/')) return {};
  return core::Fail(
      core::Finalf("{}: device {} is not an absolute path", task, core::Quote(value)));
}

std::string joinPath(std::string_view base, std::string_view elem) {
  // A base of "/pools/" and "p1" give "/pools/p1". An element of ".." would climb out of the base,
  // so IDs go through checkID first.
  return cleanPath(fmt::format("{}/{}", base, elem));
}

core::Result<std::string> resolveFSType(std::string_view text) {
  if (text.empty()) return std::string("xfs");
  if (text == "xfs" || text == "ext4") return std::string(text);
  return core::Fail(core::Finalf("storage: unsupported filesystem {} (want {} or {})",
                                 core::Quote(text), core::Quote("xfs"), core::Quote("ext4")));
}

const std::vector<fsTool>& fsTools() {
  static const std::vector<fsTool> tools = {
      {"xfs", "mkfs.xfs", "xfsprogs"},
      {"xfs", "xfs_quota", "xfsprogs"},
      {"ext4", "mkfs.ext4", "e2fsprogs"},
      {"ext4", "setquota", "quota"},
  };
  return tools;
}

core::Status ensureFSTools(const core::Context& ctx, const system::Commander& cmd,
                           const std::string& type, const core::LogFunc& log) {
  const std::vector<std::string> packages = missingPackages(ctx, cmd, type);
  if (packages.empty()) return {};
  const std::string joined = core::Join(packages, " ");
  log(fmt::format("installing {} ({} pools need it)", joined, type));
  std::vector<std::string> install = {"install", "-y"};
  install.insert(install.end(), packages.begin(), packages.end());
  // This first error is dropped; if the retry fails too, the retry's error is the one reported.
  if (!cmd.Run(ctx, log, "apt-get", install)) {
    log("install failed, refreshing package lists and retrying");
    if (auto st = cmd.Run(ctx, log, "apt-get", {"update"}); !st) {
      return core::Fail(core::Wrap(st.error(), "apt-get update"));
    }
    if (auto st = cmd.Run(ctx, log, "apt-get", install); !st) {
      return core::Fail(core::Wrap(st.error(), "install {}", joined));
    }
  }
  // A successful apt-get does not prove that the executables can be found, so they are looked up
  // again.
  for (const auto& tool : fsTools()) {
    if (tool.Type != type || haveExecutable(ctx, cmd, tool.Executable)) continue;
    return core::Fail(
        core::Errorf("storage: {} is still missing after installing {} — this node cannot host "
                     "an {} pool",
                     tool.Executable, tool.Package, type));
  }
  return {};
}

core::Status ensureKernelFS(const core::Context& ctx, const system::Commander& cmd,
                            const std::string& type) {
  // /proc/filesystems lists what the kernel has registered so far, so a module not yet loaded
  // needs the modprobe. The type is pasted in unquoted and must be a plain name such as
  // resolveFSType returns.
  const std::string script = fmt::format("grep -qw {0} /proc/filesystems || modprobe {0}", type);
  if (cmd.Run(ctx, discard, "sh", {"-c", script})) return {};
  const std::string other = type == "xfs" ? "ext4" : "xfs";
  return core::Fail(core::Errorf(
      "storage: this node's kernel cannot mount {0} (no {0} module); prepare the pool as {1} "
      "instead",
      type, other));
}

core::Status wipeAndFormat(const core::Context& ctx, const system::Commander& cmd,
                           const std::string& device, const std::string& type,
                           const core::LogFunc& log) {
  // Comes before wipefs, so that a node unable to mount the type fails with the device's contents
  // intact.
  KELPO_RETURN_IF_ERROR(ensureKernelFS(ctx, cmd, type));
  log(fmt::format("formatting {} as {} (this erases the device)", device, type));
  KELPO_RETURN_IF_ERROR(cmd.Run(ctx, log, "wipefs", {"-a", device}));
  if (type == "xfs") return cmd.Run(ctx, log, "mkfs.xfs", {"-f", device});
  // ext4 keeps project quota support as file-system features, set here at format time; XFS needs
  // only the mount option.
  return cmd.Run(ctx, log, "mkfs.ext4", {"-F", "-O", "quota,project", device});
}

core::Result<std::string> deviceUUID(const core::Context& ctx, const system::Commander& cmd,
                                     const std::string& device) {
  system::Captured out = probe(ctx, cmd, "blkid", {"-s", "UUID", "-o", "value", device});
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "blkid"));
  std::string uuid(core::TrimSpace(out.Text));
  // With KnownAfter set, the text is returned ahead of both checks below, so it need not look like
  // a UUID.
  if (!out.KnownAfter.empty()) return uuid;
  if (uuid.empty()) {
    return core::Fail(core::Errorf("storage-prepare-pool: no UUID for {} after format", device));
  }
  // It lands in fstab, and the output holds blkid's warnings too.
  if (!isFSUUID(uuid)) {
    return core::Fail(core::Errorf("storage-prepare-pool: blkid gave {} for {}, not a UUID",
                                   core::Quote(uuid), device));
  }
  return uuid;
}

bool isMounted(const core::Context& ctx, const system::Commander& cmd, const std::string& path) {
  system::Captured out = probe(ctx, cmd, "findmnt", {"-rn", "-o", "TARGET", path});
  // False can also mean that findmnt failed, so it is no proof that the directory is free to
  // remove.
  return out.ok() && !core::TrimSpace(out.Text).empty();
}

core::Result<int64_t> mountCapacity(const core::Context& ctx, const system::Commander& cmd,
                                    const std::string& path) {
  system::Captured out = probe(ctx, cmd, "df", {"-B1", "--output=size", path});
  if (!out.ok()) return core::Fail(core::Wrap(out.Err.error(), "df"));
  // Zero here means that the size is not known yet, not that the file system is empty.
  if (!out.KnownAfter.empty()) return 0;
  const std::vector<std::string> lines = core::SplitLines(out.Text);
  // Reads upwards because df prints its heading first: from "1B-blocks" and then "335544320", the
  // number is met at once.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::vector<std::string> fields = core::Fields(*it);
    if (fields.empty()) continue;
    if (auto n = parseInt64(fields.back()); n) return *n;
  }
  return core::Fail(core::Errorf("storage-prepare-pool: could not parse df output for {}", path));
}

std::string fstabLine(std::string_view uuid, std::string_view mount, std::string_view type) {
  // The fields are separated by spaces and nothing is escaped, so the mount path must hold no
  // white space or backslash. The final 2 has fsck check the pool after the root file system.
  return fmt::format("UUID={} {} {} defaults,prjquota,nofail 0 2", uuid, mount, type);
}

}  // namespace kelpo::storage
