/*
 * Runs `systemctl reboot` or `systemctl poweroff` and turns what follows into the task's outcome.
 * Both handlers pass their own PowerAction and commander to takeDown, which holds the whole
 * sequence, so they differ only in verb and texts. After an accepted call a real run blocks until
 * its context ends, while a planned one returns an empty JSON object at once.
 */
#include "internal/agent/power/power.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"

namespace kelpo::power {
namespace {

struct PowerAction {
  const char* announce;
  const char* verb;  // the systemctl command, and the subject of the texts below
  const char* accepted;
};

constexpr PowerAction kReboot{
    "rebooting the node to apply boot settings",
    "reboot",
    "reboot accepted by systemd; waiting for the shutdown sequence to end this process",
};

constexpr PowerAction kPoweroff{
    "powering the node off; it will not return over the network \u2014 restore physical power "
    "to bring it back",
    "poweroff",
    "poweroff accepted by systemd; waiting for the shutdown sequence to end this process",
};

core::Result<std::string> takeDown(const PowerAction& action, const system::Commander& cmd,
                                   const core::Context& ctx, const core::LogFunc& log) {
  log(action.announce);
  // A failed systemctl call returns its error here, before the accepted text is logged and without
  // waiting.
  if (auto st = cmd.Run(ctx, log, "systemctl", {action.verb}); !st) return core::Fail(st.error());
  // A plan only recorded the call: nothing will end this process, and what would
  // follow is known only after the node has gone down.
  const std::string call = fmt::format("systemctl {}", action.verb);
  // This check must precede the wait: a plan would otherwise block until its context ended.
  if (!cmd.KnownAfter({system::KnownAfterText(call)}).empty()) return std::string("{}");
  log(action.accepted);
  // Success ends the process from outside; only the end of the context returns here.
  ctx.Wait();
  // Wrapping keeps the cause's kind: after a 100 ms limit the error still answers
  // Is(kDeadlineExceeded). Canceled is used only when the context gives no error.
  core::Error cause = ctx.Err().value_or(core::Canceled());
  return core::Fail(
      core::Wrap(cause, "{} did not bring the node down within the task timeout", action.verb));
}

const task::ParamTable kRebootParams{
    "reboot", "Reboots the node through systemd.", task::Effect::kChanges, {}};

const task::ParamTable kShutdownParams{
    "shutdown",
    "Powers the node off through systemd; it comes back only with physical power.",
    task::Effect::kChanges,
    {}};

}  // namespace

task::RunPolicy PowerPolicy() {
  return task::RunPolicy{1, std::chrono::seconds(120), core::Duration{0}, core::Duration{0}};
}

std::string Task::Type() const { return "reboot"; }
task::RunPolicy Task::Policy() const { return PowerPolicy(); }
std::shared_ptr<const system::Commander> Task::cmd() const { return system::OrExec(Cmd); }
core::Result<std::string> Task::Run(const core::Context& ctx, const task::Params&,
                                    const core::LogFunc& log) const {
  // The temporary shared_ptr from cmd() lives until this full expression ends, so the commander
  // stays valid throughout takeDown, the wait included.
  return takeDown(kReboot, *cmd(), ctx, log);
}

std::string ShutdownTask::Type() const { return "shutdown"; }
task::RunPolicy ShutdownTask::Policy() const { return PowerPolicy(); }
std::shared_ptr<const system::Commander> ShutdownTask::cmd() const { return system::OrExec(Cmd); }
core::Result<std::string> ShutdownTask::Run(const core::Context& ctx, const task::Params&,
                                            const core::LogFunc& log) const {
  return takeDown(kPoweroff, *cmd(), ctx, log);
}

}  // namespace kelpo::power
