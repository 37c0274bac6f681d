/*
 * Runs each change twice in a row: task::Recorder notes it as a plan step, then inner_ (commands)
 * or system::SystemFiles (files) carries it out, and an error from the first half returns before
 * anything is changed. Reads and locks skip the recording half. TracedPlan produces the other side
 * of a comparison: it runs the planner in a traced child and collects the answer and the trace
 * from files in work_dir. StepsOfPlan turns that answer back into PlanStep values, and StepLines
 * reduces steps from either side to plain lines that can be compared.
 */
#include "internal/testing/applying_recorder.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/traced_run.h"

namespace kelpo::testing {

// The base takes a copy of inner rather than a move, because bases are initialised before members
// and inner_ still needs the pointer afterwards.
ApplyingRecorder::ApplyingRecorder(std::shared_ptr<const system::Commander> inner)
    : task::Recorder(inner), inner_(system::OrExec(inner)) {}

core::Status ApplyingRecorder::Run(const core::Context& ctx, const core::LogFunc& log,
                                   const std::string& program,
                                   const std::vector<std::string>& args) const {
  // A failure to record returns here, so no command runs without its step. The reverse can happen:
  // a command that fails has already been recorded.
  KELPO_RETURN_IF_ERROR(task::Recorder::Run(ctx, log, program, args));
  return inner_->Run(ctx, log, program, args);
}

core::Status ApplyingRecorder::RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                          const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::RunWithEnv(ctx, log, program, args, env));
  return inner_->RunWithEnv(ctx, log, program, args, env);
}

// Makes no step, so a command that only looks at the system never shows up in a comparison with a
// plan.
core::Status ApplyingRecorder::Read(const core::Context& ctx, const core::LogFunc& log,
                                    const std::string& program,
                                    const std::vector<std::string>& args) const {
  return inner_->Read(ctx, log, program, args);
}

core::Status ApplyingRecorder::WriteFileAtomic(const std::string& path, std::string_view bytes,
                                               mode_t mode, core::WriteOptions options) const {
  // The order matters: the recorder diffs the new bytes against the content the path has now.
  // After the real write it would compare the new content with itself.
  KELPO_RETURN_IF_ERROR(task::Recorder::WriteFileAtomic(path, bytes, mode, options));
  return system::SystemFiles().WriteFileAtomic(path, bytes, mode, options);
}

core::Status ApplyingRecorder::MkdirAll(const std::string& dir, mode_t mode) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::MkdirAll(dir, mode));
  return system::SystemFiles().MkdirAll(dir, mode);
}

core::Status ApplyingRecorder::Mkdir(const std::string& dir, mode_t mode) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::Mkdir(dir, mode));
  return system::SystemFiles().Mkdir(dir, mode);
}

core::Status ApplyingRecorder::RemoveStaleTemporaries(const std::string& path) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::RemoveStaleTemporaries(path));
  return system::SystemFiles().RemoveStaleTemporaries(path);
}

core::Status ApplyingRecorder::ReplaceWithSymlink(const std::string& target,
                                                  const std::string& path,
                                                  const std::string& temp) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::ReplaceWithSymlink(target, path, temp));
  return system::SystemFiles().ReplaceWithSymlink(target, path, temp);
}

core::Status ApplyingRecorder::WriteInPlace(const std::string& path, std::string_view bytes) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::WriteInPlace(path, bytes));
  return system::SystemFiles().WriteInPlace(path, bytes);
}

core::Status ApplyingRecorder::Chmod(const std::string& path, mode_t mode) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::Chmod(path, mode));
  return system::SystemFiles().Chmod(path, mode);
}

core::Status ApplyingRecorder::Remove(const std::string& path) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::Remove(path));
  return system::SystemFiles().Remove(path);
}

core::Status ApplyingRecorder::WriteStaged(const std::string& path, std::string_view bytes) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::WriteStaged(path, bytes));
  return system::SystemFiles().WriteStaged(path, bytes);
}

// Goes straight to the file layer, as do the two lock methods below, so the caller holds a real
// lock and no step is recorded for it.
core::Result<core::PathLock> ApplyingRecorder::LockPath(const core::Context& ctx,
                                                        const std::string& path) const {
  return system::SystemFiles().LockPath(ctx, path);
}

core::Result<core::PathLock> ApplyingRecorder::TryLockPath(const std::string& path) const {
  return system::SystemFiles().TryLockPath(path);
}

core::Result<core::PathLock> ApplyingRecorder::LockNamed(const core::Context& ctx,
                                                         const std::string& name) const {
  return system::SystemFiles().LockNamed(ctx, name);
}

core::Result<bool> ApplyingRecorder::WalkBeneath(const std::string& root,
                                                 const std::vector<std::string>& steps, bool create,
                                                 mode_t mode) const {
  auto planned = task::Recorder::WalkBeneath(root, steps, create, mode);
  // This tests for an error, not for the bool inside: a planned value of false still goes on to
  // the real walk. The planned value itself is dropped, and the caller gets what the real walk
  // found.
  if (!planned) return planned;
  return system::SystemFiles().WalkBeneath(root, steps, create, mode);
}

core::Status ApplyingRecorder::RemoveAll(const std::string& path) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::RemoveAll(path));
  return system::SystemFiles().RemoveAll(path);
}

core::Status ApplyingRecorder::WriteFileWith(const std::string& path, std::string_view bytes,
                                             mode_t mode,
                                             const std::function<core::Status()>& writer) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::WriteFileWith(path, bytes, mode, writer));
  return system::SystemFiles().WriteFileWith(path, bytes, mode, writer);
}

core::Result<system::TempFile> ApplyingRecorder::CreateTemporary(const std::string& pattern) const {
  // Only the recorder's error is used. Its own TempFile lives no longer than this if statement,
  // and the caller receives the one the file layer creates.
  if (auto recorded = task::Recorder::CreateTemporary(pattern); !recorded) {
    return core::Fail(recorded.error());
  }
  return system::SystemFiles().CreateTemporary(pattern);
}

core::Status ApplyingRecorder::ReplaceWithHardLink(const std::string& existing,
                                                   const std::string& path,
                                                   const std::string& temp) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::ReplaceWithHardLink(existing, path, temp));
  return system::SystemFiles().ReplaceWithHardLink(existing, path, temp);
}

core::Status ApplyingRecorder::Rename(const std::string& from, const std::string& to) const {
  KELPO_RETURN_IF_ERROR(task::Recorder::Rename(from, to));
  return system::SystemFiles().Rename(from, to);
}

// Keeps order and duplicates, and drops steps of other kinds. Diff and KnownAfter are left out, so
// two writes of different bytes to one path with the same mode give equal lines. Arguments are
// joined by single spaces, so {"a b"} and {"a", "b"} look the same too.
std::vector<std::string> StepLines(const std::vector<task::PlanStep>& steps) {
  std::vector<std::string> lines;
  for (const auto& step : steps) {
    if (step.Kind == "run" || step.Kind == "service") {
      lines.push_back(step.Kind + " " + core::Join(step.Argv, " "));
    } else if (step.Kind == "write") {
      lines.push_back("write " + step.Path + " " + step.Mode);
    }
  }
  return lines;
}

TracedPlanResult TracedPlan(const task::PlanTask::Factory& factory, const std::string& type,
                            std::shared_ptr<const system::Commander> reader,
                            const task::Params& params, const std::string& work_dir,
                            const std::vector<std::string>& readers) {
  task::PlanTask planner(factory, {type}, {});
  planner.Cmd = std::move(reader);
  // Works on a copy because params is const; a plan_type the caller had put there is replaced by
  // type.
  task::Params with_type = params;
  with_type["plan_type"] = type;
  const std::string out = work_dir + "/plan.json";
  const std::string trace = work_dir + "/plan.trace";
  TracedPlanResult result;
  // Only the traced run plans: a plan made before strace attaches could change the
  // node unseen. Its answer goes out through a descriptor opened before that, since
  // writing to an open descriptor is no call the trace counts.
  core::Fd answer;
  result.Exit = RunTraced(
      [&](bool warm_up) {
        // The warm-up call only opens the descriptor, and the later call writes through it, so
        // answer has to live outside the lambda. O_TRUNC empties a plan.json left by an earlier
        // call with the same work_dir, which could otherwise be taken for this run's answer.
        if (warm_up) {
          answer.Reset(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
          return answer.Valid();
        }
        auto plan = planner.Run(core::Context::Background(), with_type, [](std::string_view) {});
        // A failed plan still writes its error text before the lambda returns false, so the reason
        // reaches result.Plan and not just a non-zero Exit.
        const std::string text = plan ? *plan : plan.error().Message();
        if (!core::WriteAll(answer.Get(), text, out)) return false;
        return plan.has_value();
      },
      kChangingCalls, "", trace, true);
  // A file that cannot be read becomes an empty string here, so look at Exit before trusting an
  // empty Plan or Trace.
  result.Plan = core::ReadFile(out).value_or("");
  result.Trace = core::ReadFile(trace).value_or("");
  result.Changes = ChangesInTrace(trace, readers, {});
  return result;
}

std::vector<task::PlanStep> StepsOfPlan(const std::string& plan_json) {
  std::vector<task::PlanStep> steps;
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object. An
  // error text or an empty Plan therefore yields no steps, just as a plan without changes does;
  // callers that care must check Exit first.
  const nlohmann::json doc = nlohmann::json::parse(plan_json, nullptr, false);
  if (!doc.is_object() || !doc.contains("steps")) return steps;
  for (const auto& s : doc["steps"]) {
    task::PlanStep step;
    // value() falls back to the default only when the key is absent; a key present with another
    // type, such as a number for "kind", throws nlohmann's type_error.
    step.Kind = s.value("kind", "");
    // Steps without "argv" keep an empty Argv. When present, it must be an array of strings, or
    // get throws.
    if (s.contains("argv")) step.Argv = s["argv"].get<std::vector<std::string>>();
    step.Path = s.value("path", "");
    step.Mode = s.value("mode", "");
    step.Diff = s.value("diff", "");
    step.KnownAfter = s.value("known_after", "");
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace kelpo::testing
