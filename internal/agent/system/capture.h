// The two log callbacks that handlers give the Commander besides the task's own:
// one that collects a tool's output for parsing, one that drops it.
#pragma once

#include <string>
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

  bool ok() const { return Err.has_value(); }
};

// capture runs the program through cmd with a callback that collects each line;
// nothing reaches the task's log. Callers trim or split the text as their parser
// needs; a caller that wants no text on failure ignores it.
[[nodiscard]] Captured capture(const core::Context& ctx, const Commander& cmd,
                               const std::string& program, const std::vector<std::string>& args);

// The text split back into its lines (without their "\n").
std::vector<std::string> Lines(const std::string& text);

}  // namespace kelpo::system
