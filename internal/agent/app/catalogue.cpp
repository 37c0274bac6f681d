#include "internal/agent/app/catalogue.h"

#include "internal/agent/apt/apt.h"
#include "internal/agent/facts/collect_task.h"
#include "internal/agent/power/power.h"
#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/agent/sysconf/sysconf.h"

namespace kelpo::app {

std::vector<std::shared_ptr<const task::Task>> Handlers(
    std::shared_ptr<const selfupdate::Fetcher> fetcher) {
  auto facts = std::make_shared<facts::CollectTask>();
  facts->Sources = facts::DefaultSources();
  auto self_update = std::make_shared<selfupdate::Task>();
  self_update->Fetcher = std::move(fetcher);
  return {
      facts,
      self_update,
      std::make_shared<apt::Task>(),
      std::make_shared<apt::ListTask>(),
      std::make_shared<sysconf::Task>(),
      std::make_shared<power::Task>(),
      std::make_shared<power::ShutdownTask>(),
  };
}

task::Runner NewTaskRunner(std::shared_ptr<const selfupdate::Fetcher> fetcher) {
  return task::Runner::NewRunner(Handlers(std::move(fetcher)));
}

}  // namespace kelpo::app
