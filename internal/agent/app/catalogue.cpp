#include "internal/agent/app/catalogue.h"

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
#include "internal/agent/wireguard/peers.h"
#include "internal/agent/wireguard/provision.h"
#include "internal/agent/wireguard/repair.h"
#include "internal/agent/wireguard/verify.h"

namespace kelpo::app {

std::vector<std::shared_ptr<const task::Task>> Handlers(
    std::shared_ptr<const selfupdate::Fetcher> fetcher, SelfUpdateWiring wiring) {
  auto facts = std::make_shared<facts::CollectTask>();
  facts->Sources = facts::DefaultSources();
  auto self_update = std::make_shared<selfupdate::Task>();
  self_update->Fetcher = std::move(fetcher);
  self_update->DataDir = std::move(wiring.DataDir);
  self_update->TrialLimit = wiring.TrialLimit;
  return {
      facts,
      self_update,
      std::make_shared<apt::Task>(),
      std::make_shared<apt::ListTask>(),
      std::make_shared<sysconf::Task>(),
      std::make_shared<wireguard::Task>(),
      std::make_shared<wireguard::SpokeTask>(),
      std::make_shared<wireguard::PeerTask>(),
      std::make_shared<wireguard::TeardownTask>(),
      std::make_shared<wireguard::RemovePeerTask>(),
      std::make_shared<wireguard::VerifyTask>(),
      std::make_shared<wireguard::RepairTask>(),
      std::make_shared<k3s::Task>(),
      std::make_shared<k3s::AgentJoinTask>(),
      std::make_shared<k3s::AgentUninstallTask>(),
      std::make_shared<k3s::UpgradeTask>(),
      std::make_shared<k3s::SnapshotTask>(),
      std::make_shared<k3s::VerifyTask>(),
      std::make_shared<k3s::RepairTask>(),
      std::make_shared<power::Task>(),
      std::make_shared<power::ShutdownTask>(),
      std::make_shared<storage::DiscoverTask>(),
      std::make_shared<storage::PrepareTask>(),
      std::make_shared<storage::TeardownTask>(),
      std::make_shared<storage::EraseTask>(),
      std::make_shared<storage::CreateTask>(),
      std::make_shared<storage::DeleteTask>(),
      std::make_shared<storage::EnableExportTask>(),
      std::make_shared<storage::DisableExportTask>(),
      std::make_shared<storage::MigrateOSTask>(),
      std::make_shared<storage::BootOrderTask>(),
      std::make_shared<storage::FirmwareUpdateTask>(),
  };
}

task::Runner NewTaskRunner(std::shared_ptr<const selfupdate::Fetcher> fetcher,
                           SelfUpdateWiring wiring) {
  return task::Runner::NewRunner(Handlers(std::move(fetcher), std::move(wiring)));
}

}  // namespace kelpo::app
