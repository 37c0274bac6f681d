#include "internal/agent/k3s/upgrade.h"

#include "internal/core/text.h"

namespace kelpo::k3s {

using internal::parseK3sVersion;
using internal::parseSnapshotName;
using internal::readK3sVersion;
using internal::resolveArg;
using internal::unitName;
using internal::upgradeExec;

namespace {

// The field that follows the first field for which `is` holds, on the first line
// that has such a pair; empty when none has.
template <typename Pred>
std::string fieldAfter(const std::vector<std::string>& lines, Pred is) {
  for (const auto& line : lines) {
    auto fields = core::Fields(line);
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (is(fields[i])) return fields[i + 1];
    }
  }
  return {};
}

}  // namespace

std::string internal::unitName(std::string_view role) {
  return role == "agent" ? "k3s-agent" : "k3s";
}

std::string internal::parseK3sVersion(const std::vector<std::string>& lines) {
  return fieldAfter(lines, [](const std::string& f) { return f == "version"; });
}

std::string internal::readK3sVersion(const core::Context& ctx, const system::Commander& cmd,
                                     const core::LogFunc& log) {
  internal::Kept out = internal::runKeeping(ctx, cmd, log, "k3s", {"--version"});
  if (!out.Err) return {};
  return parseK3sVersion(out.Lines);
}

core::Result<internal::InstallerSettings> internal::upgradeExec(const task::Params& params,
                                                                std::string_view role,
                                                                std::string_view flannel_iface) {
  if (role != "agent") {
    auto node_ip = resolveArg(task::Param(params, "node_ip"), "10.10.0.1");
    if (!node_ip) return core::Fail(node_ip.error());
    return InstallerSettings{{"INSTALL_K3S_EXEC", serverExec(*node_ip, flannel_iface)}};
  }
  auto node_ip = resolveArg(task::Param(params, "node_ip"), "");
  if (!node_ip) return core::Fail(node_ip.error());
  InstallerSettings settings;
  const std::string server_url = task::Param(params, "server_url");
  if (!server_url.empty()) {
    if (!matchServerURL(server_url)) {
      return core::Fail(
          core::Errorf("k3s-upgrade: invalid server_url {}", core::Quote(server_url)));
    }
    settings.emplace_back("K3S_URL", server_url);
  }
  const std::string token = task::Param(params, "node_token");
  if (!token.empty()) settings.emplace_back("K3S_TOKEN", token);
  settings.emplace_back("INSTALL_K3S_EXEC", agentExec(*node_ip, flannel_iface));
  return settings;
}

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
  if (!PreviousVersion.empty()) w.Field("previous_version", PreviousVersion);
  w.Field("already_at_target", AlreadyAtTarget);
  w.EndObject();
}

std::string UpgradeTask::Type() const { return "k3s-upgrade"; }
std::shared_ptr<const system::Commander> UpgradeTask::cmd() const { return system::OrExec(Cmd); }
std::string UpgradeTask::installURL() const {
  return internal::orDefault(InstallURL, internal::kDefaultInstallURL);
}

core::Result<std::string> UpgradeTask::Run(const core::Context& ctx, const task::Params& params,
                                           const core::LogFunc& log) const {
  const std::string target = task::Param(params, "target");
  if (target.empty()) return core::Fail(core::Error("k3s-upgrade: target version is required"));
  if (!internal::matchVersion(target)) {
    return core::Fail(core::Errorf("k3s-upgrade: invalid target version {}", core::Quote(target)));
  }
  const std::string role = task::Param(params, "role");
  if (role != "server" && role != "agent") {
    return core::Fail(core::Errorf("k3s-upgrade: role must be {} or {}, got {}",
                                   core::Quote("server"), core::Quote("agent"), core::Quote(role)));
  }
  auto iface = resolveArg(task::Param(params, "flannel_iface"), "wg0");
  if (!iface) return core::Fail(iface.error());
  // Every parameter is checked before the first command, even those that only the
  // installer run needs.
  auto settings = upgradeExec(params, role, *iface);
  if (!settings) return core::Fail(settings.error());

  auto runner = cmd();
  UpgradeResult result{role, target, readK3sVersion(ctx, *runner, log), false};
  if (result.PreviousVersion == target) {
    log(fmt::format("k3s already at {} — ensuring the service is up", target));
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "systemctl", {"enable", "--now", unitName(role)}));
    result.AlreadyAtTarget = true;
  } else {
    KELPO_RETURN_IF_ERROR(internal::ensureCurl(ctx, *runner, log));
    log(fmt::format("upgrading k3s {} to {}", role, target));
    settings->insert(settings->begin(), {"INSTALL_K3S_VERSION", target});
    KELPO_RETURN_IF_ERROR(internal::runInstaller(ctx, *runner, log, installURL(), *settings));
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
  const std::string name = task::Param(params, "name");
  if (!name.empty()) {
    if (!internal::matchArg(name)) {
      return core::Fail(core::Errorf("k3s-etcd-snapshot: invalid name {}", core::Quote(name)));
    }
    args.insert(args.end(), {"--name", name});
  }
  log("saving k3s etcd snapshot");
  internal::Kept out = internal::runKeeping(ctx, *cmd(), log, "k3s", args);
  if (!out.Err) return core::Fail(out.Err.error());
  SnapshotResult result{parseSnapshotName(out.Lines)};
  return internal::finish(result, log);
}

}  // namespace kelpo::k3s
