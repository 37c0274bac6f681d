#include "internal/testing/stub_task.h"

#include <utility>

namespace kelpo::testing {
namespace {

// The runner looks for a policy through task::Policied, so a handler without one
// must not derive from it at all.
class unpolicied : public task::Task {
 public:
  unpolicied(std::string type, StubTask::RunFunc run)
      : type_(std::move(type)), run_(std::move(run)) {}
  std::string Type() const override { return type_; }
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override {
    return run_(ctx, params, log);
  }

 private:
  std::string type_;
  StubTask::RunFunc run_;
};

}  // namespace

StubTask::StubTask(std::string type, RunFunc run, task::RunPolicy policy)
    : type_(std::move(type)), run_(std::move(run)), policy_(policy) {}

std::shared_ptr<const task::Task> StubTask::WithoutPolicy(std::string type, RunFunc run) {
  return std::make_shared<unpolicied>(std::move(type), std::move(run));
}

core::Result<std::string> StubTask::Run(const core::Context& ctx, const task::Params& params,
                                        const core::LogFunc& log) const {
  ++runs_;
  return run_(ctx, params, log);
}

}  // namespace kelpo::testing
