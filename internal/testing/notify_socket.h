// NotifySocket: a service manager's notification socket of a test's own, for a program
// that reports readiness and status through $NOTIFY_SOCKET.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace kelpo::testing {

// NotifySocket binds a unix datagram socket at `path` (removed again on destruction)
// and receives what is sent there, each datagram with the process ID of its sender as
// the kernel vouches for it. Failures to set up are GoogleTest failures. Not for
// concurrent use.
class NotifySocket {
 public:
  struct Message {
    std::string text;
    pid_t pid = -1;
  };

  explicit NotifySocket(std::string path);
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket();

  const std::string& Path() const { return path_; }
  // NOTIFY_SOCKET=path, for a child's environment.
  std::string EnvEntry() const { return "NOTIFY_SOCKET=" + path_; }

  // The next datagram, or nothing when none arrives within timeout.
  std::optional<Message> Receive(std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kelpo::testing
