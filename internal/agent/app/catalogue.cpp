#include "internal/agent/app/catalogue.h"

#include "internal/agent/apt/apt.h"
#include "internal/agent/facts/collect_task.h"
#include "internal/agent/k3s/k3s.h"
#include "internal/agent/k3s/upgrade.h"
#include "internal/agent/k3s/verify.h"
#include "internal/agent/power/power.h"
#include "internal/agent/storage/discover.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/wireguard/peers.h"
#include "internal/agent/wireguard/provision.h"
#include "internal/agent/wireguard/repair.h"
#include "internal/agent/wireguard/verify.h"

namespace kelpo::app {

std::vector<std::shared_ptr<const task::Task>> Handlers() {
  auto facts = std::make_shared<facts::CollectTask>();
  facts->Sources = facts::DefaultSources();
  return {
      facts,
      std::make_shared<apt::Task>(),
      std::make_shared<apt::ListTask>(),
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
  };
}

task::Runner NewTaskRunner() { return task::Runner::NewRunner(Handlers()); }

}  // namespace kelpo::app
