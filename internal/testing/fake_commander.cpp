#include "internal/testing/fake_commander.h"

#include "internal/core/text.h"

namespace kelpo::testing {

std::string FakeCall::Line() const {
  std::string line = program;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

void FakeCommander::On(std::string line_prefix, FakeReply reply) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(line_prefix), std::move(reply));
}

void FakeCommander::OnAny(std::function<FakeReply(const FakeCall&)> fn) {
  std::lock_guard lock(mu_);
  any_ = std::move(fn);
}

core::Status FakeCommander::Run(const core::Context& ctx, const core::LogFunc& log,
                                const std::string& program,
                                const std::vector<std::string>& args) const {
  FakeCall call{program, args};
  std::string line = call.Line();
  FakeReply reply;
  std::function<FakeReply(const FakeCall&)> any;
  bool matched = false;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    for (const auto& [prefix, r] : rules_) {
      if (line.starts_with(prefix)) {
        reply = r;
        matched = true;
        break;
      }
    }
    if (!matched) any = any_;
  }
  if (!matched && any) reply = any(call);

  std::string_view last;
  for (const auto& l : reply.lines) {
    if (log) log(l);
    if (!core::TrimSpace(l).empty()) last = core::TrimSpace(l);
  }
  if (reply.block_until_done) {
    ctx.Wait();
    core::Error cause = *ctx.Err();
    return core::Fail(core::Wrapf(cause, "{}: {}", program, cause));
  }
  if (reply.exit_status != 0) {
    core::Error cause = system::ExitStatusError(reply.exit_status);
    if (!reply.error.empty()) return core::Fail(core::Error::Wrap(reply.error, cause));
    if (last.empty()) return core::Fail(core::Wrapf(cause, "{}: {}", program, cause));
    return core::Fail(core::Wrapf(cause, "{}: {}: {}", program, cause, last));
  }
  if (!reply.error.empty()) return core::Fail(core::Error(reply.error));
  return {};
}

std::vector<FakeCall> FakeCommander::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCommander::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(calls_.size());
  for (const auto& c : calls_) lines.push_back(c.Line());
  return lines;
}

}  // namespace kelpo::testing
