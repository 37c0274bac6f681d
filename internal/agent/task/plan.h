// Plans: a task run with every change recorded instead of made. The recorder is
// both the commander and the file layer of the handler being planned, so that its
// reads and probes run for real and nothing that changes the node ever starts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/system/files.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::task {

// PlanStep is one change a plan would make, in order. Kind is "run" or "service" (a
// systemctl or systemd-run call) with Argv, "write" with Path, Mode and Diff (or
// Directory, SymlinkTo, HardLinkTo or RenamedFrom), or "remove" with Path. KnownAfter
// names the earlier change whose outcome the step's input depends on.
struct PlanStep {
  std::string Kind;
  std::vector<std::string> Argv;
  // Names only: the values carry secrets.
  std::vector<std::string> EnvNames;
  std::string Path;
  std::string Mode;
  std::string Diff;
  bool Directory = false;
  std::string SymlinkTo;
  // Only the permission bits change.
  bool ModeOnly = false;
  std::string KnownAfter;
  // Path becomes a second name of HardLinkTo, or the file RenamedFrom moved there.
  std::string HardLinkTo;
  std::string RenamedFrom;

  void WriteJSON(core::JsonWriter& w) const;
};

// Recorder records every change of one plan. Read runs through `reader`; Run and
// RunWithEnv record a step and succeed without starting anything; the Files methods
// record a step (against the file's current content) and change nothing. A read
// that names a path or device an earlier recorded change named is not run: its
// outcome is only known after that change (KnownAfter). Safe for concurrent use.
class Recorder : public system::Commander, public system::Files {
 public:
  explicit Recorder(std::shared_ptr<const system::Commander> reader = nullptr);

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
  std::string KnownAfter(const std::vector<std::string>& args) const override;
  const system::Files& Fs() const override { return *this; }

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
  // Records the file a handler would fill through its descriptor: it is not made (no
  // descriptor, the pattern as its path). The plan has no content for it, and the
  // handler goes on only once it has checked what it wrote there, so every step
  // recorded after it is known only after it.
  [[nodiscard]] core::Result<system::TempFile> CreateTemporary(
      const std::string& pattern) const override;
  [[nodiscard]] core::Status ReplaceWithHardLink(const std::string& existing,
                                                 const std::string& path,
                                                 const std::string& temp) const override;
  [[nodiscard]] core::Status Rename(const std::string& from, const std::string& to) const override;

  std::vector<PlanStep> Steps() const;

  // WriteStaged records a write of mode 0600, refused where the real write would
  // refuse what is found at the name (a link, a foreign file, ...).
  [[nodiscard]] core::Status WriteStaged(const std::string& path,
                                         std::string_view bytes) const override;

  // The locks are taken as looks (core::LockUse::kLook): a plan waits while a task
  // changes what a lock guards, and creates and writes nothing.
  [[nodiscard]] core::Result<core::PathLock> LockPath(const core::Context& ctx,
                                                      const std::string& path) const override;
  [[nodiscard]] core::Result<core::PathLock> TryLockPath(const std::string& path) const override;
  [[nodiscard]] core::Result<core::PathLock> LockNamed(const core::Context& ctx,
                                                       const std::string& name) const override;

  // The steps that would be missing are recorded as made directories; links and
  // other refusals fail as the real walk fails.
  [[nodiscard]] core::Result<bool> WalkBeneath(const std::string& root,
                                               const std::vector<std::string>& steps, bool create,
                                               mode_t mode) const override;
  // One "remove" step for the whole tree, after the walk has found nothing the real
  // removal would refuse; known after the change (an unmount) that a path names.
  [[nodiscard]] core::Status RemoveAll(const std::string& path) const override;
  [[nodiscard]] core::Status WriteFileWith(
      const std::string& path, std::string_view bytes, mode_t mode,
      const std::function<core::Status()>& writer) const override;

 private:
  void record(PlanStep step) const;
  // Whether dir exists, or the plan has recorded it as made.
  bool dirMade(const std::string& dir) const;

  std::shared_ptr<const system::Commander> reader_;
  mutable std::mutex mu_;
  mutable std::vector<PlanStep> steps_;
  // Directories the plan has recorded as made: a later MkdirAll below one of them
  // records only what lies below.
  mutable std::set<std::string> made_dirs_;
  // Files recorded by CreateTemporary (their mode as the plan has changed it), and
  // the change that every later step is known only after.
  mutable std::map<std::string, mode_t> unfilled_;
  mutable std::string after_;
};

// UnifiedDiff is `diff -u` of two texts with three lines of context, headed
// "--- PATH" and "+++ PATH"; empty when they are equal. For a secret file (one only
// its owner may read) every line that may hold a secret shows as "(secret)", and a
// key's value as "Name = (secret)": a plan's output is no place for a private key.
std::string UnifiedDiff(const std::string& path, const std::string& before,
                        const std::string& after, bool secret = false);

// Every log line of a plan begins with this.
inline constexpr std::string_view kPlanLogPrefix = "plan: ";

// PlanTask is the task "task-plan": its parameter plan_type names the type to plan
// and its other parameters are that type's. The result is the plan as JSON:
// {"plan_type":T,"steps":[...]}, or {"plan_type":T,"cannot_plan":REASON} for a type
// that cannot be planned, which then never runs. A refused parameter or a guard's
// refusal fails the plan as it would fail the task. Every line the plan logs, the
// handler's own included, begins with kPlanLogPrefix.
class PlanTask : public Task, public Policied {
 public:
  // Builds the handler of a type with the given commander, or null for an unknown
  // type.
  using Factory = std::function<std::shared_ptr<const Task>(
      const std::string& type, std::shared_ptr<const system::Commander> cmd)>;

  // Only the types in `plannable` are planned: every change they make goes through
  // their commander and file layer. Any other type answers cannot_plan, with its
  // entry of `reasons` or a general one.
  PlanTask(Factory factory, std::set<std::string> plannable,
           std::map<std::string, std::string> reasons)
      : factory_(std::move(factory)),
        plannable_(std::move(plannable)),
        reasons_(std::move(reasons)) {}

  std::string Type() const override { return "task-plan"; }
  RunPolicy Policy() const override;
  [[nodiscard]] core::Result<std::string> Run(const core::Context& ctx, const Params& params,
                                              const core::LogFunc& log) const override;

  // The commander that runs the plan's reads; empty: Exec.
  std::shared_ptr<const system::Commander> Cmd;

 private:
  Factory factory_;
  std::set<std::string> plannable_;
  std::map<std::string, std::string> reasons_;
};

// PlanText renders a plan's JSON as readable lines for a terminal.
std::string PlanText(const std::string& plan_json);

}  // namespace kelpo::task
