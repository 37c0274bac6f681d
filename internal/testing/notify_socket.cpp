/*
 * Receives datagrams on a bound unix socket and pairs each text with the sender's process ID,
 * taken from the credentials in the control data. The constructor does all the set-up; if any of
 * it fails, fd_ stays or becomes -1, and Receive and the destructor then do nothing.
 */
#include "internal/testing/notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelpo::testing {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL is copied too, so a path as long as sun_path is already too long: with
  // Linux's 108 bytes, 107 characters fit.
  if (path_.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path_;
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  int on = 1;
  // Credentials are switched on before bind gives the socket its name, so no datagram can arrive
  // without them.
  if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
    ::close(fd_);
    // Also keeps the destructor from unlinking a path that this object did not bind.
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<NotifySocket::Message> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means that the timeout passed, a negative value that poll failed; the caller sees nothing
  // in both cases.
  if (ready <= 0) return std::nullopt;

  // The protocol's datagrams are small; a page holds any that a program sends.
  char buf[4096];
  // CMSG_FIRSTHDR reads a cmsghdr in place, which a plain char array would not be aligned for.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) {
    ADD_FAILURE() << "recvmsg " << path_ << ": " << std::strerror(errno);
    return std::nullopt;
  }
  Message out;
  out.text.assign(buf, static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      // Copied out because CMSG_DATA need not be aligned for a ucred. Without such a control
      // message pid stays -1.
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      out.pid = cred.pid;
    }
  }
  return out;
}

}  // namespace kelpo::testing
