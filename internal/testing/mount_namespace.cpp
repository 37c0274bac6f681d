/*
 * Relies on unshare for the namespace: the probe runs a trivial program in one, while
 * WithBindMount only assembles a command line for the caller to run.
 */
#include "internal/testing/mount_namespace.h"

#include "internal/testing/child_process.h"

namespace kelpo::testing {

namespace {
constexpr char kUnshare[] = "/usr/bin/unshare";
}  // namespace

bool MountNamespaceAvailable() {
  return ChildProcess::Run(kUnshare, {"--mount", "true"}).status == 0;
}

Command WithBindMount(const std::string& dir, const std::string& target, const std::string& program,
                      const std::vector<std::string>& args) {
  // The shell takes the words after its script as $0, $1 and on: dir is $0 and target $1. The
  // shift drops target alone, so "$@" is the program and its arguments.
  Command c{kUnshare,
            {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", dir, target, program}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

}  // namespace kelpo::testing
