// The node's k3s role as its unit files tell it, k3s-verify (a read-only verdict on
// the k3s service with the failures that leave a worker unable to join although it
// looks fine) and k3s-repair (a worker's clean rejoin, the master's restart).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/k3s/k3s.h"
#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::k3s {

// LocalRole reads the role from the unit files in `unit_dir` (empty:
// "/etc/systemd/system"): "worker" when "k3s-agent.service" exists, which wins over
// "k3s.service", then "master"; empty text when neither exists.
std::string LocalRole(const std::string& unit_dir = "");

// LocalRole as the node runs it: where both unit files exist, "master" when the unit
// "k3s" is enabled or active, since a leftover agent unit must not make the cluster's
// server look like a worker (whose repair would rejoin it as an agent), and "worker"
// otherwise; elsewhere the unit files alone decide, with no command run.
std::string LocalRole(const core::Context& ctx, const system::Commander& cmd,
                      const std::string& unit_dir = "");

// VerifyResult is the k3s-verify result document; the k3s state document shares its
// keys.
struct VerifyResult {
  std::string Role;  // left out when empty
  std::string ServiceName;
  bool ServiceActive = false;
  bool ServiceEnabled = false;
  bool BinaryPresent = false;
  std::string BinaryVersion;  // left out when empty
  bool RogueServerChecked = false;
  bool RogueServerActive = false;
  bool RogueServerEnabled = false;
  bool StaleCA = false;
  bool NodePasswordRejected = false;
  std::string HubOverlayIP;  // left out when empty
  bool HubReachable = false;
  bool HubReachabilityChecked = false;
  bool ProbeUnavailable = false;
  std::string Verdict;  // "healthy", "degraded" or "down"
  std::string Reason;   // left out when empty

  void WriteJSON(core::JsonWriter& w) const;
};

// VerifyTask is the k3s-verify handler. Parameters, both optional: "role" ("master"
// examines the server "k3s", anything else the agent "k3s-agent" and looks for a
// rogue server) and "hub_overlay_ip" (an IP address; a worker then probes the hub's
// API port, a routing signal that never enters the verdict). Only the journal of the
// service's current run is read. Changes nothing. A probe that cannot run shapes the
// result, never an error; the run fails only for a hub_overlay_ip that is no address.
// Default run policy.
class VerifyTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;

  std::shared_ptr<const system::Commander> Cmd;
};

// RepairResult is the k3s-repair result document.
struct RepairResult {
  std::string Role;                          // "worker" or "master"
  std::string Mode;                          // "worker-rejoin" or "master-restart"
  std::optional<AgentJoinResult> AgentJoin;  // a worker's join; left out when absent
  bool Restarted = false;                    // left out when false

  void WriteJSON(core::JsonWriter& w) const;
};

// RepairTask is the k3s-repair handler. "role" exactly "master" enables and restarts
// the server, never reinstalling it; any other role rejoins the worker from scratch
// through k3s-agent-join with the same parameters, which refuses to disable the
// master's server. Default run policy.
class RepairTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  std::shared_ptr<const system::Commander> cmd() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string InstallURL;
  // Handed to the join: where a server keeps its data, the agent's unit file and the
  // killall script (empty: the defaults).
  std::string ServerDataDir;
  std::string UnitPath;
  std::string KillallPath;
};

namespace internal {

// deriveVerdict sets Verdict and Reason: "down" with every down reason joined by
// "; " (stale CA, rogue server, rejected node password, then the service's own
// state); else "degraded" when a probe was unavailable; else "healthy".
void deriveVerdict(VerifyResult& result);

// reasonSuffix: " (REASON)", or nothing without a reason.
std::string reasonSuffix(const VerifyResult& result);

// parseAgentJoinResult decodes a k3s-agent-join result document.
[[nodiscard]] core::Result<AgentJoinResult> parseAgentJoinResult(const std::string& text);

}  // namespace internal

}  // namespace kelpo::k3s
