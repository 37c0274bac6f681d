/*
 * Fills the two string vectors completely before taking any pointer into them. The order matters:
 * a vector that grows moves its strings, and a short string keeps its characters inside itself, so
 * earlier pointers would dangle.
 */
#include "internal/testing/spawn_args.h"

#include <cstring>
#include <string_view>

extern char** environ;

namespace kelpo::testing {

SpawnArgs::SpawnArgs(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  args_.push_back(program);
  args_.insert(args_.end(), args.begin(), args.end());
  // Compares up to the first '='; an entry without one is compared whole, so "PATH=/bin" and
  // "PATH" match.
  auto named = [](std::string_view entry, std::string_view other) {
    return entry.substr(0, entry.find('=')) == other.substr(0, other.find('='));
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELPO_AGENT_", 12) == 0) continue;
    // A name the test sets is taken from `env` alone: a program reads the first.
    bool replaced = false;
    for (const auto& add : env) replaced = replaced || named(*e, add);
    if (!replaced) env_.emplace_back(*e);
  }
  env_.insert(env_.end(), env.begin(), env.end());
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

}  // namespace kelpo::testing
