// Programs started in a mount namespace of their own, with a test's directory mounted
// over a system path (/usr/local/bin, say) that only they see: for running the real
// agent where it would otherwise write to the machine's own files.
#pragma once

#include <string>
#include <vector>

namespace kelpo::testing {

// MountNamespaceAvailable tells whether this process may start programs in a mount
// namespace of their own (root with CAP_SYS_ADMIN).
bool MountNamespaceAvailable();

// Command is a program and its arguments, for ChildProcess.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// WithBindMount is the command that runs `program args` with dir mounted over target
// in a new private mount namespace: the mount is gone with the process and never
// seen outside it. The command execs the program, so its process ID, signals and exit
// status are the program's.
Command WithBindMount(const std::string& dir, const std::string& target, const std::string& program,
                      const std::vector<std::string>& args);

}  // namespace kelpo::testing
