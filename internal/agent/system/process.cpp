#include "internal/agent/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/agent/system/commander.h"

extern char** environ;

namespace kelpo::system {
namespace {

// Large reads keep the per-chunk cost low for programs that print a lot.
constexpr size_t kReadBuffer = 64 * 1024;
// How long helpers may keep the output pipe open after the child has exited before
// the pipe is abandoned. They are left running: a daemon that keeps an inherited
// descriptor is legitimate, and only the end of the context kills anything.
constexpr core::Duration kStrayGrace = std::chrono::seconds(1);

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

// spawnSetup holds the posix_spawn attributes: /dev/null as standard input, standard
// output (and error, or /dev/null for it) into the pipe, nothing else inherited, its
// own process group, an empty signal mask and default dispositions (the agent's
// choices, such as an ignored SIGPIPE, are not the child's).
class spawnSetup {
 public:
  spawnSetup(int out_fd, Stderr err) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    if (err == Stderr::kMerged) {
      posix_spawn_file_actions_adddup2(&actions_, out_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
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

int millisUntil(core::Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - core::Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// readOutput feeds the child's output to `out` until the pipe ends. The pipe is
// non-blocking: while data keeps coming it is read without a poll. When the child has
// exited but helpers keep the pipe open, it stops reading after a grace period.
void readOutput(child& c, const ChunkFunc& out) {
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  bool exited = false;
  core::Clock::time_point grace_end{};
  unsigned reads = 0;
  for (;;) {
    ssize_t got = ::read(c.out(), buf.get(), kReadBuffer);
    if (got > 0) {
      out(std::string_view(buf.get(), static_cast<size_t>(got)));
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

std::optional<core::Error> RunProcess(const core::Context& ctx, const std::string& path,
                                      char* const argv[], char* const envp[], Stderr err,
                                      const ChunkFunc& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::OsError("pipe2", "", errno);
  // Non-blocking, so that the reader can watch for the child's exit between reads.
  (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  pid_t pid = 0;
  int rc;
  {
    spawnSetup setup(fds[1], err);
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv,
                       envp != nullptr ? envp : environ);
  }
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return ExecFailedError(path, rc);
  }

  child c(pid, fds[0]);
  core::OnDoneHandle on_done = ctx.OnDone([&c] { c.killGroup(); });
  readOutput(c, out);
  c.closeOut();
  (void)c.exited(true);
  return c.reap();
}

}  // namespace kelpo::system
