// RetrySweep: the check that a handler is safe to retry. A scripted machine (a small
// model of the node that the handler's commands change) answers the FakeCommander;
// the handler runs once cleanly, then once per command of that clean run with that
// command failing on the first attempt only, under a run policy that tries again. A
// run that ends in success must leave the machine in the clean run's state with the
// clean run's result; a run may also end in failure. What it must never do is report
// success over a step that the failed attempt left half done.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/testing/fake_commander.h"

namespace kelpo::testing {

// SweepMachine is the node as a handler family sees it. Apply carries out one call
// and gives its reply; with `fail` set the call must fail, and the machine decides how
// much of its effect happens first (none, or what the real tool leaves when it fails
// half way). State is what a clean run and a retried one must agree on. Used from the
// sweep's thread only.
class SweepMachine {
 public:
  virtual ~SweepMachine() = default;
  virtual FakeReply Apply(const FakeCall& call, bool fail) = 0;
  virtual std::string State() const = 0;
};

// The reply of a call that the sweep fails without any effect.
inline FakeReply InjectedFailure() {
  return FakeReply{.lines = {"injected failure"}, .exit_status = 1};
}

// One attempt of the handler on the machine through the commander.
template <typename Machine>
using SweepAttempt = std::function<core::Result<std::string>(
    Machine& machine, const std::shared_ptr<const system::Commander>& cmd)>;

// RetrySweep runs the sweep for machines made by `make` and gives one text per
// violation (empty when the handler is retry-safe). `normalize` maps a result
// document before comparison, for members that report what a run found rather than
// what it did (a retry legitimately finds what the failed attempt did).
template <typename Machine>
std::vector<std::string> RetrySweep(
    const std::function<std::unique_ptr<Machine>()>& make, const SweepAttempt<Machine>& attempt,
    const std::function<std::string(const std::string&)>& normalize = {}, int attempts = 3) {
  std::vector<std::string> violations;
  auto norm = [&](const std::string& r) { return normalize ? normalize(r) : r; };

  // The clean run: how many calls, which result, which end state.
  std::vector<std::string> clean_calls;
  std::string clean_result, clean_state;
  {
    auto m = make();
    auto fake = std::make_shared<FakeCommander>();
    fake->OnAny([&m](const FakeCall& call) { return m->Apply(call, false); });
    auto got = attempt(*m, fake);
    if (!got) return {"the clean run failed: " + got.error().Message()};
    clean_calls = fake->Lines();
    clean_result = norm(*got);
    clean_state = m->State();
  }

  for (size_t failing = 0; failing < clean_calls.size(); ++failing) {
    auto m = make();
    auto fake = std::make_shared<FakeCommander>();
    int attempt_no = 1;
    size_t seen = 0;
    fake->OnAny([&](const FakeCall& call) {
      const bool fail = attempt_no == 1 && seen++ == failing;
      return m->Apply(call, fail);
    });
    core::Result<std::string> got = core::Fail(core::Error("not run"));
    for (; attempt_no <= attempts; ++attempt_no) {
      got = attempt(*m, fake);
      if (got) break;
    }
    if (!got) continue;  // failing is allowed; a false success is not
    const std::string what = fmt::format("failing call {} ({})", failing + 1,
                                         failing < clean_calls.size() ? clean_calls[failing] : "");
    if (norm(*got) != clean_result) {
      violations.push_back(
          fmt::format("{}: result {} instead of {}", what, norm(*got), clean_result));
    }
    if (m->State() != clean_state) {
      violations.push_back(
          fmt::format("{}: end state\n{}\ninstead of\n{}", what, m->State(), clean_state));
    }
  }
  return violations;
}

}  // namespace kelpo::testing
