/*
 * Plays scripted runs of programs. Rules are kept in the order they were added, and RunWithEnv,
 * which Run also goes through, records the call and picks its reply under mu_, then releases the
 * lock before it logs, waits or builds the result. RunForReal works the other way round: it turns
 * an actual run into a reply that an OnAny function can return.
 */
#include "internal/testing/fake_commander.h"

#include <signal.h>

#include <chrono>

#include "internal/core/text.h"

namespace kelpo::testing {
namespace {

// Splits at every single space and gives at least one word: "ip -o addr" gives three, "" gives one
// empty word. A double space gives an empty word, which matches only an empty argument.
std::vector<std::string> splitWords(const std::string& rule) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t sp = rule.find(' ', start);
    words.push_back(rule.substr(start, sp - start));
    if (sp == std::string::npos) return words;
    start = sp + 1;
  }
}

// The length check comes before the loop and keeps args[i - 1] in range: "ip -o addr" needs a call
// with at least two arguments.
bool matches(const std::vector<std::string>& words, const FakeCall& call) {
  if (words.empty() || words[0] != call.program || words.size() - 1 > call.args.size()) {
    return false;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != call.args[i - 1]) return false;
  }
  return true;
}

}  // namespace

std::string FakeCall::Line() const {
  std::string line = program;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

void FakeCommander::On(std::string rule, FakeReply reply) {
  OnSequence(std::move(rule), {std::move(reply)});
}

void FakeCommander::OnSequence(std::string rule, std::vector<FakeReply> replies) {
  // Keeps every rule at one reply or more, since the pick in RunWithEnv computes size() - 1, which
  // would wrap at zero. The added default reply is a silent success.
  if (replies.empty()) replies.emplace_back();
  std::lock_guard lock(mu_);
  rules_.push_back({splitWords(rule), std::move(replies)});
}

void FakeCommander::OnAny(std::function<FakeReply(const FakeCall&)> fn) {
  std::lock_guard lock(mu_);
  any_ = std::move(fn);
}

core::Status FakeCommander::Run(const core::Context& ctx, const core::LogFunc& log,
                                const std::string& program,
                                const std::vector<std::string>& args) const {
  return RunWithEnv(ctx, log, program, args, {});
}

core::Status FakeCommander::RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                       const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) const {
  if (auto err = ctx.Err()) return core::Fail(system::RunError(program, *err, {}));
  FakeCall call{program, args, env};
  FakeReply reply;
  std::function<FakeReply(const FakeCall&)> any;
  bool matched = false;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    for (const auto& r : rules_) {
      if (!matches(r.words, call)) continue;
      // With two replies, used values 0, 1, 2 pick entries 0, 1, 1. The reply is copied, so a rule
      // added after the lock is released cannot disturb it.
      reply = r.replies[std::min(r.used, r.replies.size() - 1)];
      ++r.used;
      matched = true;
      break;
    }
    // Copied out to be called without mu_, so the function may itself call Calls() or Lines()
    // without deadlocking.
    if (!matched) any = any_;
  }
  if (!matched && any) reply = any(call);

  std::string_view last;
  for (const auto& l : reply.lines) {
    log(l);
    if (!core::TrimSpace(l).empty()) last = core::TrimSpace(l);
  }
  // Comes before the exit status and error checks, so a blocking reply ignores both.
  if (reply.block_until_done) {
    ctx.Wait();
    return core::Fail(system::RunError(program, system::SignalError(SIGKILL), last));
  }
  if (reply.exit_status != 0) {
    core::Error cause = system::ExitStatusError(reply.exit_status);
    if (!reply.error.empty()) return core::Fail(core::Error::Wrap(reply.error, cause));
    return core::Fail(system::RunError(program, cause, last));
  }
  if (!reply.error.empty()) return core::Fail(core::Error(reply.error));
  return {};
}

std::vector<FakeCall> FakeCommander::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCommander::Lines() const {
  // Reads calls_ directly, because Calls() would lock mu_ a second time.
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(calls_.size());
  for (const auto& c : calls_) lines.push_back(c.Line());
  return lines;
}

FakeReply RunForReal(const FakeCall& call) {
  FakeReply reply;
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(1));
  auto st = system::Exec().RunWithEnv(
      ctx, [&](std::string_view line) { reply.lines.emplace_back(line); }, call.program, call.args,
      call.env);
  // A failure with no exit status in its chain leaves exit_status at 0, so a replay then fails
  // with the error text alone.
  if (!st) {
    reply.error = st.error().Message();
    if (const core::Error* exit = st.error().Find(core::ErrorKind::kExitStatus)) {
      reply.exit_status = exit->Code();
    }
  }
  return reply;
}

}  // namespace kelpo::testing
