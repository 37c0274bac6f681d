/*
 * Examines a node's k3s service with systemctl, journalctl, curl and the k3s binary, and repairs
 * it by a restart or a rejoin. VerifyTask::Run fills one VerifyResult probe by probe, then
 * deriveVerdict turns its flags into a verdict and a reason, and the result leaves as JSON text. A
 * service query that gets no answer ends the run early as degraded, while later probes without an
 * answer leave their fields at false. RepairTask::Run picks the master or the worker path by role;
 * the worker path runs AgentJoinTask and decodes its JSON so that it can be nested in the repair's
 * own document.
 */
#include "internal/agent/k3s/verify.h"

#include <nlohmann/json.hpp>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/agent/task/verdict.h"
#include "internal/core/ip.h"
#include "internal/core/text.h"

namespace kelpo::k3s {

using internal::deriveVerdict;
using internal::fileExists;
using internal::isActive;
using internal::isEnabled;
using internal::reasonSuffix;

namespace {

// binaryVersion: the first line of "k3s --version", trimmed; it counts even when
// the command failed.
core::Result<std::string> binaryVersion(const core::Context& ctx, const system::Commander& cmd) {
  system::Captured out = system::probe(ctx, cmd, "k3s", {"--version"});
  // The output may hold no line at all, so front() is reached only after the check for an empty
  // list.
  auto lines = system::Lines(out.Text);
  std::string first = lines.empty() ? "" : std::string(core::TrimSpace(lines.front()));
  if (!first.empty()) return first;
  // The command's own error is preferred when there is no text. The last return covers a zero exit
  // that printed nothing: the caller takes success as proof that the binary exists, so an empty
  // version must not count as one.
  if (!out.ok()) return core::Fail(out.Err.error());
  return core::Fail(core::Error("k3s --version: empty output"));
}

// currentRun is the invocation ID of the service's current (or last) run, 32
// hexadecimal digits.
core::Result<std::string> currentRun(const core::Context& ctx, const system::Commander& cmd,
                                     const std::string& service) {
  system::Captured out =
      system::probe(ctx, cmd, "systemctl", {"show", "--property=InvocationID", "--value", service});
  if (!out.ok()) return core::Fail(out.Err.error());
  const std::string id(core::TrimSpace(out.Text));
  // The ID becomes part of a journalctl match in journal(), so any other form ends here. A unit
  // that has not run yields an empty value, whose size 0 takes this branch too.
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return core::Fail(core::Errorf("{} has no run to read", service));
  }
  return id;
}

// journal reads the last 200 journal lines of the service's current run for the two
// failures that keep a worker out of the cluster while its service looks fine. Lines
// of earlier runs do not count: a repair that worked must not be judged by them.
void journal(const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
             VerifyResult& result) {
  auto run = currentRun(ctx, cmd, result.ServiceName);
  if (!run) {
    log("journal scan unavailable: " + run.error().Message());
    return;
  }
  system::Captured out = system::probe(
      ctx, cmd, "journalctl", {"_SYSTEMD_INVOCATION_ID=" + *run, "-n", "200", "--no-pager"});
  // A failed journalctl may still have printed lines, and those are scanned. Failure with nothing
  // but white space is no answer: both flags then stay false.
  if (!out.ok() && core::TrimSpace(out.Text).empty()) {
    log("journal scan unavailable: " + out.Err.error().Message());
    return;
  }
  // This match keeps its case, as it looks for the fixed wording of Go's x509 error. The next one
  // lowers the text first, so "Node password Rejected" is found as well.
  result.StaleCA = out.Text.find("certificate signed by unknown authority") != std::string::npos;
  result.NodePasswordRejected =
      core::ToLower(out.Text).find("password rejected") != std::string::npos;
}

// probeHub: any HTTP answer from the hub's API port, a refusal of our anonymous
// request included, means the overlay routes there; curl prints "000" for none.
// The address was checked as an IP literal; globbing is off so that no character of
// it can make curl try other hosts.
bool probeHub(const core::Context& ctx, const system::Commander& cmd, const core::LogFunc& log,
              const core::IPAddr& hub) {
  log("checking hub:6443 reachability (routing signal only, never a health pass)");
  // Only the status code matters here: -k accepts a certificate this node cannot verify, -o drops
  // the body and -m ends the attempt after three seconds. URLHost supplies the brackets that an
  // IPv6 address needs in a URL.
  system::Captured out =
      system::probe(ctx, cmd, "curl",
                    {"-g", "-k", "-s", "-o", "/dev/null", "-m", "3", "-w", "%{http_code}",
                     fmt::format("https://{}:6443/", core::URLHost(hub))});
  // The exit status is not consulted, the printed code decides: "401" gives true, "000" gives
  // false, and so does empty output, as when curl could not be started.
  std::string_view code = core::TrimSpace(out.Text);
  return !code.empty() && code != "000";
}

}  // namespace

std::string LocalRole(const std::string& unit_dir) {
  const std::string dir = unit_dir.empty() ? internal::kDefaultUnitDir : unit_dir;
  if (fileExists(dir + "/k3s-agent.service")) return "worker";
  if (fileExists(dir + "/k3s.service")) return "master";
  return {};
}

std::string LocalRole(const core::Context& ctx, const system::Commander& cmd,
                      const std::string& unit_dir) {
  const std::string dir = unit_dir.empty() ? internal::kDefaultUnitDir : unit_dir;
  const std::string by_files = LocalRole(dir);
  // by_files is "worker" whenever the agent's unit exists, so the second test is what finds a node
  // with both files.
  if (by_files != "worker" || !fileExists(dir + "/k3s.service")) return by_files;
  return internal::serverRuns(ctx, cmd) ? "master" : "worker";
}

// ---- k3s-verify

void VerifyResult::WriteJSON(core::JsonWriter& w) const {
  // Flags are written even when false. The "checked" fields tell a real no from a question that
  // was not asked: hub_reachable false beside hub_reachability_checked false says nothing about
  // the route.
  w.BeginObject();
  if (!Role.empty()) w.Field("role", Role);
  w.Field("service_name", ServiceName);
  w.Field("service_active", ServiceActive);
  w.Field("service_enabled", ServiceEnabled);
  w.Field("binary_present", BinaryPresent);
  if (!BinaryVersion.empty()) w.Field("binary_version", BinaryVersion);
  w.Field("rogue_server_checked", RogueServerChecked);
  w.Field("rogue_server_active", RogueServerActive);
  w.Field("rogue_server_enabled", RogueServerEnabled);
  w.Field("stale_ca", StaleCA);
  w.Field("node_password_rejected", NodePasswordRejected);
  if (!HubOverlayIP.empty()) w.Field("hub_overlay_ip", HubOverlayIP);
  w.Field("hub_reachable", HubReachable);
  w.Field("hub_reachability_checked", HubReachabilityChecked);
  w.Field("probe_unavailable", ProbeUnavailable);
  w.Field("verdict", Verdict);
  if (!Reason.empty()) w.Field("reason", Reason);
  w.EndObject();
}

void internal::deriveVerdict(VerifyResult& result) {
  std::vector<std::string> down;
  if (result.StaleCA) {
    down.push_back(fmt::format(
        "stale cluster CA (x509: certificate signed by unknown authority in the {} journal)",
        result.ServiceName));
  }
  // A rogue server counts only while it runs. RogueServerEnabled and HubReachable are reported in
  // the JSON but not read in this function.
  if (result.RogueServerActive) {
    down.emplace_back(
        "rogue standalone k3s server (k3s.service) is running — holds 6444 and carries its own "
        "CA");
  }
  if (result.NodePasswordRejected) {
    down.emplace_back(
        "node password rejected (duplicate hostname or a stale node-passwd entry on the master)");
  }
  // At most one of these reasons is added. A missing binary explains an inactive service, so a
  // node with both gets just "k3s binary not found".
  if (!result.BinaryPresent) {
    down.emplace_back("k3s binary not found");
  } else if (result.ServiceEnabled && !result.ServiceActive) {
    down.push_back(fmt::format("{} is enabled but inactive", result.ServiceName));
  } else if (!result.ServiceActive) {
    down.push_back(fmt::format("{} is not active", result.ServiceName));
  }
  if (!down.empty()) {
    result.Verdict = task::kVerdictDown;
    result.Reason = core::Join(down, "; ");
  } else if (result.ProbeUnavailable) {
    result.Verdict = task::kVerdictDegraded;
    result.Reason = "k3s probe partially unavailable";
  } else {
    result.Verdict = task::kVerdictHealthy;
    // The result may carry a reason from an earlier judgement, which reasonSuffix and WriteJSON
    // would otherwise show beside "healthy".
    result.Reason.clear();
  }
}

std::string internal::reasonSuffix(const VerifyResult& result) {
  return result.Reason.empty() ? "" : fmt::format(" ({})", result.Reason);
}

namespace {

const task::ParamTable kVerifyParams{
    "k3s-verify",
    "Checks the k3s service, its node and, for a worker, the route to the server's API.",
    task::Effect::kReadsOnly,
    {
        {"role", "master|worker", "", false,
         "master checks the k3s server; anything else the agent"},
        {"hub_overlay_ip", "IP", "", false, "the hub's overlay address whose API port is tried"},
    }};

// The last argument names the join task. RepairTask itself reads only "role" and passes the whole
// parameter set on to the join.
const task::ParamTable kRepairParams{
    "k3s-repair",
    "Restarts the k3s server, or joins the k3s agent again with the join's parameters.",
    task::Effect::kChanges,
    {
        {"role", "master|worker", "", false, "master restarts the server; anything else rejoins"},
    },
    "k3s-agent-join"};

}  // namespace

std::string VerifyTask::Type() const { return "k3s-verify"; }
std::shared_ptr<const system::Commander> VerifyTask::cmd() const { return system::OrExec(Cmd); }

core::Result<std::string> VerifyTask::Run(const core::Context& ctx, const task::Params& params,
                                          const core::LogFunc& log) const {
  auto runner = cmd();
  VerifyResult result;
  result.Role = kVerifyParams.Get(params, "role");
  const bool master = result.Role == "master";
  // journal() and deriveVerdict take the unit's name from the result, so it has to be set before
  // either runs.
  result.ServiceName = master ? "k3s" : "k3s-agent";
  result.HubOverlayIP = kVerifyParams.Get(params, "hub_overlay_ip");
  // The address is parsed before the first command, because it ends up in curl's URL. A bad one
  // fails the run for a master too, although a master does not probe the hub.
  std::optional<core::IPAddr> hub;
  if (!result.HubOverlayIP.empty()) {
    hub = core::ParseIP(result.HubOverlayIP);
    if (!hub) {
      return core::Fail(
          core::Errorf("k3s-verify: invalid hub_overlay_ip {}", core::Quote(result.HubOverlayIP)));
    }
  }
  log(fmt::format("checking {} service state", result.ServiceName));

  auto active = isActive(ctx, *runner, result.ServiceName);
  // An error means that systemctl gave no state, which is not the same as "inactive". The verdict
  // is set by hand here: deriveVerdict would see BinaryPresent still false and call the node down,
  // though nobody looked for the binary.
  if (!active) {
    result.ProbeUnavailable = true;
    result.Verdict = task::kVerdictDegraded;
    result.Reason = "k3s probe unavailable: " + active.error().Message();
    log(result.Reason);
    return internal::marshal(result);
  }
  result.ServiceActive = *active;
  // No answer counts as not enabled and does not raise ProbeUnavailable. For an inactive service
  // this changes only the wording, from "is enabled but inactive" to "is not active".
  result.ServiceEnabled = isEnabled(ctx, *runner, result.ServiceName).value_or(false);
  if (auto version = binaryVersion(ctx, *runner)) {
    result.BinaryPresent = true;
    result.BinaryVersion = *version;
  }
  // On a worker a running "k3s" unit is a second server beside the agent. On a master it is the
  // very service examined above, so the question is skipped.
  if (!master) {
    result.RogueServerChecked = true;
    result.RogueServerActive = isActive(ctx, *runner, "k3s").value_or(false);
    result.RogueServerEnabled = isEnabled(ctx, *runner, "k3s").value_or(false);
    if (result.RogueServerActive) log("rogue standalone k3s server detected");
  }
  journal(ctx, *runner, log, result);
  // A non-empty HubOverlayIP was parsed successfully above or the run has ended, so hub holds a
  // value when it is dereferenced.
  if (!master && !result.HubOverlayIP.empty()) {
    result.HubReachabilityChecked = true;
    result.HubReachable = probeHub(ctx, *runner, log, *hub);
  }
  // This judges the flags as they stand, so it has to follow the last probe that sets one.
  deriveVerdict(result);
  log(fmt::format("k3s verdict: {}{}", result.Verdict, reasonSuffix(result)));
  return internal::finish(result, log);
}

// ---- k3s-repair

void RepairResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("role", Role);
  w.Field("mode", Mode);
  if (AgentJoin) {
    // Key opens the member and the join's WriteJSON supplies its value, so nothing may be written
    // between the two calls.
    w.Key("agent_join");
    AgentJoin->WriteJSON(w);
  }
  if (Restarted) w.Field("restarted", true);
  w.EndObject();
}

core::Result<AgentJoinResult> internal::parseAgentJoinResult(const std::string& text) {
  AgentJoinResult out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    // find() on an array returns end() for each key, so without this test "[]" would pass as a
    // join result made of defaults.
    if (!doc.is_object()) {
      return core::Fail(
          core::Errorf("expected a JSON object, got {}", std::string(doc.type_name())));
    }
    auto read = [&doc](const char* key, auto& dest) {
      // A missing key leaves the field at its default. A value of the wrong type, such as "yes"
      // for a flag, makes get_to throw and ends in the catch below.
      if (auto it = doc.find(key); it != doc.end()) it->get_to(dest);
    };
    read("node_ip", out.NodeIP);
    read("flannel_iface", out.FlannelIface);
    read("already_present", out.AlreadyPresent);
    read("rogue_server_torn_down", out.RogueServerTornDown);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
  return out;
}

std::string RepairTask::Type() const { return "k3s-repair"; }
std::shared_ptr<const system::Commander> RepairTask::cmd() const { return system::OrExec(Cmd); }

namespace {

// repairWorker: a clean rejoin from server truth, exactly the join.
core::Result<RepairResult> repairWorker(const core::Context& ctx, const RepairTask& self,
                                        const task::Params& params, const core::LogFunc& log) {
  log("repairing k3s membership (worker): clean rejoin from server truth");
  AgentJoinTask join;
  // The join shares the repair's runner and paths, so a scripted runner sees the join's commands
  // as well.
  join.Cmd = self.Cmd;
  join.InstallURL = self.InstallURL;
  join.ServerDataDir = self.ServerDataDir;
  join.UnitPath = self.UnitPath;
  join.KillallPath = self.KillallPath;
  auto joined = join.Run(ctx, params, log);
  if (!joined) return core::Fail(core::Wrap(joined.error(), "k3s-repair: worker rejoin"));
  auto decoded = internal::parseAgentJoinResult(*joined);
  if (!decoded) {
    return core::Fail(core::Wrap(decoded.error(), "k3s-repair: parse rejoin result"));
  }
  // The values are matched to RepairResult's fields by position. Role and Mode are both strings,
  // so swapping them in the struct would still compile.
  return RepairResult{"worker", "worker-rejoin", *decoded, false};
}

// repairMaster: enable and restart the server; its data is never touched.
core::Result<RepairResult> repairMaster(const core::Context& ctx, const system::Commander& cmd,
                                        const core::LogFunc& log) {
  log("repairing k3s (master): non-destructive ensure/restart — never reinstalling the control "
      "plane");
  // Enabling comes first, so that its failure ends the repair before the running server is
  // interrupted.
  if (auto st = cmd.Run(ctx, log, "systemctl", {"enable", "k3s"}); !st) {
    return core::Fail(core::Wrap(st.error(), "k3s-repair: enable k3s"));
  }
  if (auto st = cmd.Run(ctx, log, "systemctl", {"restart", "k3s"}); !st) {
    return core::Fail(core::Wrap(st.error(), "k3s-repair: restart k3s"));
  }
  return RepairResult{"master", "master-restart", std::nullopt, true};
}

}  // namespace

core::Result<std::string> RepairTask::Run(const core::Context& ctx, const task::Params& params,
                                          const core::LogFunc& log) const {
  auto result = kRepairParams.Get(params, "role") == "master"
                    ? repairMaster(ctx, *cmd(), log)
                    : repairWorker(ctx, *this, params, log);
  // Both helpers have already put "k3s-repair" and the failed step into the error, so it is passed
  // on without another prefix.
  if (!result) return core::Fail(result.error());
  return internal::finish(*result, log);
}

}  // namespace kelpo::k3s
