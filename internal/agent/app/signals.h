// SignalBinding turns SIGINT and SIGTERM into the cancellation of a stop context.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/core/context.h"

namespace kelpo::app {

// SignalBinding blocks SIGINT and SIGTERM in the thread that constructs it, so that
// every thread started afterwards inherits the blocked mask and the signals are left
// to one watcher thread, which takes them with sigwait(2). Construct it on the main
// thread before any other thread is started; a thread started earlier with the
// signals unblocked would receive them and end the process.
//
// The first signal cancels the bound context; later ones are swallowed, so that they
// cannot interrupt an orderly stop. Not for concurrent use: one owner calls Bind
// once and Release once (the destructor releases too).
class SignalBinding {
 public:
  SignalBinding();
  ~SignalBinding();
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  // Starts the watcher and returns a child of `parent` that the first signal cancels.
  core::Context Bind(const core::Context& parent);

  // Stops the watcher. When no signal came, the caller's signal mask is restored;
  // after a signal the process is on its way out, and the signals stay blocked so
  // that a second one cannot kill it before it exits with its own status.
  void Release();

  // True once a signal has cancelled the bound context.
  bool Received() const { return received_.load(); }

 private:
  void watch(core::Context stop);

  sigset_t signals_;
  sigset_t previous_;
  bool released_ = false;
  std::thread watcher_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> received_ = false;
};

}  // namespace kelpo::app
