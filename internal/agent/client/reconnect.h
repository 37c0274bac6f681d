// The pauses of the connection client between one connection and the next: doubling
// from 1 second up to 30, optionally spread by a random jitter so that a fleet does not
// come back in lock step, and optionally started again from 1 second after a connection
// that held long enough.
#pragma once

#include <functional>

#include "internal/core/context.h"

namespace kelpo::client {

inline constexpr core::Duration kFirstReconnectPause = std::chrono::seconds(1);
inline constexpr core::Duration kMaxReconnectPause = std::chrono::seconds(30);

// ReconnectSchedule gives the pause after each connection. With a jitter of 0 and no
// reset the pauses are exactly 1, 2, 4, 8, 16, 30, 30 ... seconds for the life of the
// process. Not thread-safe: one per Serve loop.
class ReconnectSchedule {
 public:
  // jitter: a fraction from 0 to 1 (values outside are clamped); each pause is then
  // drawn uniformly from [p × (1 − jitter), p × (1 + jitter)], both bounds rounded to
  // whole milliseconds and the upper one cut off at 30 seconds. reset_after <= 0:
  // never reset. uniform gives a number in [0, 1]; empty means a generator seeded from
  // the system's random source.
  ReconnectSchedule(double jitter, core::Duration reset_after,
                    std::function<double()> uniform = {});

  // How long a connection must stay registered for the pause to start again from 1 s;
  // zero when it never does.
  core::Duration ResetAfter() const { return reset_after_; }

  // The pause to wait after a connection has ended. held_long: it stayed registered
  // for at least ResetAfter(); ignored when there is no reset.
  core::Duration Next(bool held_long);

 private:
  core::Duration jittered(core::Duration nominal);

  double jitter_;
  core::Duration reset_after_;
  std::function<double()> uniform_;
  core::Duration nominal_ = kFirstReconnectPause;
};

}  // namespace kelpo::client
