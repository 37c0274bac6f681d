// StubTask: a stand-in task handler whose Run is a function of the test, for tests of
// what runs handlers (the registry, the connection client, kelpo-task) and for
// benchmarks that need a handler of their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/agent/task/task.h"

namespace kelpo::testing {

// StubTask has the type and run policy it was made with and runs `run` on every
// attempt; the policy defaults to a single attempt without a time limit, so that a
// failure is reported at once. Run may be called from many threads at once, as the
// runner does; `run` must allow that.
class StubTask : public task::Task, public task::Policied {
 public:
  using RunFunc = std::function<core::Result<std::string>(const core::Context&, const task::Params&,
                                                          const core::LogFunc&)>;

  StubTask(std::string type, RunFunc run, task::RunPolicy policy = {.MaxAttempts = 1});

  // A handler like StubTask that declares no policy of its own, so that the runner
  // applies its default.
  static std::shared_ptr<const task::Task> WithoutPolicy(std::string type, RunFunc run);

  std::string Type() const override { return type_; }
  task::RunPolicy Policy() const override { return policy_; }
  [[nodiscard]] core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                              const core::LogFunc& log) const override;

  // How many times Run has been called.
  int Runs() const { return runs_.load(); }

 private:
  std::string type_;
  RunFunc run_;
  task::RunPolicy policy_;
  mutable std::atomic<int> runs_{0};
};

}  // namespace kelpo::testing
