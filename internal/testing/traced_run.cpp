/*
 * Runs a writer in a forked child under strace and reads the trace it leaves. Parent and child
 * keep step through two one-byte pipes: the child reports the end of its warm-up, then blocks
 * until the parent has attached strace and lets it go. The two trace readers work on the finished
 * file alone and take one that cannot be read as an empty trace.
 */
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
              const std::string& inject, const std::string& trace_file, bool follow_children) {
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
    // A read broken off by a signal is tried again, or the real write would start untraced. The
    // child leaves by _exit, so exit handlers and stdio buffers copied from the parent are not run
    // or flushed twice.
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(write(false) ? 0 : 1);
  }
  ::close(go[0]);
  ::close(ready[1]);
  // strace attaches once the warm-up is over.
  char c;
  // The parent has closed its own copy of the write end, so a child that dies in the warm-up ends
  // this read instead of hanging it.
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  std::vector<std::string> args = {
      "-qq", "-o", trace_file, "-e", "trace=" + calls, "-p", std::to_string(child)};
  if (!inject.empty()) args.insert(args.end(), {"-e", "inject=" + inject});
  if (follow_children) args.insert(args.begin(), {"-f", "-s", "4096"});
  ChildProcess strace("/usr/bin/strace", args);
  // The child waits until it is traced.
  const std::string status_file = "/proc/" + std::to_string(child) + "/status";
  // At most 2000 rounds of 5 ms, about 10 s; then the child is let go all the same. An unreadable
  // status file counts as not yet traced.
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
  // strace ends once the traced processes are gone; the wait lets it finish the trace before the
  // caller reads it.
  strace.WaitExit(std::chrono::seconds(10));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, int> TracedCalls(const std::string& trace_file) {
  std::map<std::string, int> counts;
  for (const auto& line : core::SplitLines(core::ReadFile(trace_file).value_or(""))) {
    // For lines without a process id: "openat(AT_FDCWD, ...) = 3" gives "openat". A signal line
    // has spaces in this part and is passed over.
    const std::string name = line.substr(0, line.find('('));
    if (name.find(' ') == std::string::npos && !name.empty()) ++counts[name];
  }
  return counts;
}

const char kChangingCalls[] =
    "execve,open,openat,creat,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,"
    "chmod,fchmodat,symlink,symlinkat,link,linkat,truncate";

namespace {

// The first double-quoted string of a traced line, unescaped enough for paths.
std::string firstQuoted(std::string_view line, size_t from = 0) {
  const size_t open = line.find('"', from);
  if (open == std::string_view::npos) return {};
  std::string out;
  for (size_t i = open + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out.push_back(line[i]);
  }
  return out;
}

bool under(const std::string& path, const std::string& dir) {
  // The added slash keeps "/system" from counting as under "/sys"; "/" takes in every absolute
  // path.
  return path == dir || path.starts_with(dir.ends_with('/') ? dir : dir + "/");
}

}  // namespace

std::vector<std::string> ChangesInTrace(const std::string& trace_file,
                                        const std::vector<std::string>& readers,
                                        const std::vector<std::string>& allowed) {
  std::vector<std::string> changes;
  for (const auto& line : core::SplitLines(core::ReadFile(trace_file).value_or(""))) {
    // "PID call(args) = result", or a call resumed or cut off by another process.
    std::string_view rest = line;
    if (size_t space = rest.find(' '); space != std::string_view::npos) {
      rest.remove_prefix(space + 1);
    }
    // A resumed line starts with "<..." and is dropped. Its cut-off first half still names the
    // call and, showing no result, counts as if it had succeeded.
    const std::string call(rest.substr(0, rest.find('(')));
    if (call.find(' ') != std::string::npos || call.empty() || call.starts_with("<")) continue;
    // A call that failed changed nothing (a mkdir of a directory that exists, say).
    if (rest.find(" = -1 ") != std::string_view::npos) continue;
    if (call == "execve") {
      const std::string program = core::BaseName(firstQuoted(rest));
      bool reader = false;
      for (const auto& r : readers) reader = reader || r == program;
      // For sh this overrules the readers list: an argument starting with "command -v " passes,
      // another script is a change even when sh is listed.
      if (program == "sh") reader = rest.find("\"command -v ") != std::string_view::npos;
      if (!reader) changes.push_back(line);
      continue;
    }
    if (call == "open" || call == "openat") {
      // A file without a name, gone when closed; giving it one is a linkat, traced too.
      if (rest.find("O_TMPFILE") != std::string_view::npos) continue;
      if (rest.find("O_WRONLY") == std::string_view::npos &&
          rest.find("O_RDWR") == std::string_view::npos &&
          rest.find("O_CREAT") == std::string_view::npos &&
          rest.find("O_TRUNC") == std::string_view::npos) {
        continue;
      }
    }
    const std::string path = firstQuoted(rest);
    bool ok = under(path, "/proc") || under(path, "/sys") || path == "/dev/null";
    for (const auto& dir : allowed) ok = ok || under(path, dir);
    if (!ok) changes.push_back(line);
  }
  return changes;
}

}  // namespace kelpo::testing
