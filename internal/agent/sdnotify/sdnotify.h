// The agent's side of the service manager's notification protocol: readiness, the
// stop, and the one-line status that `systemctl status` shows.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/client/observer.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"

namespace kelpo::sdnotify {

// Notifier delivers one notification, newline-separated VAR=value assignments, to the
// service manager. Safe for concurrent use.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual core::Status Notify(const std::string& assignments) const = 0;
};

// Systemd is the socket that $NOTIFY_SOCKET names, through libsystemd's sd_notify. The
// variable stays set for the life of the process: unsetting it is not safe once threads
// run, and the unit's NotifyAccess=main makes the manager ignore the processes that
// tasks start. Without the variable (not started as a Type=notify service) each
// notification does nothing, and libsystemd is not even loaded: it is opened at the
// first notification that has a socket to go to.
std::shared_ptr<const Notifier> Systemd();

// ServiceStatus keeps what the service manager shows of the agent (the connection and
// the number of tasks running) and sends all of it as one STATUS= line on each change.
// Thread-safe. After Stopping, changes are no longer sent.
class ServiceStatus : public client::ConnectionObserver {
 public:
  ServiceStatus(std::shared_ptr<const Notifier> notifier, std::shared_ptr<core::Logger> logger);

  // READY=1: the identity is loaded and serving starts.
  void Ready();
  // STOPPING=1 with a last status.
  void Stopping();

  void Connecting(const std::string& server) override;
  void Connected(const std::string& server) override;
  void Reconnecting(const std::string& server, core::Duration pause) override;
  void TaskStarted() override;
  void TaskEnded() override;

 private:
  // Marks the status changed and sends the latest one.
  void changed(std::string connection);
  void taskCountChanged(int delta);
  void publish();
  void send(const std::string& assignments);

  const std::shared_ptr<const Notifier> notifier_;
  const std::shared_ptr<core::Logger> logger_;

  std::mutex mu_;  // guards the fields below
  std::string connection_;
  std::size_t tasks_ = 0;
  bool dirty_ = false;
  bool stopping_ = false;

  // Held across a send, so that statuses reach the manager in the order of the changes
  // and the last one sent is the latest: a sender takes whatever is newest when its
  // turn comes, and one that finds nothing new sends nothing.
  std::mutex send_mu_;
};

// StatusLine is the text of STATUS=: the connection's state and the number of tasks
// running, on one line whatever the server address holds.
std::string StatusLine(std::string_view connection, std::size_t tasks);

}  // namespace kelpo::sdnotify
