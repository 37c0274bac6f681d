// SignalBinding turns SIGINT, SIGTERM and SIGHUP into the cancellation of a stop
// context.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/event_loop.h"

namespace kelpo::app {

// SignalBinding installs handlers for SIGINT, SIGTERM and SIGHUP when Bind is called;
// until then the signals keep their default action, so a stop asked for during
// enrollment ends the process at once. Bind also blocks them in the calling thread,
// and so in every thread it starts later; an event loop then reads them from a
// signalfd when every thread blocks them, and otherwise from the pipe that the handler
// writes to in whichever thread took the signal (threads that libraries started
// earlier), so that no thread can swallow a signal or die of it.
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

  // Installs the handlers, blocks the signals in this thread and watches for them on
  // loop, which must be running when Release is called; without a loop, on one of the
  // binding's own, served by a thread of its own. Returns a child of `parent` that the
  // first signal cancels.
  core::Context Bind(const core::Context& parent, std::shared_ptr<core::EventLoop> loop = nullptr);

  // Stops watching. When no signal came, the previous dispositions and this thread's
  // signal mask are restored; after a signal the process is on its way out, and the
  // handlers stay, so that a second signal cannot kill it before it exits with its own
  // status.
  void Release();

  // True once a signal has cancelled the bound context.
  bool Received() const { return received_->load(); }

 private:
  bool bound_ = false;
  bool released_ = false;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[3] = {};
  sigset_t previous_mask_{};
  std::shared_ptr<core::EventLoop> loop_;
  uint64_t pipe_watch_ = 0;
  uint64_t signalfd_watch_ = 0;
  // The binding's own loop and its thread, when Bind was given none.
  core::Context own_loop_ctx_ = core::Context::Background();
  std::thread own_loop_thread_;
  std::shared_ptr<std::atomic<bool>> received_ = std::make_shared<std::atomic<bool>>(false);
};

// BlockStopSignals blocks SIGINT, SIGTERM and SIGHUP in the calling thread, as Bind
// does in its own: for the thread that serves the binding's loop when it was started
// before the binding.
void BlockStopSignals();

// IgnoreBrokenPipes makes a write to a pipe or socket whose reader has gone an error
// (EPIPE) rather than the end of the process: the log on standard error may be a
// pipe, and losing its reader must not lose the tasks that are running.
void IgnoreBrokenPipes();

}  // namespace kelpo::app
