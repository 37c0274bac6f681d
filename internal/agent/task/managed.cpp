/*
 * Builds the ownership header by putting the task type into fixed text.
 */
#include "internal/agent/task/managed.h"

#include <fmt/format.h>

namespace kelpo::task {

std::string ManagedHeader(std::string_view task_type) {
  return fmt::format("# Managed by Kelpo Cluster ({} task).", task_type);
}

}  // namespace kelpo::task
