// ConnectionObserver hears of the connection client's changes of state, so that the
// service manager can show them. Header-only.
#pragma once

#include <string>

#include "internal/core/context.h"

namespace kelpo::client {

// ConnectionObserver: called from the client's threads, concurrently; each call must
// return promptly, since it delays the connection or the task that made it.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // A connection attempt to `server` begins.
  virtual void Connecting(const std::string& server) = 0;
  // The channel to `server` is up and the stream open.
  virtual void Connected(const std::string& server) = 0;
  // The connection or the attempt has ended; the next one follows after `pause`.
  virtual void Reconnecting(const std::string& server, core::Duration pause) = 0;
  // A task worker starts running its task, or has finished running it.
  virtual void TaskStarted() = 0;
  virtual void TaskEnded() = 0;
};

}  // namespace kelpo::client
