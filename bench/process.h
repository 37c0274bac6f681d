// process.h: what the benchmarks that measure whole processes share: starting a
// child that cannot outlive the benchmark, ending it, and reading its resident and
// proportional set sizes and thread count from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace kelpo::bench {

// SelfPath is the path of the running executable, or empty when /proc cannot tell.
inline std::string SelfPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

// Spawn starts `path` with `args`, in this environment without any KELPO_AGENT_
// variable, standard input from /dev/null, standard output to /dev/null and standard
// error to `err_path` (inherited when empty). The child is killed when the thread that
// started it ends, so a benchmark that dies leaves nothing running; call it from the
// main thread. Returns the pid, or -1 with a message on standard error.
inline pid_t Spawn(const std::string& path, const std::vector<std::string>& args,
                   const std::string& err_path = {}) {
  // Everything the child needs is built before fork: after it, only calls that are
  // safe in the child of a threaded process.
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELPO_AGENT_", 12) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int err = err_path.empty()
                ? -1
                : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || (!err_path.empty() && err < 0)) {
    std::fprintf(stderr, "spawn %s: open: %s\n", path.c_str(), std::strerror(errno));
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    return -1;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int fork_errno = errno;
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    std::fprintf(stderr, "spawn %s: fork: %s\n", path.c_str(), std::strerror(fork_errno));
    return -1;
  }
  return pid;
}

// Alive: the child has not exited yet (it is not reaped here).
inline bool Alive(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// KillAndReap ends one child started by Spawn and waits for it.
inline void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// StatusField reads a numeric field of /proc/PID/status ("VmRSS", "VmHWM" in kB,
// "Threads" as a count); pid 0 means this process.
inline std::optional<long> StatusField(pid_t pid, std::string_view key) {
  std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

// PssKB reads the proportional set size of a process from /proc/PID/smaps_rollup.
inline std::optional<long> PssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return std::nullopt;
}

// RSSByMapping sums the resident memory of a process by what is mapped, from
// /proc/PID/smaps: a file's path, or "[heap]", "[stack]", "[anon]" (anonymous, which
// includes thread stacks and arenas of other threads), largest first, in kB.
inline std::vector<std::pair<std::string, long>> RSSByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> sums;
  std::string line, current = "[anon]";
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      sums[current] += std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode) ||
        range.find('-') == std::string::npos) {
      continue;
    }
    std::getline(fields >> std::ws, path);
    current = path.empty() ? "[anon]" : path;
  }
  std::vector<std::pair<std::string, long>> out(sums.begin(), sums.end());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// ResetPeakRSS starts VmHWM of the process afresh from its current RSS.
inline bool ResetPeakRSS(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

inline double MiB(long kb) { return static_cast<double>(kb) / 1024.0; }

// TempDir is a fresh private directory under TMPDIR (or /tmp), removed with its
// content on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelpo-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.flush();
  return static_cast<bool>(out);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelpo::bench
