/*
 * Builds the agent's task handlers and the task-plan handler that can plan them. One private
 * function makes the full set around a given commander: Handlers calls it once with none, for real
 * runs, and the factory given to task-plan calls it again with the commander it is handed. Both
 * paths use the same fetcher and wiring, so a planned task is set up like the one that would run.
 * The two lists of type names tell task-plan what it may plan; they are kept by hand and must
 * together cover the catalogue.
 */
#include "internal/agent/app/catalogue.h"

#include <map>
#include <set>
#include <string>

#include "internal/agent/apt/apt.h"
#include "internal/agent/facts/collect_task.h"
#include "internal/agent/k3s/k3s.h"
#include "internal/agent/k3s/upgrade.h"
#include "internal/agent/k3s/verify.h"
#include "internal/agent/power/power.h"
#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/agent/storage/bootorder.h"
#include "internal/agent/storage/discover.h"
#include "internal/agent/storage/migrate.h"
#include "internal/agent/storage/nfs.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/storage/volume.h"
#include "internal/agent/sysconf/sysconf.h"
#include "internal/agent/task/plan.h"
#include "internal/agent/wireguard/peers.h"
#include "internal/agent/wireguard/provision.h"
#include "internal/agent/wireguard/repair.h"
#include "internal/agent/wireguard/verify.h"

namespace kelpo::app {

namespace {

// Returns the concrete type, not a const task::Task, so that a caller can still set further
// fields, as is done for the self-update. T needs a default constructor and a Cmd member.
template <typename T>
std::shared_ptr<T> with(const std::shared_ptr<const system::Commander>& cmd) {
  auto handler = std::make_shared<T>();
  handler->Cmd = cmd;
  return handler;
}

}  // namespace

// Built on the first call and never freed, so the reference stays good even while other statics
// are destroyed at exit. A new handler's type must be added here or to CannotPlanReasons, not to
// both.
const std::set<std::string>& PlannableTypes() {
  static const auto* types = new std::set<std::string>{
      "agent-self-update",
      "apt-list",
      "apt-upgrade",
      "collect-node-facts",
      "firmware-update",
      "k3s-agent-join",
      "k3s-agent-uninstall",
      "k3s-etcd-snapshot",
      "k3s-repair",
      "k3s-server-install",
      "k3s-upgrade",
      "k3s-verify",
      "reboot",
      "shutdown",
      "storage-bootorder",
      "storage-create",
      "storage-delete",
      "storage-discover",
      "storage-disable-export",
      "storage-enable-export",
      "storage-erase-disk",
      "storage-migrate-os",
      "storage-prepare-pool",
      "storage-teardown-pool",
      "system-settings",
      "wireguard-add-peer",
      "wireguard-hub",
      "wireguard-remove-peer",
      "wireguard-repair",
      "wireguard-spoke",
      "wireguard-teardown",
      "wireguard-verify",
  };
  return *types;
}

const std::map<std::string, std::string>& CannotPlanReasons() {
  // Every type is planned today; a type whose changes bypass its commander belongs
  // here until they no longer do.
  static const auto* reasons = new std::map<std::string, std::string>{};
  return *reasons;
}

namespace {

// The catalogue's handlers with `cmd` as their commander (empty: each its default).
std::vector<std::shared_ptr<const task::Task>> handlersWith(
    std::shared_ptr<const selfupdate::Fetcher> fetcher,
    const std::shared_ptr<const system::Commander>& cmd, SelfUpdateWiring wiring) {
  // Given its sources and no commander: the `cmd` of a plan does not reach this handler.
  auto facts = std::make_shared<facts::CollectTask>();
  facts->Sources = facts::DefaultSources();
  auto self_update = with<selfupdate::Task>(cmd);
  self_update->Fetcher = std::move(fetcher);
  self_update->DataDir = std::move(wiring.DataDir);
  self_update->TrialLimit = wiring.TrialLimit;
  // This order is the catalogue order, which the type list from CatalogueTypes follows too.
  return {
      facts,
      self_update,
      with<apt::Task>(cmd),
      with<apt::ListTask>(cmd),
      with<sysconf::Task>(cmd),
      with<wireguard::Task>(cmd),
      with<wireguard::SpokeTask>(cmd),
      with<wireguard::PeerTask>(cmd),
      with<wireguard::TeardownTask>(cmd),
      with<wireguard::RemovePeerTask>(cmd),
      with<wireguard::VerifyTask>(cmd),
      with<wireguard::RepairTask>(cmd),
      with<k3s::Task>(cmd),
      with<k3s::AgentJoinTask>(cmd),
      with<k3s::AgentUninstallTask>(cmd),
      with<k3s::UpgradeTask>(cmd),
      with<k3s::SnapshotTask>(cmd),
      with<k3s::VerifyTask>(cmd),
      with<k3s::RepairTask>(cmd),
      with<power::Task>(cmd),
      with<power::ShutdownTask>(cmd),
      with<storage::DiscoverTask>(cmd),
      with<storage::PrepareTask>(cmd),
      with<storage::TeardownTask>(cmd),
      with<storage::EraseTask>(cmd),
      with<storage::CreateTask>(cmd),
      with<storage::DeleteTask>(cmd),
      with<storage::EnableExportTask>(cmd),
      with<storage::DisableExportTask>(cmd),
      with<storage::MigrateOSTask>(cmd),
      with<storage::BootOrderTask>(cmd),
      with<storage::FirmwareUpdateTask>(cmd),
  };
}

}  // namespace

std::vector<std::shared_ptr<const task::Task>> Handlers(
    std::shared_ptr<const selfupdate::Fetcher> fetcher, SelfUpdateWiring wiring) {
  // Copies are passed, not moved, because the factory below still has to capture both values.
  std::vector<std::shared_ptr<const task::Task>> handlers = handlersWith(fetcher, nullptr, wiring);
  // A plan of the self-update reads the trial record the agent keeps, and fails
  // without a fetcher as the update would; it never fetches.
  auto factory =
      [fetcher, wiring](
          const std::string& type,
          std::shared_ptr<const system::Commander> cmd) -> std::shared_ptr<const task::Task> {
    // Builds a whole new set to find one type and drops the others, so a plan's commander does not
    // get into the handlers used for real runs. task-plan is not in this set, so asking for it
    // gives null, like an unknown type.
    for (auto& handler : handlersWith(fetcher, cmd, wiring)) {
      if (handler->Type() == type) return handler;
    }
    return nullptr;
  };
  handlers.push_back(
      std::make_shared<task::PlanTask>(factory, PlannableTypes(), CannotPlanReasons()));
  return handlers;
}

task::Runner NewTaskRunner(std::shared_ptr<const selfupdate::Fetcher> fetcher,
                           SelfUpdateWiring wiring) {
  return task::Runner::NewRunner(Handlers(std::move(fetcher), std::move(wiring)));
}

}  // namespace kelpo::app
