// ApplyingRecorder: the steps of a real run, in the form a plan gives them, so that a
// test can hold a plan against what the same parameters then really did.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/task/plan.h"

namespace kelpo::testing {

// ApplyingRecorder records every change as task::Recorder does (a write's diff
// against the content before it) and then makes it: commands through `inner`, files
// through the system's file layer. Reads go to `inner` unchanged; nothing is ever
// known only after a change. Safe for concurrent use.
class ApplyingRecorder : public task::Recorder {
 public:
  explicit ApplyingRecorder(std::shared_ptr<const system::Commander> inner);

  [[nodiscard]] core::Status Run(const core::Context& ctx, const core::LogFunc& log,
                                 const std::string& program,
                                 const std::vector<std::string>& args) const override;
  [[nodiscard]] core::Status RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                        const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) const override;
  [[nodiscard]] core::Status Read(const core::Context& ctx, const core::LogFunc& log,
                                  const std::string& program,
                                  const std::vector<std::string>& args) const override;
  std::string KnownAfter(const std::vector<std::string>&) const override { return {}; }

  [[nodiscard]] core::Status WriteFileAtomic(const std::string& path, std::string_view bytes,
                                             mode_t mode,
                                             core::WriteOptions options = {}) const override;
  [[nodiscard]] core::Status MkdirAll(const std::string& dir, mode_t mode) const override;
  [[nodiscard]] core::Status Mkdir(const std::string& dir, mode_t mode) const override;
  [[nodiscard]] core::Status RemoveStaleTemporaries(const std::string& path) const override;
  [[nodiscard]] core::Status ReplaceWithSymlink(const std::string& target, const std::string& path,
                                                const std::string& temp) const override;
  [[nodiscard]] core::Status WriteInPlace(const std::string& path,
                                          std::string_view bytes) const override;
  [[nodiscard]] core::Status Chmod(const std::string& path, mode_t mode) const override;
  [[nodiscard]] core::Status Remove(const std::string& path) const override;
  [[nodiscard]] core::Status WriteStaged(const std::string& path,
                                         std::string_view bytes) const override;
  // A real run's locks, taken for a change.
  [[nodiscard]] core::Result<core::PathLock> LockPath(const core::Context& ctx,
                                                      const std::string& path) const override;
  [[nodiscard]] core::Result<core::PathLock> TryLockPath(const std::string& path) const override;
  [[nodiscard]] core::Result<core::PathLock> LockNamed(const core::Context& ctx,
                                                       const std::string& name) const override;
  [[nodiscard]] core::Result<bool> WalkBeneath(const std::string& root,
                                               const std::vector<std::string>& steps, bool create,
                                               mode_t mode) const override;
  [[nodiscard]] core::Status RemoveAll(const std::string& path) const override;
  [[nodiscard]] core::Status WriteFileWith(
      const std::string& path, std::string_view bytes, mode_t mode,
      const std::function<core::Status()>& writer) const override;
  [[nodiscard]] core::Result<system::TempFile> CreateTemporary(
      const std::string& pattern) const override;
  [[nodiscard]] core::Status ReplaceWithHardLink(const std::string& existing,
                                                 const std::string& path,
                                                 const std::string& temp) const override;
  [[nodiscard]] core::Status Rename(const std::string& from, const std::string& to) const override;

 private:
  std::shared_ptr<const system::Commander> inner_;
};

// The "run", "service" and "write" steps as lines ("run wipefs -a /dev/loop3",
// "write /etc/fstab 0644"), for comparing a plan with a real run.
std::vector<std::string> StepLines(const std::vector<task::PlanStep>& steps);

// TracedPlan makes the plan of `type` (the handler built by factory, its reads
// through reader) in a child process under strace following every program it starts
// (RunTraced with follow_children), with work_dir holding the trace. Changes lists
// what the trace shows changed (ChangesInTrace with `readers`, no directory allowed);
// Plan is the plan's JSON, or the error's text when Exit is not 0.
struct TracedPlanResult {
  std::string Plan;
  std::vector<std::string> Changes;
  std::string Trace;
  int Exit = -2;
};
TracedPlanResult TracedPlan(const task::PlanTask::Factory& factory, const std::string& type,
                            std::shared_ptr<const system::Commander> reader,
                            const task::Params& params, const std::string& work_dir,
                            const std::vector<std::string>& readers);

// The steps of a plan's JSON document.
std::vector<task::PlanStep> StepsOfPlan(const std::string& plan_json);

}  // namespace kelpo::testing
