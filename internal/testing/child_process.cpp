/*
 * Starts a program for a test, collects its output and reaps it. The constructor forks and waits
 * until the exec has succeeded or failed; a reader thread then fills the buffers and turns
 * standard error into log records under mu_, waking waiters through cv_. The process id, the
 * reaped flag and the exit status are not guarded by that mutex, so calls that signal, wait or
 * kill belong on one thread. Reaping joins the reader, so output no longer changes once WaitExit
 * has returned a status.
 */
#include "internal/testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "internal/testing/spawn_args.h"

namespace kelpo::testing {
namespace {

// Resetting the variable to -1 makes a second call do nothing, so cleanup can follow closes
// already made.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the child does between fork and exec: only calls that are safe in the
// child of a threaded process, on what was prepared before the fork. An exec failure
// goes back to the parent as errno on status_fd.
[[noreturn]] void execChild(pid_t parent, char* const* argv, char* const* envp, const int fds[3],
                            int status_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // exec resets caught signals by itself but keeps ignored ones ignored, hence the explicit loop.
  // SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    // dup2 onto itself would keep close-on-exec set.
    int rc = fds[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(fds[target], target);
    if (rc < 0) err = errno;
  }
  if (err == 0) {
    // The signal mask survives exec, so the program would otherwise start with its signals
    // blocked. Unblocking comes after the handlers are reset, so a pending signal gets its default
    // action.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    // Reached only if execve failed, as it does not return on success.
    err = errno;
  }
  while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

// The name serves as directory and as file: "x" gives KELPO_BINARY_DIR/cmd/x/x.
std::string ProgramPath(std::string_view name) {
  return std::string(KELPO_BINARY_DIR) + "/cmd/" + std::string(name) + "/" + std::string(name);
}

ChildProcess::Output ChildProcess::Run(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, Duration timeout) {
  ChildProcess child(program, args, {.env = env, .capture_stdout = true});
  // The caller receives standard error in the result, so the destructor need not print it.
  child.quiet_ = true;
  Output run;
  if (!child.Started()) return run;
  // On a normal exit the reader has been joined before the copies below; on a timeout the child is
  // killed and the status is -1.
  run.status = child.WaitExit(timeout);
  run.out = child.Stdout();
  run.err = child.Stderr();
  return run;
}

// For a program without a slash, rfind returns npos and npos + 1 wraps to 0, which keeps the whole
// name.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           ChildOptions options)
    : name_(program.substr(program.rfind('/') + 1)) {
  start(program, args, options);
}

void ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
  // Built before the fork, because allocating in the child of a threaded process could deadlock on
  // a lock that another thread held.
  SpawnArgs spawn_args(program, args, options.env);
  // [0..2] the child's standard streams, [3] the read end of captured standard output.
  int fds[4] = {-1, -1, -1, -1};
  int err_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int& fd : fds) closeFd(fd);
    for (int& fd : err_pipe) closeFd(fd);
    for (int& fd : status_pipe) closeFd(fd);
  };

  fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (options.capture_stdout) {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) == 0) {
      fds[3] = out_pipe[0];
      fds[1] = out_pipe[1];
    }
  } else if (!options.stdout_path.empty()) {
    fds[1] = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } else {
    fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  if (fds[0] < 0 || fds[1] < 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "start " << program << ": " << std::strerror(errno);
    cleanup();
    return;
  }
  fds[2] = err_pipe[1];

  // No signal handler of this process may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) execChild(parent, spawn_args.Argv(), spawn_args.Envp(), fds, status_pipe[1]);
  // Saved at once, since the calls before the report may change errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The parent must drop its write ends: a pipe reports end of file only when no writer is left,
  // and the status read below would otherwise block forever.
  closeFd(fds[0]);
  closeFd(fds[1]);
  closeFd(err_pipe[1]);
  // This was the same descriptor as err_pipe[1], closed above; cleanup must not close that number
  // again.
  fds[2] = -1;
  closeFd(status_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork for " << program << ": " << std::strerror(fork_errno);
    cleanup();
    return;
  }

  // A successful exec closes the child's end of the status pipe, so the read returns 0. A failed
  // one delivers errno, making n positive.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // pid_ is not set yet, so Kill would not reap this child later.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "spawn " << program << ": " << std::strerror(exec_errno);
    cleanup();
    return;
  }
  closeFd(status_pipe[0]);

  // Set only after a successful exec; the other methods take a pid_ that is not positive to mean
  // there is no process.
  pid_ = pid;
  // Through syscall: the C library's header declares it without C linkage.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  reader_ = std::thread([this, out_fd = fds[3], err_fd = err_pipe[0]] { capture(out_fd, err_fd); });
}

ChildProcess::~ChildProcess() {
  // Kill normally reaps the child and joins the reader. The block below covers a reader still
  // running because waitpid failed.
  Kill();
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_reading_ = true;
    }
    reader_.join();
  }
  closeFd(pidfd_);
  if (!quiet_ && ::testing::Test::HasFailure()) {
    std::cerr << "---- " << name_ << " standard error ----\n" << Stderr() << "---- end ----\n";
  }
}

// Reads until end of file, or until the process has been reaped and nothing more is
// waiting: a program it started may keep the pipes open after it is gone.
void ChildProcess::capture(int out_fd, int err_fd) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The reader closes the descriptor itself, so it cannot vanish or be reused while poll or
      // read is working on it.
      if (close_err_ && err_fd >= 0) {
        closeFd(err_fd);
        err_closed_ = true;
        cv_.notify_all();
      }
    }
    if (out_fd < 0 && err_fd < 0) break;
    pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // poll skips negative descriptors, so a closed stream needs no special case. The 100 ms limit
    // bounds how long a stop or close request goes unnoticed on quiet pipes.
    int n = ::poll(p, 2, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mu_);
      if (stop_reading_ || n < 0) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closeFd(fd);
        continue;
      }
      std::lock_guard lock(mu_);
      if (i == 0) {
        out_.append(buf, static_cast<size_t>(got));
        continue;
      }
      err_.append(buf, static_cast<size_t>(got));
      // parsed_upto_ is the start of the first unfinished line: after "a\nb" it is 2, and "b"
      // waits for its newline. Lines that yield no record remain in err_ alone.
      for (size_t nl; (nl = err_.find('\n', parsed_upto_)) != std::string::npos;) {
        std::string_view line(err_.data() + parsed_upto_, nl - parsed_upto_);
        if (auto rec = ParseLogLine(line)) records_.push_back(std::move(*rec));
        parsed_upto_ = nl + 1;
      }
      cv_.notify_all();
    }
  }
  closeFd(out_fd);
  closeFd(err_fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<LogRecord> ChildProcess::WaitForLog(const RecordPredicate& pred,
                                                  Duration timeout) const {
  std::unique_lock lock(mu_);
  std::optional<LogRecord> found;
  size_t seen = 0;
  // The predicate runs with mu_ held, so it must not call Records, Stderr or other methods that
  // lock it. seen survives wake-ups, so no record is tested twice.
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < records_.size(); ++seen) {
      if (pred(records_[seen])) {
        found = records_[seen];
        return true;
      }
    }
    // After end of file no record can arrive, so the wait ends early with an empty result.
    return eof_;
  });
  return found;
}

std::optional<LogRecord> ChildProcess::WaitForLog(std::string_view level, std::string_view msg,
                                                  Duration timeout) const {
  return WaitForLog([&](const LogRecord& r) { return r.Level() == level && r.Msg() == msg; },
                    timeout);
}

std::vector<LogRecord> ChildProcess::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

void ChildProcess::CloseStderr() {
  if (!reader_.joinable()) return;
  std::unique_lock lock(mu_);
  close_err_ = true;
  // eof_ covers a reader that finished before it saw the request; err_closed_ alone would then
  // never come.
  cv_.wait(lock, [&] { return err_closed_ || eof_; });
}

void ChildProcess::Signal(int sig) const {
  // Once reaped, the process id may be given to an unrelated process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int ChildProcess::WaitExit(Duration timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    reapAndStop(/*blocking=*/false);
    if (reaped_) break;
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) {
      ADD_FAILURE() << name_ << " did not exit within " << timeout.count() << " ms";
      Kill();
      return -1;
    }
    // A pidfd becomes readable when the process exits, so poll wakes at once. Without one, the
    // loop checks again at least every 20 ms.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, Duration(20)));
    }
  }
  return exit_status_;
}

// Checking can also reap: if the child has just ended, this call records its status and joins the
// reader.
bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  if (!reaped_) reapAndStop(/*blocking=*/false);
  return !reaped_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  reapAndStop(/*blocking=*/true);
}

void ChildProcess::reapAndStop(bool blocking) {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, blocking ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running, and nothing is recorded.
  if (r != pid_) return;
  reaped_ = true;
  // Death by signal is reported as -1, the same value as a timeout or a failed start.
  exit_status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  closeFd(pidfd_);
  {
    // The lock is released before the join, because the reader needs mu_ to finish.
    std::lock_guard lock(mu_);
    stop_reading_ = true;
  }
  // Everything the process wrote is in the pipes by now; the reader drains them first.
  if (reader_.joinable()) reader_.join();
}

}  // namespace kelpo::testing
