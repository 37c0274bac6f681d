// The two log callbacks that handlers give the Commander besides the task's own:
// one that collects a tool's output for parsing, one that drops it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/core/log_func.h"

namespace kelpo::system {

// discard drops every line: for commands whose output must not reach the task log
// (probes of the state producers, quota tools, "command -v" checks).
extern const core::LogFunc discard;

// Captured is the output of one run and how the run ended.
struct Captured {
  // Every output line followed by "\n", in order; kept when the run failed too.
  std::string Text;
  // The run's error as the Commander gave it, or success.
  core::Status Err;
  // In a plan, the earlier change that this read depends on; Text is then a
  // placeholder that names it and the read was not run.
  std::string KnownAfter;

  bool ok() const { return Err.has_value(); }
};

// capture runs a program that may change the node (Commander::Run) through cmd with a
// callback that collects each line; nothing reaches the task's log. Callers trim or split the text
// as their parser needs; a caller that wants no text on failure ignores it.
[[nodiscard]] Captured capture(const core::Context& ctx, const Commander& cmd,
                               const std::string& program, const std::vector<std::string>& args);

// probe is capture for a program that only reads the node (Commander::Read): a plan
// runs it for real, unless it reads what an earlier recorded change would have made
// (Captured::KnownAfter).
[[nodiscard]] Captured probe(const core::Context& ctx, const Commander& cmd,
                             const std::string& program, const std::vector<std::string>& args);

// KnownAfterText is the placeholder a plan puts where a value read after `change`
// would stand: "<known after CHANGE>".
std::string KnownAfterText(std::string_view change);

// The text split back into its lines (without their "\n").
std::vector<std::string> Lines(const std::string& text);

}  // namespace kelpo::system
