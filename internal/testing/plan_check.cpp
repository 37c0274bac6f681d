/*
 * PlanThenRun gathers both halves of a plan test into one PlanCheck and leaves comparing them to
 * the caller. The traced plan comes first, then a separately built handler runs over a recorder.
 * TracingUnavailable tells whether the tracing half can work on this machine.
 */
#include "internal/testing/plan_check.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/traced_run.h"

namespace kelpo::testing {

PlanCheck PlanThenRun(const HandlerWith& make, std::shared_ptr<const system::Commander> tools,
                      const task::Params& params, const std::string& work_dir,
                      const std::vector<std::string>& readers, core::Duration real_limit) {
  PlanCheck check;
  // This handler exists just to be asked its type, so `make` must accept a null commander and Type
  // must not use it.
  const std::string type = make(nullptr)->Type();
  check.Traced = TracedPlan(
      [&make](const std::string&, std::shared_ptr<const system::Commander> cmd) {
        return make(std::move(cmd));
      },
      type, tools, params, work_dir, readers);
  check.Planned = StepsOfPlan(check.Traced.Plan);

  auto real = std::make_shared<ApplyingRecorder>(tools);
  const core::Context ctx =
      real_limit > core::Duration::zero()
          ? core::Context::WithTimeout(core::Context::Background(), real_limit)
          : core::Context::Background();
  check.Real = make(real)->Run(ctx, params, [&check](std::string_view line) {
    check.RealLog.append(line);
    check.RealLog.push_back('\n');
  });
  check.RealSteps = real->Steps();
  return check;
}

std::string TracingUnavailable() {
  // The static makes the probe run once per process, on the first call; later calls return the
  // same answer.
  static const std::string why = [] {
    if (::access("/usr/bin/strace", X_OK) != 0) return std::string("strace is not installed");
    TempDir dir;
    const std::string trace = dir.Join("probe.trace");
    // Tried: a ptrace that the machine refuses shows as an empty trace.
    RunTraced(
        [](bool) {
          const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        kChangingCalls, "", trace, true);
    // A trace file that cannot be read counts as empty, so it also reports tracing as refused.
    if (core::ReadFile(trace).value_or("").find("/dev/null") == std::string::npos) {
      return std::string("strace could not trace a child process here");
    }
    return std::string();
  }();
  return why;
}

}  // namespace kelpo::testing
