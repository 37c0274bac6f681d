// PlanThenRun: the check every plan test makes of a handler. Its plan runs under
// strace and must change nothing; then the same parameters run for real and must make
// the plan's changes, in its order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/task/plan.h"
#include "internal/agent/task/task.h"
#include "internal/testing/applying_recorder.h"

namespace kelpo::testing {

// Builds the handler under test with `cmd` as its commander and file layer.
using HandlerWith =
    std::function<std::shared_ptr<const task::Task>(std::shared_ptr<const system::Commander> cmd)>;

// HandlerOf builds a Handler whose Cmd is `cmd`: a HandlerWith for the handlers that
// need nothing else.
template <typename Handler>
std::shared_ptr<const task::Task> HandlerOf(std::shared_ptr<const system::Commander> cmd) {
  auto handler = std::make_shared<Handler>();
  handler->Cmd = std::move(cmd);
  return handler;
}

// What PlanThenRun found. Traced is the plan under strace; Planned its steps; Real the
// real run's result, RealSteps its steps and RealLog its log.
struct PlanCheck {
  TracedPlanResult Traced;
  std::vector<task::PlanStep> Planned;
  core::Result<std::string> Real = std::string();
  std::vector<task::PlanStep> RealSteps;
  std::string RealLog;
};

// PlanThenRun makes the plan of the handler with `tools` for its reads under strace
// (`readers`: the programs it may start), then runs the handler for real through an
// ApplyingRecorder over `tools`, for at most real_limit when that is positive.
// work_dir holds the trace.
PlanCheck PlanThenRun(const HandlerWith& make, std::shared_ptr<const system::Commander> tools,
                      const task::Params& params, const std::string& work_dir,
                      const std::vector<std::string>& readers,
                      core::Duration real_limit = core::Duration::zero());

// Why a traced plan cannot run here (no strace, or tracing refused), or empty.
std::string TracingUnavailable();

}  // namespace kelpo::testing
