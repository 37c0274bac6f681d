/*
 * Finds a handler by its type text and runs it until it succeeds, its attempts are used up, an
 * error is final or the caller's context ends. Runner::Run does the lookup, policyFor picks the
 * policy, runWithPolicy drives the attempts and runOnce gives each one its deadline. The handler
 * map is filled in NewRunner and only read afterwards. The one mutable state outside a call is the
 * task id, kept per thread and managed by TaskIDScope.
 */
#include "internal/agent/task/task.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace kelpo::task {
namespace {

// Task and Policied are unrelated bases, so the cast looks across the handler's real type. A
// declared policy is normalized here because runWithPolicy needs at least one attempt: with none,
// its loop would leave `last` empty.
RunPolicy policyFor(const Task& handler) {
  if (const auto* p = dynamic_cast<const Policied*>(&handler)) return p->Policy().normalize();
  return DefaultPolicy();
}

// One attempt, under its own deadline when the policy has a time-out. The handler is
// never interrupted: it is expected to notice the ended context and return.
core::Result<std::string> runOnce(const Task& handler, const RunPolicy& policy,
                                  const core::Context& ctx, const Params& params,
                                  const core::LogFunc& log) {
  if (policy.Timeout <= core::Duration::zero()) return handler.Run(ctx, params, log);
  core::Context attempt = core::Context::WithTimeout(ctx, policy.Timeout);
  auto result = handler.Run(attempt, params, log);
  attempt.Cancel();  // releases the deadline timer at once
  return result;
}

// Waits for the pause; false when the caller's context ended first.
bool sleep(const core::Context& ctx, core::Duration pause) { return ctx.WaitFor(pause); }

// The run's final error after `attempts` attempts: a single-attempt policy passes
// the handler's error on unchanged.
std::unexpected<core::Error> failed(const std::string& type, const RunPolicy& policy, int attempts,
                                    const core::Error& last) {
  if (policy.MaxAttempts == 1) return core::Fail(last);
  return core::Fail(
      core::Wrap(last, "task {} failed after {} attempts", core::Quote(type), attempts));
}

// The pause is logged before it is waited out and doubled only afterwards, so the first one equals
// Backoff. The default policy pauses 2 s, then 4 s.
core::Result<std::string> runWithPolicy(const Task& handler, const std::string& type,
                                        const RunPolicy& policy, const core::Context& ctx,
                                        const Params& params, const core::LogFunc& log) {
  core::Duration pause = policy.Backoff;
  std::optional<core::Error> last;
  for (int n = 1; n <= policy.MaxAttempts; ++n) {
    auto result = runOnce(handler, policy, ctx, params, log);
    if (result) return result;
    last = result.error();
    // This asks the caller's context, not the attempt's: an attempt that merely timed out leaves
    // it alive and is retried.
    if (ctx.Done()) return core::Fail(*last);
    // A refusal that no retry can change ends the run now, as the last attempt would.
    if (last->Is(core::ErrorKind::kFinal)) return failed(type, policy, n, *last);
    if (n < policy.MaxAttempts) {
      log(fmt::format("task {} attempt {}/{} failed: {}; retrying in {}", core::Quote(type), n,
                      policy.MaxAttempts, *last, core::FormatDuration(pause)));
      if (!sleep(ctx, pause)) return core::Fail(*last);
      // A pause too long to double (or zero) stays as it is.
      if (pause > core::Duration::zero() && pause <= core::Duration::max() / 2) pause *= 2;
      // Capping follows the doubling: with a 30 s cap, 16 s becomes 32 s and is cut to 30 s. The
      // first pause needs no check, as normalize raises a lower cap to Backoff.
      if (policy.BackoffMax > core::Duration::zero() && pause > policy.BackoffMax) {
        pause = policy.BackoffMax;
      }
    }
  }
  return failed(type, policy, policy.MaxAttempts, *last);
}

}  // namespace

std::string Param(const Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

// Timeout stays as given, since runOnce takes zero and negative values alike as no limit.
RunPolicy RunPolicy::normalize() const {
  RunPolicy p = *this;
  if (p.MaxAttempts <= 0) p.MaxAttempts = 1;
  if (p.Backoff < core::Duration::zero()) p.Backoff = core::Duration::zero();
  if (p.BackoffMax > core::Duration::zero() && p.BackoffMax < p.Backoff) p.BackoffMax = p.Backoff;
  return p;
}

RunPolicy DefaultPolicy() {
  return RunPolicy{
      .MaxAttempts = 3,
      .Timeout = std::chrono::minutes(20),
      .Backoff = std::chrono::seconds(2),
      .BackoffMax = std::chrono::seconds(30),
  };
}

const core::Error& UnknownTask() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const auto* sentinel = new core::Error("task: unknown type");
  return *sentinel;
}

core::Error ErrUnknownTask(std::string_view type) {
  return core::Error::Wrap(fmt::format("task: unknown type {}", core::Quote(type)), UnknownTask());
}

const core::Error& ResultDeferred() {
  static const auto* sentinel = new core::Error("task: result deferred");
  return *sentinel;
}

core::Error ErrResultDeferred(std::string_view why) {
  return core::Error::Wrap(fmt::format("task: result deferred: {}", why), ResultDeferred());
}

namespace {
thread_local std::string currentTaskID;
}  // namespace

std::string CurrentTaskID() { return currentTaskID; }

// Keeping the replaced id lets scopes nest: the inner one's end brings the outer id back. A scope
// must therefore end on the thread that created it.
TaskIDScope::TaskIDScope(std::string id) : previous_(std::exchange(currentTaskID, std::move(id))) {}

TaskIDScope::~TaskIDScope() { currentTaskID = std::move(previous_); }

Runner Runner::NewRunner(std::vector<std::shared_ptr<const Task>> handlers) {
  Runner r;
  for (auto& h : handlers) {
    // Null handlers are skipped. The move is only a cast here, so Type() still reads a valid
    // pointer.
    if (h) r.handlers_.insert_or_assign(h->Type(), std::move(h));
  }
  return r;
}

core::Result<std::string> Runner::Run(const core::Context& ctx, std::string_view type,
                                      const Params& params, const core::LogFunc& log) const {
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return core::Fail(ErrUnknownTask(type));
  const Task& handler = *it->second;
  return runWithPolicy(handler, it->first, policyFor(handler), ctx, params, log);
}

std::vector<std::string> Runner::Types() const {
  std::vector<std::string> types;
  types.reserve(handlers_.size());
  for (const auto& [type, handler] : handlers_) types.push_back(type);
  return types;
}

}  // namespace kelpo::task
