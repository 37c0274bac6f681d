// The verdicts that the probe tasks (overlay and Kubernetes verification) report and
// that the state documents carry: one set of words, so the control plane can compare
// them across domains.
#pragma once

#include <string_view>

namespace kelpo::task {

inline constexpr std::string_view kVerdictHealthy = "healthy";
inline constexpr std::string_view kVerdictDegraded = "degraded";
inline constexpr std::string_view kVerdictDown = "down";

}  // namespace kelpo::task
