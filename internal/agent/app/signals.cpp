#include "internal/agent/app/signals.h"

#include <pthread.h>

namespace kelpo::app {

SignalBinding::SignalBinding() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
}

SignalBinding::~SignalBinding() { Release(); }

core::Context SignalBinding::Bind(const core::Context& parent) {
  core::Context stop = core::Context::WithCancel(parent);
  watcher_ = std::thread([this, stop] { watch(stop); });
  return stop;
}

void SignalBinding::watch(core::Context stop) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0) continue;
    if (stopping_.load()) return;
    received_.store(true);
    stop.Cancel();
  }
}

void SignalBinding::Release() {
  if (released_) return;
  released_ = true;
  if (watcher_.joinable()) {
    stopping_.store(true);
    // Directed at the watcher alone; it may take a pending process signal instead,
    // which then no longer matters.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }
  if (!received_.load()) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kelpo::app
