#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/system/commander.h"
#include "internal/agent/system/line_writer.h"

extern char** environ;

namespace kelpo::system {
namespace {

// Large reads keep the per-chunk cost low for programs that print a lot.
constexpr size_t kReadBuffer = 64 * 1024;
// How long helpers may keep the output pipe open after the child has exited before
// the pipe is abandoned. They are left running: a daemon that keeps an inherited
// descriptor is legitimate, and only the end of the context kills anything.
constexpr core::Duration kStrayGrace = std::chrono::seconds(1);

// The conventional lower-case signal names, as shell and kernel tooling print them.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The agent's environment followed by `add`; of entries with the same name only the
// last stays, at its own position.
std::vector<std::string> mergeEnv(const std::vector<std::string>& add) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), add.begin(), add.end());
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  return {std::make_move_iterator(out.rbegin()), std::make_move_iterator(out.rend())};
}

core::Error runError(const std::string& program, const core::Error& cause,
                     std::string_view last_line) {
  if (last_line.empty()) return core::Wrapf(cause, "{}: {}", program, cause);
  return core::Wrapf(cause, "{}: {}: {}", program, cause, last_line);
}

// child owns one started process: its pid (until reaped), the pidfd that tells of its
// exit and the read end of its output pipe. Dropping an unreaped child kills its
// process group and reaps it, so no path out of Run leaves a process behind.
class child {
 public:
  child(pid_t pid, int out) : pid_(pid), out_(out) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (!reaped_) {
      killGroup();
      (void)reap();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (out_ >= 0) ::close(out_);
  }

  int out() const { return out_; }
  int pidfd() const { return pidfd_; }
  void closeOut() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // SIGKILL to the child's process group, unless the child has been reaped: its pid
  // (and so the group's id) may then belong to someone else.
  void killGroup() {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  // True once the child has ended. It stays a zombie, so its pid and group id stay
  // ours until reap().
  bool exited(bool block) {
    for (;;) {
      siginfo_t si{};
      int rc =
          ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
      if (rc == 0) return si.si_pid == pid_;
      if (errno == EINTR) continue;
      return true;  // ECHILD: someone else reaped it; reap() reports that
    }
  }

  // Collects the exit status; the cause of a failure, or nothing on exit status 0.
  std::optional<core::Error> reap() {
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno == EINTR) continue;
      return core::OsError("wait", "", errno);
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return std::nullopt;
      return ExitStatusError(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return SignalError(WTERMSIG(status), WCOREDUMP(status));
    return core::Error("wait: unexpected status " + std::to_string(status));
  }

 private:
  std::mutex mu_;
  bool reaped_ = false;
  pid_t pid_;
  int out_;
  int pidfd_ = -1;
};

// spawnSetup holds the posix_spawn attributes: /dev/null as standard input, both
// output streams into the pipe, nothing else inherited, its own process group, an
// empty signal mask and default dispositions (the agent's choices are not the
// child's).
class spawnSetup {
 public:
  explicit spawnSetup(int out_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawnattr_init(&attr_);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr_, &mask);
    sigset_t def;
    sigfillset(&def);
    sigdelset(&def, SIGKILL);
    sigdelset(&def, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr_, &def);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// lastLine remembers the last non-blank output line, trimmed, for the error text.
// Lines that lie in the current read chunk are only noted, and the last of them is
// copied when the chunk is done: one copy per chunk rather than one per line.
class lastLine {
 public:
  void BeginChunk(std::string_view chunk) { chunk_ = chunk; }
  void Note(std::string_view line) {
    // Most lines have nothing to trim; spare them the call.
    std::string_view trimmed = line;
    if (line.empty() || core::IsSpace(line.front()) || core::IsSpace(line.back())) {
      trimmed = core::TrimSpace(line);
    }
    if (trimmed.empty()) return;
    if (trimmed.data() >= chunk_.data() && trimmed.data() < chunk_.data() + chunk_.size()) {
      pending_ = trimmed;
    } else {
      text_.assign(trimmed);  // a line assembled in the writer's buffer; gone after the call
      pending_ = {};
    }
  }
  void EndChunk() {
    if (!pending_.empty()) text_.assign(pending_);
    pending_ = {};
    chunk_ = {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string_view chunk_;
  std::string_view pending_;
  std::string text_;
};

int millisUntil(core::Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - core::Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// readOutput feeds the child's output to `lines` until the pipe ends. The pipe is
// non-blocking: while data keeps coming it is read without a poll. When the child has
// exited but helpers keep the pipe open, it stops reading after a grace period.
void readOutput(child& c, lineWriter& lines, lastLine& last) {
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  bool exited = false;
  core::Clock::time_point grace_end{};
  unsigned reads = 0;
  for (;;) {
    ssize_t got = ::read(c.out(), buf.get(), kReadBuffer);
    if (got > 0) {
      std::string_view chunk(buf.get(), static_cast<size_t>(got));
      last.BeginChunk(chunk);
      lines.Write(chunk);
      last.EndChunk();
      // Output that never pauses must not hide the child's exit from the check below.
      if (!exited && ++reads % 16 == 0 && c.exited(false)) {
        exited = true;
        grace_end = core::Clock::now() + kStrayGrace;
      }
    } else if (got == 0) {
      return;
    } else if (errno != EAGAIN && errno != EINTR) {
      return;
    }
    if (exited && core::Clock::now() >= grace_end) return;
    if (got > 0) continue;

    pollfd fds[2] = {{c.out(), POLLIN, 0}, {c.pidfd(), POLLIN, 0}};
    nfds_t n = (!exited && c.pidfd() >= 0) ? 2 : 1;
    int timeout = -1;
    if (exited) {
      timeout = millisUntil(grace_end);
    } else if (c.pidfd() < 0) {
      timeout = 50;  // kernels without pidfd: look for the exit now and then
    }
    int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno != EINTR) return;
    if (!exited && (c.pidfd() < 0 || (rc > 0 && n == 2 && fds[1].revents != 0)) &&
        c.exited(false)) {
      exited = true;
      grace_end = core::Clock::now() + kStrayGrace;
    }
  }
}

}  // namespace

core::Error ExitStatusError(int status) {
  return core::Error("exit status " + std::to_string(status), core::ErrorKind::kExitStatus, status);
}

core::Error SignalError(int signal, bool core_dumped) {
  std::string msg = "signal: " + signalName(signal);
  if (core_dumped) msg += " (core dumped)";
  return core::Error(std::move(msg), core::ErrorKind::kSignaled, signal);
}

core::Error ExecNotFoundError(std::string_view name) {
  return core::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                     core::ErrorKind::kExecNotFound, 0, std::string(name));
}

core::Error ExecFailedError(std::string_view path, int err) {
  return core::Error(fmt::format("fork/exec {}: {}", path, core::ErrnoText(err)),
                     core::ErrorKind::kExecFailed, err);
}

core::Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (name.empty() || hasNul(name) || path == nullptr) return core::Fail(ExecNotFoundError(name));
  std::string_view dirs(path);
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return core::Fail(ExecNotFoundError(name));
}

core::Status Exec::Run(const core::Context& ctx, const core::LogFunc& log,
                       const std::string& program, const std::vector<std::string>& args) const {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return core::Fail(runError(program, found.error(), {}));
    path = std::move(*found);
  }
  // A NUL would silently cut an argument short; refuse the run as execve would.
  bool nul = hasNul(path);
  for (const auto& a : args) nul = nul || hasNul(a);
  for (const auto& e : Env) nul = nul || hasNul(e);
  if (nul) return core::Fail(runError(program, ExecFailedError(path, EINVAL), {}));
  if (auto err = ctx.Err()) return core::Fail(runError(program, *err, {}));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envv = environ;
  if (!Env.empty()) {
    env_store = mergeEnv(Env);
    envp.reserve(env_store.size() + 1);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    envv = envp.data();
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Fail(runError(program, core::OsError("pipe2", "", errno), {}));
  }
  // Non-blocking, so that the reader can watch for the child's exit between reads.
  (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  pid_t pid = 0;
  int rc;
  {
    spawnSetup setup(fds[1]);
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envv);
  }
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return core::Fail(runError(program, ExecFailedError(path, rc), {}));
  }

  child c(pid, fds[0]);
  lastLine last;
  lineWriter lines([&](std::string_view line) {
    last.Note(line);
    log(line);
  });
  std::optional<core::Error> cause;
  {
    core::OnDoneHandle on_done = ctx.OnDone([&c] { c.killGroup(); });
    readOutput(c, lines, last);
    c.closeOut();
    (void)c.exited(true);
    cause = c.reap();
  }
  lines.Flush();  // the chunk is gone: a line delivered here is copied by Note
  if (!cause) return {};
  return core::Fail(runError(program, *cause, last.Text()));
}

std::shared_ptr<const Commander> OrExec(const std::shared_ptr<const Commander>& cmd,
                                        std::vector<std::string> env) {
  if (cmd) return cmd;
  return std::make_shared<Exec>(std::move(env));
}

}  // namespace kelpo::system
