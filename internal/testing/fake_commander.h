// FakeCommander stands in for the command runner where a program cannot run on the
// test machine (systemd as PID 1, package upgrades, ...). It records every call and
// plays back scripted results. Safe for concurrent use.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/system/commander.h"

namespace kelpo::testing {

struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  // "program arg1 arg2 ..." joined with single spaces, for compact assertions.
  std::string Line() const;
};

// A scripted reply: the lines passed to `log`, then the result.
struct FakeReply {
  std::vector<std::string> lines{};
  // Empty: success. Otherwise the error that Run returns, verbatim.
  std::string error{};
  // Non-zero: the run fails with this exit status as its cause, so callers can read
  // it through system::ExitStatusError's kind and code. With `error` empty the
  // message is the one Exec would give: "PROGRAM: exit status N: LAST-LINE", the
  // last non-blank scripted line trimmed, or "PROGRAM: exit status N".
  int exit_status = 0;
  // When set, Run waits until its context ends and fails with "PROGRAM: " followed
  // by the context's error text ("context canceled" or "context deadline exceeded"),
  // which stays in the chain as the cause.
  bool block_until_done = false;
};

class FakeCommander : public system::Commander {
 public:
  // Replies are matched by the call's Line() prefix: the first rule whose prefix
  // matches wins; calls matching no rule go to OnAny's function, or succeed silently
  // when there is none.
  void On(std::string line_prefix, FakeReply reply);
  // Replies to every call that no On rule matches, with full control. The function
  // may be called from several threads at once.
  void OnAny(std::function<FakeReply(const FakeCall&)> fn);

  // Records the call, then plays back the reply: its lines through `log` (outside
  // the fake's lock), then its result.
  [[nodiscard]] core::Status Run(const core::Context& ctx, const core::LogFunc& log,
                                 const std::string& program,
                                 const std::vector<std::string>& args) const override;

  std::vector<FakeCall> Calls() const;
  // Calls() as lines.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<FakeCall> calls_;
  std::vector<std::pair<std::string, FakeReply>> rules_;
  std::function<FakeReply(const FakeCall&)> any_;
};

}  // namespace kelpo::testing
