/*
 * Upgrades k3s to a target version through the installer, and saves etcd snapshots. An upgrade
 * first checks its parameters and fills the gaps from the agent's environment file and the
 * service's unit, because the installer writes both afresh. It then compares the installed version
 * with the target, runs the installer or just starts the service, and last makes sure that the
 * running process uses the executable now on disk. The version found before the installer ran is
 * kept in state shared between runs under a mutex, so a retry can still report it. Under a plan,
 * checks that depend on a change which was only recorded are skipped.
 */
#include "internal/agent/k3s/upgrade.h"

#include <optional>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::k3s {

using internal::parseK3sVersion;
using internal::parseSnapshotName;
using internal::readK3sVersion;
using internal::resolveArg;
using internal::unitName;
using internal::upgradeExec;

namespace {

// The upgrade reads its parameters through this table. An agent's empty server_url or node_token
// is filled from its environment file, and an empty node_ip from the unit, before the installer's
// settings are built.
const task::ParamTable kUpgradeParams{
    "k3s-upgrade",
    "Upgrades k3s on this node to the target version with the installer, keeping its settings.",
    task::Effect::kChanges,
    {
        {"target", "version", "", true, "the k3s version to install, such as v1.30.4+k3s1"},
        {"role", "server|agent", "", true, "which k3s this node runs"},
        {"node_ip", "IP", "", false,
         "the address k3s binds; empty keeps the unit's (a server's default is 10.10.0.1)"},
        {"flannel_iface", "interface", "wg0", false,
         "the pod network's interface; empty keeps the unit's"},
        {"server_url", "URL", "", false,
         "an agent's server, https://HOST:6443; empty keeps the agent's own"},
        {"node_token", "token", "", false, "an agent's join token; empty keeps the agent's own"},
    }};

const task::ParamTable kSnapshotParams{
    "k3s-etcd-snapshot",
    "Saves a snapshot of the k3s server's etcd.",
    task::Effect::kChanges,
    {
        {"name", "name", "", false, "the snapshot's name; empty lets k3s name it"},
    }};

// The field that follows the first field for which `is` holds, on the first line
// that has such a pair; empty when none has.
template <typename Pred>
std::string fieldAfter(const std::vector<std::string>& lines, Pred is) {
  // In "k3s version v1.30.2+k3s1 (aa4794b9)" a match on "version" at index 1 returns the field at
  // index 2. A match on a line's last word has nothing after it, so the search moves on to the
  // next line.
  for (const auto& line : lines) {
    auto fields = core::Fields(line);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (is(fields[i])) return fields[i + 1];
    }
  }
  return {};
}

}  // namespace

// Every role but "agent" gives the server's unit, so callers must reject unknown roles first, as
// UpgradeTask::Run does.
std::string internal::unitName(std::string_view role) {
  return role == "agent" ? "k3s-agent" : "k3s";
}

// The first line with such a pair wins, so a later "go version go1.22" line does not matter. The
// result is empty if no line has one, and Run then treats the node as not at the target.
std::string internal::parseK3sVersion(const std::vector<std::string>& lines) {
  return fieldAfter(lines, [](const std::string& f) { return f == "version"; });
}

// Has three outcomes: a version, an empty string when k3s is not installed, and an error when the
// executable exists but the command failed.
core::Result<std::string> internal::readK3sVersion(const core::Context& ctx,
                                                   const system::Commander& cmd,
                                                   const core::LogFunc& log,
                                                   const std::string& binary) {
  internal::Kept out = internal::readKeeping(ctx, cmd, log, "k3s", {"--version"});
  // Err is a status that is true on success, so this is the branch for a failed command.
  if (!out.Err) {
    // No executable: nothing installed, so the installer runs. One that is there but
    // does not answer must not be taken for "not at the target" or for "at it".
    if (!fileExists(binary)) return std::string();
    return core::Fail(core::Wrap(out.Err.error(), "k3s-upgrade: read k3s version"));
  }
  return parseK3sVersion(out.Lines);
}

core::Result<internal::EnvFile> internal::readEnvFile(const std::string& path) {
  auto text = core::ReadFile(path, 1 << 20);
  if (!text) return core::Fail(text.error());
  EnvFile out;
  for (const auto& raw : core::SplitLines(*text)) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    // Splits at the first '=', so a value that contains '=' itself stays whole.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    // The size check keeps a single quote character from counting as both the opening and the
    // closing one. Only one matching pair is removed, and escapes are left as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key that occurs twice keeps its last value.
    out[std::string(core::TrimSpace(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

// Makes at most one restart. Round 0 finds a replaced executable and restarts the unit; round 1
// looks at the new process and fails if that still runs a replaced file.
core::Status internal::ensureRunningBinary(const core::Context& ctx, const system::Commander& cmd,
                                           const core::LogFunc& log, const std::string& unit) {
  for (int round = 0;; ++round) {
    system::Captured pid =
        system::probe(ctx, cmd, "systemctl", {"show", "--property=MainPID", "--value", unit});
    if (!pid.ok()) {
      return core::Fail(
          core::Wrap(pid.Err.error(), "k3s-upgrade: read the main process of {}", unit));
    }
    const std::string main_pid(core::TrimSpace(pid.Text));
    // systemd reports 0 for a unit without a main process. Anything but digits is refused too,
    // since the text becomes part of a /proc path.
    if (main_pid.empty() || main_pid == "0" ||
        main_pid.find_first_not_of("0123456789") != std::string::npos) {
      // A plan has only recorded the start that comes before this check.
      if (!internal::knownAfter(cmd, "systemctl", {"enable", "--now", unit}).empty()) {
        log(fmt::format("the main process of {} is known only after it has started", unit));
        return {};
      }
      return core::Fail(core::Errorf("k3s-upgrade: {} is not running", unit));
    }
    // On Linux this link names the file the process was started from, and the kernel adds "
    // (deleted)" once that file has been unlinked or replaced.
    system::Captured exe =
        system::probe(ctx, cmd, "readlink", {fmt::format("/proc/{}/exe", main_pid)});
    if (!exe.ok()) {
      return core::Fail(
          core::Wrap(exe.Err.error(), "k3s-upgrade: read the executable of {}", unit));
    }
    // The installer moves the new executable into place; a process that still runs the
    // old one sees its file as deleted.
    if (!core::TrimSpace(exe.Text).ends_with(" (deleted)")) return {};
    if (round > 0) {
      return core::Fail(core::Errorf("k3s-upgrade: {} still runs a replaced k3s executable", unit));
    }
    log(fmt::format("the k3s executable changed under the running {} — restarting it", unit));
    if (auto st = cmd.Run(ctx, log, "systemctl", {"restart", unit}); !st) {
      return core::Fail(core::Wrap(st.error(), "k3s-upgrade: restart {}", unit));
    }
    // In a plan the old process is still there after the recorded restart, so another round would
    // see the same deleted file and report a failure.
    if (!internal::knownAfter(cmd, "systemctl", {"restart", unit}).empty()) {
      log(fmt::format("the restarted {} is known only after the restart", unit));
      return {};
    }
  }
}

// Finds the node_ip and flannel_iface that the unit passes to k3s. A missing or unreadable unit
// gives an empty map, so the caller falls back to its defaults.
std::map<std::string, std::string> internal::unitFlags(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = core::ReadFile(path, 1 << 20);
  if (!text) return out;
  std::vector<std::string> words;
  for (const auto& line : core::SplitLines(*text)) {
    for (std::string word : core::Fields(line)) {
      // Without the continuation marks, a flag at the end of one line and its value at the start
      // of the next become neighbours in words.
      if (word == "\\") continue;
      if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') &&
          word.back() == word.front()) {
        word = word.substr(1, word.size() - 2);
      }
      words.push_back(std::move(word));
    }
  }
  for (size_t i = 0; i < words.size(); ++i) {
    for (const auto& [flag, key] :
         {std::pair{"--node-ip", "node_ip"}, {"--flannel-iface", "flannel_iface"}}) {
      // The '=' belongs to the prefix, so a longer flag that merely begins with the same letters
      // does not match.
      const std::string with_value = std::string(flag) + "=";
      if (words[i].starts_with(with_value)) {
        out[key] = words[i].substr(with_value.size());
      } else if (words[i] == flag && i + 1 < words.size()) {
        out[key] = words[i + 1];
      }
    }
  }
  return out;
}

// Builds the installer's settings and checks the values on the way. Run calls it twice: once on
// the given parameters just for the checks, and once on the completed ones for the settings it
// uses.
core::Result<internal::InstallerSettings> internal::upgradeExec(const task::Params& params,
                                                                std::string_view role,
                                                                std::string_view flannel_iface) {
  // A server needs only its command line; server_url and node_token are not looked at for it.
  if (role != "agent") {
    auto node_ip = resolveArg(kUpgradeParams.Get(params, "node_ip"), "10.10.0.1");
    if (!node_ip) return core::Fail(node_ip.error());
    return InstallerSettings{{"INSTALL_K3S_EXEC", serverExec(*node_ip, flannel_iface)}};
  }
  // An agent has no default address, unlike a server: an empty node_ip stays empty and is passed
  // on to agentExec.
  auto node_ip = resolveArg(kUpgradeParams.Get(params, "node_ip"), "");
  if (!node_ip) return core::Fail(node_ip.error());
  InstallerSettings settings;
  const std::string server_url = kUpgradeParams.Get(params, "server_url");
  if (!server_url.empty()) {
    if (!matchServerURL(server_url)) {
      return core::Fail(
          core::Errorf("k3s-upgrade: invalid server_url {}", core::Quote(server_url)));
    }
    settings.emplace_back("K3S_URL", server_url);
  }
  const std::string token = kUpgradeParams.Get(params, "node_token");
  // A missing token is no error here, because Run's first call comes before the agent's own
  // credentials are filled in. withAgentCredentials is what insists on them.
  if (!token.empty()) settings.emplace_back("K3S_TOKEN", token);
  settings.emplace_back("INSTALL_K3S_EXEC", agentExec(*node_ip, flannel_iface));
  return settings;
}

// "Snapshot on-demand-1 saved." gives on-demand-1. The match ignores case, one trailing comma is
// dropped from the name, and the result is empty if no line has the pair.
std::string internal::parseSnapshotName(const std::vector<std::string>& lines) {
  std::string name =
      fieldAfter(lines, [](const std::string& f) { return core::ToLower(f) == "snapshot"; });
  if (name.ends_with(',')) name.pop_back();
  return name;
}

// ---- k3s-upgrade

void UpgradeResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("role", Role);
  w.Field("target_version", TargetVersion);
  // Empty means that no version was found before the upgrade, so the member is left out rather
  // than written as "".
  if (!PreviousVersion.empty()) w.Field("previous_version", PreviousVersion);
  w.Field("already_at_target", AlreadyAtTarget);
  w.EndObject();
}

std::string UpgradeTask::Type() const { return "k3s-upgrade"; }
std::shared_ptr<const system::Commander> UpgradeTask::cmd() const { return system::OrExec(Cmd); }
std::string UpgradeTask::installURL() const {
  return internal::orDefault(InstallURL, internal::kDefaultInstallURL);
}
std::string UpgradeTask::binaryPath() const {
  return internal::orDefault(BinaryPath, internal::kDefaultBinaryPath);
}
std::string UpgradeTask::agentEnvPath() const {
  return internal::orDefault(AgentEnvPath, kDefaultAgentEnvPath);
}
std::string UpgradeTask::unitDir() const {
  return internal::orDefault(UnitDir, internal::kDefaultUnitDir);
}

// Returns a copy of the parameters in which a missing server_url or node_token comes from the
// agent's environment file. If both are given, the file is not read and need not exist.
core::Result<task::Params> UpgradeTask::withAgentCredentials(const task::Params& params) const {
  if (!kUpgradeParams.Get(params, "server_url").empty() &&
      !kUpgradeParams.Get(params, "node_token").empty()) {
    return params;
  }
  // The installer rewrites the agent's environment file from the K3S_ settings it is
  // given: without these two the agent would lose its server and token.
  const std::string path = agentEnvPath();
  // A failed read is not returned at once: the loop reports it together with the parameter that
  // was missing. At least one is missing at this point.
  auto env = internal::readEnvFile(path);
  task::Params out = params;
  for (const auto& [key, name] :
       {std::pair{"server_url", "K3S_URL"}, {"node_token", "K3S_TOKEN"}}) {
    // A given value wins over the file. With only server_url given, the token alone is taken from
    // the file.
    if (!kUpgradeParams.Get(out, key).empty()) continue;
    // The default iterator is only a placeholder for a failed read; the next condition tests env
    // before it looks at the iterator.
    auto it = env ? env->find(name) : internal::EnvFile::const_iterator{};
    // An entry with an empty value counts as missing, since passing it on would leave the agent
    // without a server or token.
    if (!env || it == env->end() || it->second.empty()) {
      return core::Fail(core::Finalf(
          "k3s-upgrade: an agent upgrade needs server_url and node_token: {} not given and {} "
          "not found in {}{}",
          key, name, path, env ? "" : ": " + env.error().Message()));
    }
    out[key] = it->second;
  }
  return out;
}

core::Result<std::string> UpgradeTask::Run(const core::Context& ctx, const task::Params& params,
                                           const core::LogFunc& log) const {
  const std::string target = kUpgradeParams.Get(params, "target");
  if (target.empty())
    return core::Fail(core::Final(core::Error("k3s-upgrade: target version is required")));
  if (!internal::matchVersion(target)) {
    return core::Fail(core::Finalf("k3s-upgrade: invalid target version {}", core::Quote(target)));
  }
  const std::string role = kUpgradeParams.Get(params, "role");
  if (role != "server" && role != "agent") {
    return core::Fail(core::Finalf("k3s-upgrade: role must be {} or {}, got {}",
                                   core::Quote("server"), core::Quote("agent"), core::Quote(role)));
  }
  // The given values are checked before the agent's file or the unit is read.
  if (auto given = resolveArg(kUpgradeParams.Get(params, "flannel_iface"), "wg0"); !given) {
    return core::Fail(given.error());
  }
  // Only the checks matter here and the settings are thrown away; wg0 stands in for the interface,
  // which was checked just above.
  if (auto given = upgradeExec(params, role, "wg0"); !given) return core::Fail(given.error());
  task::Params effective = params;
  if (role == "agent") {
    auto with = withAgentCredentials(params);
    if (!with) return core::Fail(with.error());
    effective = std::move(*with);
  }
  // The installer writes the unit afresh from what it is given: a flag that the
  // parameters leave out keeps the unit's current value rather than the default.
  const std::string unit = unitName(role);
  for (const auto& [key, value] :
       internal::unitFlags(fmt::format("{}/{}.service", unitDir(), unit))) {
    if (kUpgradeParams.Get(effective, key).empty()) effective[key] = value;
  }
  // Resolved again because the value may now come from the unit file, which the first check has
  // not seen.
  auto iface = resolveArg(kUpgradeParams.Get(effective, "flannel_iface"), "wg0");
  if (!iface) return core::Fail(iface.error());
  // Every parameter is checked before the first command, even those that only the
  // installer run needs.
  auto settings = upgradeExec(effective, role, *iface);
  if (!settings) return core::Fail(settings.error());

  auto runner = cmd();
  auto previous = readK3sVersion(ctx, *runner, log, binaryPath());
  if (!previous) return core::Fail(previous.error());
  // A unit name holds no newline, so different pairs of unit and target cannot share a key.
  const std::string started_key = unit + "\n" + target;
  std::optional<std::string> before;
  {
    // The lock covers just the lookup and is not held while commands run.
    std::lock_guard lock(started_->mu);
    if (auto it = started_->previous.find(started_key); it != started_->previous.end()) {
      before = it->second;
    }
  }
  UpgradeResult result{role, target, *previous, false};
  bool installed_in_plan = false;
  // Suppose the first attempt found v1.30.2, installed v1.31.0 and then failed. The retry reads
  // v1.31.0, which equals the target, but reports v1.30.2 as the previous version and leaves
  // already_at_target false.
  if (result.PreviousVersion == target && before) {
    // An earlier attempt of this upgrade ran the installer and then failed.
    log(fmt::format("k3s already at {} after an earlier attempt — ensuring the service is up",
                    target));
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "systemctl", {"enable", "--now", unit}));
    result.PreviousVersion = *before;
  } else if (result.PreviousVersion == target) {
    // The executable may be at the target because an earlier attempt's installer put it
    // there and then failed: the service may still run the old one.
    log(fmt::format("k3s already at {} — ensuring the service is up", target));
    // This starts a stopped service but does not restart a running one. A process left on the old
    // executable is handled by ensureRunningBinary below.
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "systemctl", {"enable", "--now", unit}));
    result.AlreadyAtTarget = true;
  } else {
    KELPO_RETURN_IF_ERROR(internal::ensureCurl(ctx, *runner, log));
    log(fmt::format("upgrading k3s {} to {}", role, target));
    // Added only on this path, and in front of the other settings, which is the order the plan's
    // environment names show.
    settings->insert(settings->begin(), {"INSTALL_K3S_VERSION", target});
    {
      std::lock_guard lock(started_->mu);
      // Stored before the installer runs, so that a failure halfway leaves it for the retry.
      // try_emplace keeps the first attempt's version if a later attempt gets here again.
      started_->previous.try_emplace(started_key, *previous);
    }
    KELPO_RETURN_IF_ERROR(internal::runInstaller(ctx, *runner, log, installURL(), *settings));
    if (!internal::installerKnownAfter(*runner, installURL(), *settings).empty()) {
      // A plan: the version and the process the installer leaves exist only after it.
      log("the version and the service that the installer leaves are known only after it");
      installed_in_plan = true;
    } else {
      // The installer's success is not taken as proof: the executable must now report the target,
      // otherwise the run fails and the stored version stays for a retry.
      auto now = readK3sVersion(ctx, *runner, log, binaryPath());
      if (!now) return core::Fail(now.error());
      if (*now != target) {
        return core::Fail(
            core::Errorf("k3s-upgrade: k3s reports version {} after the installer, want {}",
                         core::Quote(*now), core::Quote(target)));
      }
    }
  }
  // In a plan that includes the installer, the process would still be the old one or none at all,
  // so there is nothing to check.
  if (!installed_in_plan) {
    KELPO_RETURN_IF_ERROR(internal::ensureRunningBinary(ctx, *runner, log, unit));
  }
  {
    std::lock_guard lock(started_->mu);
    // Reached only when all steps have succeeded. The error returns after the installer keep the
    // entry, and erasing a key that was never stored does nothing.
    started_->previous.erase(started_key);
  }
  return internal::finish(result, log);
}

// ---- k3s-etcd-snapshot

void SnapshotResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.EndObject();
}

std::string SnapshotTask::Type() const { return "k3s-etcd-snapshot"; }
std::shared_ptr<const system::Commander> SnapshotTask::cmd() const { return system::OrExec(Cmd); }

core::Result<std::string> SnapshotTask::Run(const core::Context& ctx, const task::Params& params,
                                            const core::LogFunc& log) const {
  std::vector<std::string> args{"etcd-snapshot", "save"};
  const std::string name = kSnapshotParams.Get(params, "name");
  if (!name.empty()) {
    // Checked before any command, as the name becomes an argument of k3s. An empty name adds no
    // --name at all, and k3s picks one.
    if (!internal::matchArg(name)) {
      return core::Fail(core::Finalf("k3s-etcd-snapshot: invalid name {}", core::Quote(name)));
    }
    args.insert(args.end(), {"--name", name});
  }
  log("saving k3s etcd snapshot");
  // The output is kept as well as logged, because the name k3s chose is found only there.
  internal::Kept out = internal::runKeeping(ctx, *cmd(), log, "k3s", args);
  if (!out.Err) return core::Fail(out.Err.error());
  // Output without a recognisable name gives an empty name in the result; the snapshot still
  // counts as saved.
  SnapshotResult result{parseSnapshotName(out.Lines)};
  return internal::finish(result, log);
}

}  // namespace kelpo::k3s
