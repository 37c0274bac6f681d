/*
 * Installs a k3s server, joins a node to a cluster as an agent, and removes that agent, by driving
 * systemctl, the k3s install script and the scripts k3s leaves on the node. Each handler's Run
 * resolves its paths and parameters, looks at unit files and service state to pick a branch, runs
 * its commands through a Commander, and returns a JSON document after logging "done". The handlers
 * keep no state between runs: what is installed is read from the file system and systemd each
 * time. In a join the order matters: old services are stopped and reaped before agent state is
 * deleted, and only then does the installer run.
 */
#include "internal/agent/k3s/k3s.h"

#include <sys/stat.h>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"

namespace kelpo::k3s {

using internal::agentExec;
using internal::ensureCurl;
using internal::fileExists;
using internal::isActive;
using internal::matchServerURL;
using internal::orDefault;
using internal::resolveArg;
using internal::runInstaller;
using internal::serverExec;
using internal::staleAgentState;

namespace {

// The agent's unit. Its presence is the whole test for an installed agent in the join, and the
// uninstall expects it to be gone afterwards.
constexpr const char* kDefaultUnitPath = "/etc/systemd/system/k3s-agent.service";
constexpr const char* kDefaultServerUnitPath = "/etc/systemd/system/k3s.service";
constexpr const char* kDefaultKillallPath = "/usr/local/bin/k3s-killall.sh";
constexpr const char* kDefaultUninstallPath = "/usr/local/bin/k3s-agent-uninstall.sh";
constexpr const char* kDefaultServerDataDir = "/var/lib/rancher/k3s/server";

// Compares ASCII ranges directly, so the locale plays no part and every byte of a multi-byte UTF-8
// character is refused.
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The whole value is letters, digits and characters of `extra`, and not empty.
bool matchClass(std::string_view value, std::string_view extra) {
  // The loop below never runs for an empty value and would accept it.
  if (value.empty()) return false;
  for (char c : value) {
    if (!isAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// unitStateIs asks systemctl `query` about the unit: whether the state it printed is
// `want`. A failing query that printed a state has answered.
core::Result<bool> unitStateIs(const core::Context& ctx, const system::Commander& cmd,
                               const std::string& query, const std::string& unit,
                               std::string_view want) {
  // "systemctl is-active" exits non-zero for a stopped unit while still printing "inactive", so
  // the printed text is judged before the exit status.
  system::Captured out = system::probe(ctx, cmd, "systemctl", {query, unit});
  std::string_view state = core::TrimSpace(out.Text);
  if (state.empty() && !out.ok()) return core::Fail(out.Err.error());
  // The whole word must match: "activating" is not "active", and "enabled-runtime" is not
  // "enabled".
  return state == want;
}

// runKillall reaps what a stopped agent or a disabled server left running.
core::Status runKillall(const core::Context& ctx, const system::Commander& cmd,
                        const core::LogFunc& log, const std::string& path) {
  // A missing script is a success, so a join goes on to clear the agent state and install.
  if (!fileExists(path)) {
    log(fmt::format("k3s-killall.sh not found at {} — nothing to reap", path));
    return {};
  }
  log("reaping orphaned k3s processes with " + path);
  if (auto st = cmd.Run(ctx, log, path, {}); !st) {
    return core::Fail(core::Wrap(st.error(), "k3s-killall"));
  }
  return {};
}

// Deletes the directories in order and stops at the first failure. "rm -rf" succeeds on a path
// that is not there, so a first join on a fresh node passes through here too. Call it only once
// the old agent is stopped, since a running one would still be using these directories.
core::Status resetStaleAgentState(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log) {
  for (const auto& dir : staleAgentState()) {
    log("clearing any stale k3s agent state at " + dir);
    if (auto st = cmd.Run(ctx, log, "rm", {"-rf", dir}); !st) {
      return core::Fail(core::Wrap(st.error(), "reset stale k3s state {}", dir));
    }
  }
  return {};
}

}  // namespace

// ---- shared steps

bool internal::matchArg(std::string_view value) { return matchClass(value, "._:-"); }
bool internal::matchServerURL(std::string_view value) { return matchClass(value, "._:/-"); }
bool internal::matchVersion(std::string_view value) { return matchClass(value, "._:+-"); }

// Trimming only decides whether the value counts as blank. A value that is kept comes back as
// given, with any white space around it.
std::string internal::orDefault(std::string_view value, std::string_view def) {
  return std::string(core::TrimSpace(value).empty() ? def : value);
}

// Unlike orDefault, a value of only white space is not taken as missing here: it fails the
// pattern. The default is returned unchecked, which lets a caller pass "" to mean that no value
// was given.
core::Result<std::string> internal::resolveArg(std::string_view value, std::string_view def) {
  if (value.empty()) return std::string(def);
  if (!matchArg(value)) {
    return core::Fail(core::Finalf("k3s: invalid argument {}", core::Quote(value)));
  }
  return std::string(value);
}

// Directories count as well, which the check for the server's data directory relies on. stat
// follows symbolic links, so a dangling link reads as absent, and so does a path that cannot be
// examined for any other reason.
bool internal::fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

core::Status internal::ensureCurl(const core::Context& ctx, const system::Commander& cmd,
                                  const core::LogFunc& log, const LookFunc& look) {
  // Only whether the lookup succeeded matters; the path it found is dropped, because the installer
  // script calls curl by name.
  if (look("curl")) return {};
  log("installing curl");
  if (auto st = cmd.Run(ctx, log, "apt-get", {"install", "-y", "curl"}); !st) {
    return core::Fail(core::Wrap(st.error(), "install curl"));
  }
  return {};
}

core::Result<bool> internal::isActive(const core::Context& ctx, const system::Commander& cmd,
                                      const std::string& unit) {
  return unitStateIs(ctx, cmd, "is-active", unit, "active");
}

core::Result<bool> internal::isEnabled(const core::Context& ctx, const system::Commander& cmd,
                                       const std::string& unit) {
  return unitStateIs(ctx, cmd, "is-enabled", unit, "enabled");
}

namespace {

// Runs program through `how` (Commander::Run or Commander::Read), keeping its lines.
internal::Kept keeping(
    const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
    const std::string& program, const std::vector<std::string>& args,
    core::Status (system::Commander::*how)(const core::Context&, const core::LogFunc&,
                                           const std::string&, const std::vector<std::string>&)
        const) {
  // The callback fills Lines while the program runs, so output printed before a failure is kept.
  // Err is assigned once the call has ended.
  internal::Kept out;
  out.Err = (cmd.*how)(
      ctx,
      [&](std::string_view line) {
        // A string_view does not own its text, so the line is copied to outlive the callback.
        out.Lines.emplace_back(line);
        log(line);
      },
      program, args);
  return out;
}

}  // namespace

internal::Kept internal::runKeeping(const core::Context& ctx, const system::Commander& cmd,
                                    const core::LogFunc& log, const std::string& program,
                                    const std::vector<std::string>& args) {
  return keeping(ctx, cmd, log, program, args, &system::Commander::Run);
}

internal::Kept internal::readKeeping(const core::Context& ctx, const system::Commander& cmd,
                                     const core::LogFunc& log, const std::string& program,
                                     const std::vector<std::string>& args) {
  return keeping(ctx, cmd, log, program, args, &system::Commander::Read);
}

// The change is named by its command line: program "sh" with "-c" and a script path gives "sh -c
// /usr/local/bin/k3s-agent-uninstall.sh". Callers pass the same program and arguments as the
// command they ran, so that the text names that very change.
std::string internal::knownAfter(const system::Commander& cmd, const std::string& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> change{program};
  change.insert(change.end(), args.begin(), args.end());
  // A plan answers a read whose input holds the placeholder of a change with that
  // change; a runner that makes its changes has nothing to wait for.
  return cmd.KnownAfter({system::KnownAfterText(core::Join(change, " "))});
}

// The doubled braces are fmt escapes for single ones in the shell text. If mktemp fails, the
// braced group is skipped and rc takes mktemp's status; if curl fails, sh is not started and rc
// takes curl's. rc is saved before the last rm, whose own status would otherwise become the
// result.
std::string internal::installerScript(std::string_view url, const InstallerSettings& settings) {
  // Collects assignments placed in front of `sh`. The setting K3S_URL becomes K3S_URL="$K3S_URL",
  // which the shell expands from its environment; the quotes keep a value with spaces in one
  // piece. Names go into the script text as they are, so they must be valid shell variable names.
  std::string run;
  for (const auto& [name, value] : settings) run += fmt::format("{0}=\"${0}\" ", name);
  // A run killed at its time limit cannot delete its copy: the next run does, under the
  // installer lock, before making its own.
  return fmt::format(
      "rm -f \"${{TMPDIR:-/tmp}}\"/{0}.*; tmp=$(mktemp \"${{TMPDIR:-/tmp}}/{0}.XXXXXX\") && "
      "{{ curl -fsSL --connect-timeout {1} --max-time {2} {3} -o \"$tmp\" && {4}sh \"$tmp\"; }}; "
      "rc=$?; rm -f \"$tmp\"; exit $rc",
      kInstallerTempPrefix, kDownloadConnectSeconds, kDownloadMaxSeconds, url, run);
}

core::Status internal::runInstaller(const core::Context& ctx, const system::Commander& cmd,
                                    const core::LogFunc& log, std::string_view url,
                                    const InstallerSettings& settings) {
  // Built from the same settings as the script, so each variable the script names has its
  // NAME=value entry here.
  std::vector<std::string> env;
  env.reserve(settings.size());
  for (const auto& [name, value] : settings) env.push_back(fmt::format("{}={}", name, value));
  // One installer at a time: they replace the same executable and units, and each
  // removes the copies that earlier runs left.
  auto lock = cmd.Fs().LockPath(ctx, kDefaultBinaryPath);
  // `lock` is a named local so that it outlives the installer run below. If it were released
  // earlier, the script's opening rm could delete the copy another run is still downloading or
  // executing.
  if (!lock) return core::Fail(core::Wrap(lock.error(), "k3s installer"));
  return cmd.RunWithEnv(ctx, log, "sh", {"-c", installerScript(url, settings)}, env);
}

// Builds the script from the same url and settings as runInstaller, so both arrive at the same
// command text. Pass the values that were given to the run.
std::string internal::installerKnownAfter(const system::Commander& cmd, std::string_view url,
                                          const InstallerSettings& settings) {
  return knownAfter(cmd, "sh", {"-c", installerScript(url, settings)});
}

std::string internal::serverExec(std::string_view node_ip, std::string_view flannel_iface) {
  return fmt::format("server --node-ip={} --flannel-iface={} --write-kubeconfig-mode 600", node_ip,
                     flannel_iface);
}

std::string internal::agentExec(std::string_view node_ip, std::string_view flannel_iface) {
  std::string exec = "agent";
  if (!node_ip.empty()) exec += fmt::format(" --node-ip={}", node_ip);
  exec += fmt::format(" --flannel-iface={}", flannel_iface);
  return exec;
}

// lstat does not follow links, so a symbolic link at the path is left alone, as is a missing file.
// The mask 07777 keeps the permission, setuid, setgid and sticky bits: a file at 0644 gets the
// chmod, and one already at 0600 causes no change.
void internal::restrictToOwner(const system::Files& fs, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    (void)fs.Chmod(path, 0600);
  }
}

// Either answer is enough: a server stopped for now but enabled counts, and so does one that is
// disabled but still running. The second query is made only when the first did not say yes.
bool internal::serverRuns(const core::Context& ctx, const system::Commander& cmd) {
  auto enabled = isEnabled(ctx, cmd, "k3s");
  if (enabled && *enabled) return true;
  auto active = isActive(ctx, cmd, "k3s");
  return active && *active;
}

// The list is built once and lives until the program ends, so callers may keep the reference.
const std::vector<std::string>& internal::staleAgentState() {
  static const std::vector<std::string> dirs{"/var/lib/rancher/k3s/agent", "/etc/rancher/node"};
  return dirs;
}

// ---- k3s-server-install

void Result::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("node_ip", NodeIP);
  w.Field("flannel_iface", FlannelIface);
  w.Field("kubeconfig_path", KubeconfigPath);
  w.Field("already_present", AlreadyPresent);
  w.EndObject();
}

namespace {

// The two defaults are written again in Task::Run, where resolveArg applies them to an empty
// value; change both places together.
const task::ParamTable kServerInstallParams{
    "k3s-server-install",
    "Installs and starts the k3s server bound to the overlay, or starts the installed one.",
    task::Effect::kChanges,
    {
        {"node_ip", "IP", "10.10.0.1", false, "the address the server binds and advertises"},
        {"flannel_iface", "interface", "wg0", false, "the interface the pod network runs over"},
    }};

// The empty node_ip default has a meaning of its own: agentExec then leaves the flag out. Run
// checks the two required values again itself.
const task::ParamTable kAgentJoinParams{
    "k3s-agent-join",
    "Installs the k3s agent and joins it to the cluster's server over the overlay.",
    task::Effect::kChanges,
    {
        {"server_url", "URL", "", true, "the server's address, https://HOST:6443"},
        {"node_token", "token", "", true, "the cluster's join token"},
        {"node_ip", "IP", "", false, "the address the agent advertises; empty lets k3s choose"},
        {"flannel_iface", "interface", "wg0", false, "the interface the pod network runs over"},
    }};

const task::ParamTable kAgentUninstallParams{
    "k3s-agent-uninstall",
    "Removes the k3s agent from this node with its uninstall script.",
    task::Effect::kChanges,
    {}};

}  // namespace

std::string Task::Type() const { return "k3s-server-install"; }
std::shared_ptr<const system::Commander> Task::cmd() const { return system::OrExec(Cmd); }
std::string Task::binaryPath() const { return orDefault(BinaryPath, internal::kDefaultBinaryPath); }
std::string Task::kubeconfigPath() const {
  return orDefault(KubeconfigPath, internal::kDefaultKubeconfigPath);
}
std::string Task::installURL() const { return orDefault(InstallURL, internal::kDefaultInstallURL); }
std::string Task::unitPath() const { return orDefault(UnitPath, kDefaultServerUnitPath); }

// Both parameters are checked before the first command, so an invalid one leaves the node
// untouched. The presence of the executable and the unit then selects between starting the service
// and running the installer.
core::Result<std::string> Task::Run(const core::Context& ctx, const task::Params& params,
                                    const core::LogFunc& log) const {
  auto node_ip = resolveArg(kServerInstallParams.Get(params, "node_ip"), "10.10.0.1");
  if (!node_ip) return core::Fail(node_ip.error());
  auto iface = resolveArg(kServerInstallParams.Get(params, "flannel_iface"), "wg0");
  if (!iface) return core::Fail(iface.error());

  // Holding the shared pointer for the whole run keeps the commander alive behind the references
  // passed to the helpers.
  auto runner = cmd();
  Result result{*node_ip, *iface, kubeconfigPath(), false};
  const bool binary = fileExists(binaryPath());
  if (binary && fileExists(unitPath())) {
    log("k3s already installed — ensuring the service is up");
    // "enable --now" covers both starting at boot and starting now, and changes nothing for a
    // service that is already enabled and running. The unit is not rewritten, so node_ip and
    // flannel_iface shape the server only in the install branch.
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "systemctl", {"enable", "--now", "k3s"}));
    result.AlreadyPresent = true;
  } else {
    // The installer places the executable before it writes and starts the unit: an
    // executable alone is an install that stopped halfway, never one to keep.
    if (binary) {
      log(fmt::format("k3s found at {} without its unit {} — installing again", binaryPath(),
                      unitPath()));
    }
    log(fmt::format("installing k3s server bound to the overlay ({} via {})", *node_ip, *iface));
    // Kept in a variable because the run and the installerKnownAfter query below must be given
    // identical settings.
    const internal::InstallerSettings settings{{"INSTALL_K3S_EXEC", serverExec(*node_ip, *iface)}};
    KELPO_RETURN_IF_ERROR(runInstaller(ctx, *runner, log, installURL(), settings));
    if (!internal::installerKnownAfter(*runner, installURL(), settings).empty()) {
      // A plan: the kubeconfig the server will write is not there yet.
      log("the kubeconfig's mode is known only after the installer");
      return internal::finish(result, log);
    }
  }
  // Both branches come here, so a kubeconfig whose mode was loosened after the install is
  // tightened again by the next run.
  internal::restrictToOwner(runner->Fs(), result.KubeconfigPath);
  return internal::finish(result, log);
}

// ---- k3s-agent-join

void AgentJoinResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("node_ip", NodeIP);
  w.Field("flannel_iface", FlannelIface);
  w.Field("already_present", AlreadyPresent);
  if (RogueServerTornDown) w.Field("rogue_server_torn_down", true);
  w.EndObject();
}

std::string AgentJoinTask::Type() const { return "k3s-agent-join"; }
std::shared_ptr<const system::Commander> AgentJoinTask::cmd() const { return system::OrExec(Cmd); }
std::string AgentJoinTask::installURL() const {
  return orDefault(InstallURL, internal::kDefaultInstallURL);
}
std::string AgentJoinTask::unitPath() const { return orDefault(UnitPath, kDefaultUnitPath); }
// The unit file decides, not the executable: a server install puts its executable at the same
// path, so that file could not tell an agent from a server.
bool AgentJoinTask::agentInstalled() const { return fileExists(unitPath()); }
std::string AgentJoinTask::killallPath() const {
  return orDefault(KillallPath, kDefaultKillallPath);
}
std::string AgentJoinTask::serverDataDir() const {
  return orDefault(ServerDataDir, kDefaultServerDataDir);
}

// Everything that can be refused is refused first: parameters, then a node that looks like the
// master. After that the run stops old services, reaps their processes, deletes agent state,
// installs and starts the agent. A failed step ends the run, and a retry goes through the whole
// sequence again.
core::Result<std::string> AgentJoinTask::Run(const core::Context& ctx, const task::Params& params,
                                             const core::LogFunc& log) const {
  const std::string server_url = kAgentJoinParams.Get(params, "server_url");
  const std::string token = kAgentJoinParams.Get(params, "node_token");
  if (server_url.empty() || token.empty()) {
    return core::Fail(
        core::Final(core::Error("k3s-agent-join: server_url and node_token are required")));
  }
  // The default is empty on purpose: an absent address stays "" and passes without being matched.
  auto node_ip = resolveArg(kAgentJoinParams.Get(params, "node_ip"), "");
  if (!node_ip) return core::Fail(node_ip.error());
  auto iface = resolveArg(kAgentJoinParams.Get(params, "flannel_iface"), "wg0");
  if (!iface) return core::Fail(iface.error());
  // agentInstalled is read now because the installer writes that same unit file later; asked
  // afterwards, it would report a fresh node as already joined. The flag also decides below
  // whether there is an agent to stop.
  AgentJoinResult result{*node_ip, *iface, agentInstalled(), false};
  const std::string exec = agentExec(*node_ip, *iface);
  if (!matchServerURL(server_url)) {
    return core::Fail(
        core::Errorf("k3s-agent-join: invalid server_url {}", core::Quote(server_url)));
  }

  auto runner = cmd();
  // A node whose server is enabled or running and holds server data is the master (or
  // cannot be told from it), whatever agent unit an old join left there: disabling
  // its server would take the cluster's control plane down.
  if (fileExists(serverDataDir()) && internal::serverRuns(ctx, *runner)) {
    // Both conditions are needed. Data alone may be left from a server that is now disabled and
    // stopped, and the join may go on. A server that runs without data in this directory is
    // treated as rogue below.
    return core::Fail(core::Finalf(
        "k3s-agent-join: refusing to disable the k3s server: this node holds server data at {} "
        "and its k3s server is enabled or running, so it is the master",
        serverDataDir()));
  }
  // A standalone server on a worker holds the agent's port and carries its own CA.
  if (auto active = isActive(ctx, *runner, "k3s"); active && *active) {
    log("rogue standalone k3s server detected — disabling it");
    // Disabling as well as stopping keeps the server from coming back at the next boot and
    // competing with the agent again.
    if (auto st = runner->Run(ctx, log, "systemctl", {"disable", "--now", "k3s"}); !st) {
      return core::Fail(core::Wrap(st.error(), "k3s-agent-join: disable rogue k3s server"));
    }
    // Set only after the disable succeeded. Besides being reported, it makes the killall step run
    // on a node that had no agent unit.
    result.RogueServerTornDown = true;
  }
  if (result.AlreadyPresent) {
    log("stopping existing k3s-agent for a clean rejoin");
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "systemctl", {"stop", "k3s-agent"}));
  }
  // On a node where neither service was found, nothing was stopped and there is nothing to reap.
  if (result.AlreadyPresent || result.RogueServerTornDown) {
    KELPO_RETURN_IF_ERROR(runKillall(ctx, *runner, log, killallPath()));
  }
  KELPO_RETURN_IF_ERROR(resetStaleAgentState(ctx, *runner, log));
  // The installer script downloads with curl, so curl has to be there before runInstaller.
  KELPO_RETURN_IF_ERROR(ensureCurl(ctx, *runner, log));

  log(fmt::format("joining k3s cluster at {} (node-ip: {} via {})", server_url, *node_ip, *iface));
  // The token travels as a setting, so the script text holds only the name K3S_TOKEN. `exec`
  // carries the agent's flags, for example "agent --flannel-iface=wg0".
  KELPO_RETURN_IF_ERROR(
      runInstaller(ctx, *runner, log, installURL(),
                   {{"K3S_URL", server_url}, {"K3S_TOKEN", token}, {"INSTALL_K3S_EXEC", exec}}));
  log("ensuring k3s-agent is enabled and running");
  // Makes the result depend on systemd accepting the service, not only on the installer's exit
  // status. It does no harm when the installer has already started the agent.
  if (auto st = runner->Run(ctx, log, "systemctl", {"enable", "--now", "k3s-agent"}); !st) {
    return core::Fail(core::Wrap(st.error(), "k3s-agent-join: start k3s-agent"));
  }

  return internal::finish(result, log);
}

// ---- k3s-agent-uninstall

void AgentUninstallResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("uninstalled", Uninstalled);
  w.EndObject();
}

std::string AgentUninstallTask::Type() const { return "k3s-agent-uninstall"; }
std::shared_ptr<const system::Commander> AgentUninstallTask::cmd() const {
  return system::OrExec(Cmd);
}
std::string AgentUninstallTask::scriptPath() const {
  return ScriptPath.empty() ? kDefaultUninstallPath : ScriptPath;
}
std::string AgentUninstallTask::binaryPath() const {
  return orDefault(BinaryPath, internal::kDefaultBinaryPath);
}
std::string AgentUninstallTask::unitPath() const { return orDefault(UnitPath, kDefaultUnitPath); }

// Three outcomes are possible: no script and no leftovers succeeds with `uninstalled` false, a
// script that ran and left nothing succeeds with true, and leftovers in either case are an error
// naming them.
core::Result<std::string> AgentUninstallTask::Run(const core::Context& ctx, const task::Params&,
                                                  const core::LogFunc& log) const {
  const std::string path = scriptPath();
  // What the agent's uninstall removes; whatever of it is still there.
  const auto remaining = [&] {
    // Looks at the disk on each call, so it can serve both before and after the script. With both
    // files present it gives "/usr/local/bin/k3s and /etc/systemd/system/k3s-agent.service"; an
    // empty string means both are gone.
    std::vector<std::string> left;
    for (const std::string& p : {binaryPath(), unitPath()}) {
      if (fileExists(p)) left.push_back(p);
    }
    return core::Join(left, " and ");
  };
  AgentUninstallResult result;
  if (!fileExists(path)) {
    // A script that removed itself and then failed leaves the rest behind: a retry
    // must not call that a node with nothing to uninstall.
    if (const std::string left = remaining(); !left.empty()) {
      return core::Fail(core::Errorf(
          "k3s-agent-uninstall: {} is gone but {} remains; the agent was not uninstalled", path,
          left));
    }
    log("k3s agent not installed — nothing to uninstall");
  } else {
    log(fmt::format("uninstalling k3s agent ({})", path));
    auto runner = cmd();
    // The path is the command text itself, so the shell executes the script as a program: it needs
    // its executable bit, and its own first line picks the interpreter.
    if (auto st = runner->Run(ctx, log, "sh", {"-c", path}); !st) {
      return core::Fail(core::Wrap(st.error(), "k3s-agent-uninstall"));
    }
    // In a plan the script has not run and both files would still be found, so checking them would
    // turn every plan for an installed agent into a failure.
    if (!internal::knownAfter(*runner, "sh", {"-c", path}).empty()) {
      log("what the uninstall script leaves behind is known only after it has run");
    } else if (const std::string left = remaining(); !left.empty()) {
      // A zero exit status is not enough: the run fails while either file is still there.
      return core::Fail(core::Errorf("k3s-agent-uninstall: {} left {} behind", path, left));
    }
    // A plan reaches this line too, and its document then gives the outcome the uninstall is meant
    // to have.
    result.Uninstalled = true;
  }
  return internal::finish(result, log);
}

}  // namespace kelpo::k3s
