// SpawnArgs builds the argument and environment arrays that posix_spawn takes, for
// tests that start the agent's own binaries.
#pragma once

#include <string>
#include <vector>

namespace kelpo::testing {

// SpawnArgs owns the strings and the null-terminated pointer arrays over them.
// The environment is this process's own without any KELPO_AGENT_ variable, so that
// a test sees only the settings it passes, followed by `env` (NAME=value), whose
// names replace those of this process (PATH, say).
class SpawnArgs {
 public:
  SpawnArgs(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env);
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  char* const* Argv() { return argv_.data(); }
  char* const* Envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace kelpo::testing
