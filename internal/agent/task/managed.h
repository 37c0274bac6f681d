// The header line of the system files that tasks write whole, so that an operator
// reading one knows which task owns it and that hand edits will be replaced.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::task {

// ManagedHeader is "# Managed by Kelpo Cluster (TYPE task)." for the task type,
// without a line end.
std::string ManagedHeader(std::string_view task_type);

}  // namespace kelpo::task
