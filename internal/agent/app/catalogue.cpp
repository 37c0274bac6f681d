#include "internal/agent/app/catalogue.h"

namespace kelpo::app {

std::vector<std::shared_ptr<const task::Task>> Handlers() {
  std::vector<std::shared_ptr<const task::Task>> handlers;
  return handlers;
}

task::Runner NewTaskRunner() { return task::Runner::NewRunner(Handlers()); }

}  // namespace kelpo::app
