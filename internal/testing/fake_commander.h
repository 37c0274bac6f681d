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
  // The NAME=value entries given to RunWithEnv for this run alone; empty for Run.
  std::vector<std::string> env{};
  // "program arg1 arg2 ..." joined with single spaces, for compact assertions; the
  // environment is not part of it.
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
  // When set, Run waits until its context ends and fails as Exec does when the
  // context kills the program: "PROGRAM: signal: killed", and the last line.
  bool block_until_done = false;
};

class FakeCommander : public system::Commander {
 public:
  // A rule is the program's whole name followed by none or more leading arguments,
  // separated by single spaces: "ip" matches every call of ip but not of ipset, "ip
  // -o addr" every call of ip whose first arguments are -o and addr. The first rule
  // that matches wins; calls matching no rule go to OnAny's function, or succeed
  // silently when there is none.
  void On(std::string rule, FakeReply reply);
  // A sequence: the rule's first call gets the first reply, the next call the next
  // one, and once they are used up every further call gets the last.
  void OnSequence(std::string rule, std::vector<FakeReply> replies);
  // Replies to every call that no On rule matches, with full control. The function
  // may be called from several threads at once.
  void OnAny(std::function<FakeReply(const FakeCall&)> fn);

  // As Exec, refuses a context that has already ended ("PROGRAM: context canceled")
  // and records nothing then. Otherwise records the call and plays back the reply:
  // its lines through `log` (outside the fake's lock), then its result, with the
  // error texts Exec would give.
  [[nodiscard]] core::Status Run(const core::Context& ctx, const core::LogFunc& log,
                                 const std::string& program,
                                 const std::vector<std::string>& args) const override;
  // As Run, and records `env` in the call.
  [[nodiscard]] core::Status RunWithEnv(const core::Context& ctx, const core::LogFunc& log,
                                        const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) const override;

  std::vector<FakeCall> Calls() const;
  // Calls() as lines.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<FakeCall> calls_;
  struct scriptedRule {
    std::vector<std::string> words;
    std::vector<FakeReply> replies;
    mutable size_t used = 0;
  };
  std::vector<scriptedRule> rules_;
  std::function<FakeReply(const FakeCall&)> any_;
};

// RunForReal runs the call with Exec, its environment entries too, for at most a
// minute, and gives what it did as a reply: its lines, its error text and its exit
// status. For a fake that lets some programs run for real.
FakeReply RunForReal(const FakeCall& call);

}  // namespace kelpo::testing
