// FakeCommander stands in for the command runner where a program cannot run on the
// test machine. It records every call and plays back scripted results.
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
  std::vector<std::string> lines;
  // Empty: success. Otherwise the error that Run returns, verbatim.
  std::string error;
  // When set, Run waits until its context ends and fails with the context's error
  // (formatted as Exec would: "PROGRAM: CAUSE").
  bool block_until_done = false;
};

class FakeCommander : public system::Commander {
 public:
  // Replies are matched by the call's Line() prefix: the first rule whose prefix
  // matches wins; calls matching no rule succeed silently.
  void On(std::string line_prefix, FakeReply reply);
  // Replies to any call, with full control.
  void OnAny(std::function<FakeReply(const FakeCall&)> fn);

  core::Status Run(const core::Context& ctx, const core::LogFunc& log, const std::string& program,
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
