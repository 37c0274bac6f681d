#include "internal/agent/facts/probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/agent/system/commander.h"

extern char** environ;

namespace kelpo::facts {
namespace {

constexpr size_t kMaxOutput = 1 << 20;

// Owns posix_spawn's attribute and file-action records for one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Fills in the records; false when the C library refuses one of them.
  bool Prepare(int out_fd, ProbeOutput mode) {
    bool ok = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0;
    if (mode == ProbeOutput::kCombined) {
      ok = ok && posix_spawn_file_actions_adddup2(&actions_, out_fd, 2) == 0;
    } else {
      ok = ok && posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
    }
    // The child gets its own process group, so that a time-out also ends the helpers
    // of a shell script, and starts with no blocked signals and default handlers,
    // whatever the agent's threads have set up for themselves.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ok = ok && posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
         posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
         posix_spawnattr_setflags(
             &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    return ok;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int remainingMillis(core::Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Waits for the child until the deadline; true once it has been reaped (or was
// reaped by someone else, as when SIGCHLD is ignored).
bool reapBefore(pid_t pid, core::Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (r < 0 && errno != EINTR) return true;
    if (core::Clock::now() >= deadline) return false;
    // Only reached when the child closed its output but keeps running, which the
    // fact commands do not do; a short sleep keeps this rare path simple.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // The child itself too, in case it has left its group (setsid).
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string RunProbe(const std::string& program, const std::vector<std::string>& args,
                     ProbeOutput mode, core::Duration limit) {
  const auto deadline = core::Clock::now() + limit;

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = system::LookPath(program);
    if (!found) return {};
    path = *found;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnSetup setup;
  if (!setup.Prepare(write_end.get(), mode)) return {};

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ) != 0) {
    return {};
  }
  write_end.Close();

  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMillis(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      killAndReap(pid);
      return {};
    }
    if (ready == 0) {
      if (core::Clock::now() < deadline) continue;
      killAndReap(pid);
      return {};
    }
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      // Past the cap the output is drained and dropped, so the child never blocks.
      size_t keep = std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, out.size()));
      out.append(buf, keep);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR || errno == EAGAIN) continue;
    killAndReap(pid);
    return {};
  }

  if (!reapBefore(pid, deadline)) {
    killAndReap(pid);
    return {};
  }
  return out;
}

}  // namespace kelpo::facts
