#include "internal/testing/traced_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/child_process.h"

namespace kelpo::testing {

int RunTraced(const std::function<bool(bool warm_up)>& write, const std::string& calls,
              const std::string& inject, const std::string& trace_file) {
  int go[2];
  int ready[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return -2;
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return -2;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    (void)write(true);
    (void)!::write(ready[1], "r", 1);
    char c;
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(write(false) ? 0 : 1);
  }
  ::close(go[0]);
  ::close(ready[1]);
  // strace attaches once the warm-up is over.
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  std::vector<std::string> args = {
      "-qq", "-o", trace_file, "-e", "trace=" + calls, "-p", std::to_string(child)};
  if (!inject.empty()) args.insert(args.end(), {"-e", "inject=" + inject});
  ChildProcess strace("/usr/bin/strace", args);
  // The child waits until it is traced.
  const std::string status_file = "/proc/" + std::to_string(child) + "/status";
  for (int i = 0; i < 2000; ++i) {
    const std::string status = core::ReadFile(status_file).value_or("");
    if (status.find("TracerPid:") != std::string::npos &&
        status.find("TracerPid:\t0\n") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Attached is not yet stopping at every call.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  strace.WaitExit(std::chrono::seconds(10));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, int> TracedCalls(const std::string& trace_file) {
  std::map<std::string, int> counts;
  for (const auto& line : core::SplitLines(core::ReadFile(trace_file).value_or(""))) {
    const std::string name = line.substr(0, line.find('('));
    if (name.find(' ') == std::string::npos && !name.empty()) ++counts[name];
  }
  return counts;
}

}  // namespace kelpo::testing
