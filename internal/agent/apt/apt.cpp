#include "internal/agent/apt/apt.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/text.h"

namespace kelpo::apt {

using internal::mergeInventory;
using internal::parseUpgradable;
using internal::resolveMode;

namespace {

constexpr const char* kDefaultRebootRequiredPath = "/var/run/reboot-required";

const task::ParamTable kUpgradeParams{
    "apt-upgrade",
    "Refreshes the package lists, then installs the named packages or upgrades the system.",
    task::Effect::kChanges,
    {
        {"packages", "names", "", false,
         "package names separated by blanks; empty upgrades every package instead"},
        {"mode", "upgrade|dist-upgrade|autoremove", "upgrade", false,
         "what to do without packages; ignored when packages are named"},
    }};

const task::ParamTable kListParams{
    "apt-list",
    "Lists the installed packages, their upgrades and the autoremovable count.",
    task::Effect::kReadsOnly,
    {}};

// The control plane names packages, but apt-get reads any argument that starts with
// "-" as an option, and options such as -o can make apt run arbitrary commands.
core::Status checkPackageNames(const std::vector<std::string>& names) {
  // An empty list passes, which is how Run reaches its mode branch. Only the first character
  // matters: "nginx=1.22.1-9" passes, "-y" does not.
  for (const auto& name : names) {
    if (name.starts_with('-')) {
      return core::Fail(core::Errorf("apt: invalid package name {}: a name must not start with {}",
                                     core::Quote(name), core::Quote("-")));
    }
  }
  return {};
}

// Runs one query whose output is parsed, not logged.
core::Result<std::vector<std::string>> query(const core::Context& ctx, const system::Commander& cmd,
                                             const std::string& program,
                                             const std::vector<std::string>& args) {
  system::Captured out = system::probe(ctx, cmd, program, args);
  if (!out.ok()) return core::Fail(out.Err.error());
  return system::Lines(out.Text);
}

}  // namespace

void Result::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("mode", Mode);
  if (!Packages.empty()) {
    w.Key("packages").BeginArray();
    for (const auto& p : Packages) w.String(p);
    w.EndArray();
  }
  w.Field("reboot_required", RebootRequired);
  w.EndObject();
}

core::Result<std::string> internal::resolveMode(std::string_view text) {
  if (text.empty() || text == "upgrade") return std::string("upgrade");
  if (text == "dist-upgrade" || text == "autoremove") return std::string(text);
  return core::Fail(core::Errorf("apt: unsupported mode {} (want {}, {} or {})", core::Quote(text),
                                 core::Quote("upgrade"), core::Quote("dist-upgrade"),
                                 core::Quote("autoremove")));
}

std::string Task::Type() const { return "apt-upgrade"; }

// The variable keeps debconf from asking questions, which nobody could answer in an unattended
// run.
std::shared_ptr<const system::Commander> Task::cmd() const {
  return system::OrExec(Cmd, {"DEBIAN_FRONTEND=noninteractive"});
}

std::string Task::rebootRequiredPath() const {
  return RebootRequiredPath.empty() ? kDefaultRebootRequiredPath : RebootRequiredPath;
}

bool Task::rebootRequired() const {
  // Only existence counts, not content. Any stat failure, not just a missing file, reads as no
  // reboot needed.
  struct stat st {};
  return ::stat(rebootRequiredPath().c_str(), &st) == 0;
}

core::Result<std::string> Task::Run(const core::Context& ctx, const task::Params& params,
                                    const core::LogFunc& log) const {
  std::vector<std::string> names = core::Fields(kUpgradeParams.Get(params, "packages"));
  if (auto ok = checkPackageNames(names); !ok) return core::Fail(ok.error());
  std::string mode;
  if (names.empty()) {
    auto resolved = resolveMode(kUpgradeParams.Get(params, "mode"));
    if (!resolved) return core::Fail(resolved.error());
    mode = *resolved;
  }

  auto runner = cmd();
  log("apt-get update");
  if (auto st = runner->Run(ctx, log, "apt-get", {"update"}); !st) return core::Fail(st.error());

  std::vector<std::string> args;
  if (!names.empty()) {
    log("apt-get install " + core::Join(names, " "));
    args = {"install", "-y"};
    args.insert(args.end(), names.begin(), names.end());
  } else {
    log("apt-get " + mode);
    args = {"-y", mode};
  }
  if (auto st = runner->Run(ctx, log, "apt-get", args); !st) return core::Fail(st.error());

  Result result{mode, names, rebootRequired()};
  log(result.RebootRequired ? "reboot required to complete the upgrade" : "no reboot required");
  core::JsonWriter w;
  result.WriteJSON(w);
  log("done");
  return w.Take();
}

void Package::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("installed_version", InstalledVersion);
  if (!CandidateVersion.empty()) w.Field("candidate_version", CandidateVersion);
  w.Field("upgradable", Upgradable);
  w.EndObject();
}

void ListResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Key("packages").BeginArray();
  for (const auto& p : Packages) p.WriteJSON(w);
  w.EndArray();
  w.Field("autoremovable_count", AutoremovableCount);
  w.EndObject();
}

std::map<std::string, std::string> internal::parseUpgradable(
    const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines) {
    // For "libssl3/stable 3.0.16-1 amd64 [upgradable from: 3.0.14-1]" the first two fields give
    // libssl3 and 3.0.16-1.
    auto fields = core::Fields(line);
    if (fields.size() < 2) continue;
    size_t slash = fields[0].find('/');
    // "Listing... Done" has two fields and gets this far, but its first field holds no slash.
    if (slash == std::string::npos) continue;
    out.insert_or_assign(fields[0].substr(0, slash), fields[1]);
  }
  return out;
}

std::vector<Package> internal::mergeInventory(const std::vector<std::string>& installed,
                                              const std::vector<std::string>& upgradable) {
  const auto candidates = parseUpgradable(upgradable);
  std::vector<Package> out;
  out.reserve(installed.size());
  for (const auto& line : installed) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    Package p;
    p.Name = line.substr(0, tab);
    // Only the first tab separates; later tabs and spaces stay in the version.
    p.InstalledVersion = line.substr(tab + 1);
    // The lookup goes by name alone, so two architectures of one package get the same candidate. A
    // candidate with no installed line is dropped.
    if (auto it = candidates.find(p.Name); it != candidates.end()) {
      p.Upgradable = true;
      p.CandidateVersion = it->second;
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(),
            [](const Package& a, const Package& b) { return a.Name < b.Name; });
  return out;
}

std::string ListTask::Type() const { return "apt-list"; }

std::shared_ptr<const system::Commander> ListTask::cmd() const { return system::OrExec(Cmd); }

core::Result<std::string> ListTask::Run(const core::Context& ctx, const task::Params&,
                                        const core::LogFunc& log) const {
  auto runner = cmd();
  log("dpkg-query -W");
  auto installed = query(ctx, *runner, "dpkg-query", {"-W", "-f", "${Package}\t${Version}\n"});
  if (!installed) return core::Fail(installed.error());
  log("apt list --upgradable");
  auto upgradable = query(ctx, *runner, "apt", {"list", "--upgradable"});
  if (!upgradable) return core::Fail(upgradable.error());
  log("apt-get -s autoremove");
  // Not a read: even simulating, apt-get run by root rewrites its planner's log
  // (/var/log/apt/eipp.log.xz).
  system::Captured simulated = system::capture(ctx, *runner, "apt-get", {"-s", "autoremove"});
  if (!simulated.ok()) return core::Fail(simulated.Err.error());
  const std::vector<std::string> autoremove = system::Lines(simulated.Text);

  ListResult result;
  result.Packages = mergeInventory(*installed, *upgradable);
  result.AutoremovableCount = static_cast<int>(
      std::count_if(autoremove.begin(), autoremove.end(),
                    [](const std::string& line) { return line.starts_with("Remv "); }));
  core::JsonWriter w;
  result.WriteJSON(w);
  log("done");
  return w.Take();
}

}  // namespace kelpo::apt
