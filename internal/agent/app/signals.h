// SignalBinding turns SIGINT, SIGTERM and SIGHUP into the cancellation of a stop
// context.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/core/context.h"

namespace kelpo::app {

// SignalBinding installs handlers for SIGINT, SIGTERM and SIGHUP when Bind is called;
// until then the signals keep their default action, so a stop asked for during
// enrollment ends the process at once. A handler only writes to a pipe; a watcher
// thread reads it and cancels the bound context. Handlers are process-wide, so the
// threads that libraries started earlier cannot swallow a signal or die of it.
//
// The first signal cancels the bound context; later ones are swallowed, so that they
// cannot interrupt an orderly stop. One binding per process at a time. Not for
// concurrent use: one owner calls Bind once and Release once (the destructor releases
// too).
class SignalBinding {
 public:
  SignalBinding() = default;
  ~SignalBinding();
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  // Installs the handlers, starts the watcher and returns a child of `parent` that
  // the first signal cancels.
  core::Context Bind(const core::Context& parent);

  // Stops the watcher. When no signal came, the previous dispositions are restored;
  // after a signal the process is on its way out, and the handlers stay, so that a
  // second signal cannot kill it before it exits with its own status.
  void Release();

  // True once a signal has cancelled the bound context.
  bool Received() const { return received_.load(); }

 private:
  void watch(core::Context stop);

  bool bound_ = false;
  bool released_ = false;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[3] = {};
  std::thread watcher_;
  std::atomic<bool> received_ = false;
};

// IgnoreBrokenPipes makes a write to a pipe or socket whose reader has gone an error
// (EPIPE) rather than the end of the process: the log on standard error may be a
// pipe, and losing its reader must not lose the tasks that are running.
void IgnoreBrokenPipes();

}  // namespace kelpo::app
