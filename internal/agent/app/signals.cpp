#include "internal/agent/app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelpo::app {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, which may only make async-signal-safe calls.
std::atomic<int> g_signal_pipe{-1};

constexpr char kWake = 'w';  // Release asks the watcher to end

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char b = static_cast<char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalBinding::~SignalBinding() { Release(); }

core::Context SignalBinding::Bind(const core::Context& parent) {
  core::Context stop = core::Context::WithCancel(parent);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) std::abort();  // descriptors exhausted at start-up
  // A full pipe only means a stop is already pending.
  (void)::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  g_signal_pipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &sa, &previous_[i]);
  bound_ = true;
  watcher_ = std::thread([this, stop] { watch(stop); });
  return stop;
}

void SignalBinding::watch(core::Context stop) {
  for (;;) {
    char b = 0;
    const ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kWake) return;
    if (!received_.exchange(true)) stop.Cancel();
  }
}

void SignalBinding::Release() {
  if (released_ || !bound_) return;
  released_ = true;
  if (!received_.load()) {
    for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  const char b = kWake;
  while (::write(pipe_[1], &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  watcher_.join();
  // After a signal the handlers stay and keep writing, harmlessly, to the open pipe.
  if (!received_.load()) {
    g_signal_pipe.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelpo::app
