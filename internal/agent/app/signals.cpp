#include "internal/agent/app/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "internal/core/thread.h"

namespace kelpo::app {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, which may only make async-signal-safe calls.
std::atomic<int> g_signal_pipe{-1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char b = static_cast<char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

SignalBinding::~SignalBinding() { Release(); }

core::Context SignalBinding::Bind(const core::Context& parent,
                                  std::shared_ptr<core::EventLoop> loop) {
  core::Context stop = core::Context::WithCancel(parent);
  // Descriptors exhausted at start-up.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  const bool own = !loop;
  if (own) {
    auto made = core::EventLoop::New();
    if (!made) std::abort();
    loop = std::move(*made);
  }
  loop_ = std::move(loop);
  g_signal_pipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &sa, &previous_[i]);
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  bound_ = true;

  auto cancel = [stop, received = received_] {
    if (!received->exchange(true)) stop.Cancel();
  };
  // The loop owns a duplicate of the read end: the handlers may go on writing after
  // Release, and the pipe must keep its reader for that.
  auto watched = loop_->Watch(core::Fd(::fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0)), [cancel](int fd) {
    char buf[16];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cancel();
    return true;
  });
  if (!watched) std::abort();
  pipe_watch_ = *watched;
  auto fd_watched = loop_->WatchSignals(set, [cancel](int) { cancel(); });
  if (!fd_watched) std::abort();
  signalfd_watch_ = *fd_watched;
  if (own) {
    // Started after the signals were blocked here, so that it blocks them too.
    own_loop_ctx_ = core::Context::WithCancel(core::Context::Background());
    own_loop_thread_ = std::thread([l = loop_, ctx = own_loop_ctx_] {
      core::SetThreadName("kelpo-signals");
      l->Run(ctx);
    });
  }
  return stop;
}

void SignalBinding::Release() {
  if (released_ || !bound_) return;
  released_ = true;
  loop_->Unwatch(pipe_watch_);
  loop_->Unwatch(signalfd_watch_);
  // Once the loop has served this, no callback of the binding is running.
  std::promise<void> served;
  loop_->Post([&served] { served.set_value(); });
  served.get_future().wait();
  if (own_loop_thread_.joinable()) {
    own_loop_ctx_.Cancel();
    own_loop_thread_.join();
  }
  if (!received_->load()) {
    for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    g_signal_pipe.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // After a signal the handlers stay and keep writing, harmlessly, to the open pipe.
}

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelpo::app
