/*
 * Turns kernel notifications into calls of a signal function, which the runner passes on to a
 * domain's debouncer. One source listens on a netlink socket for block devices being added or
 * removed, the other uses inotify to follow one file name within a directory. Each Run opens and
 * sets up its descriptor, then hands it to a loop that waits at most a second at a time and
 * rechecks the context between waits. The functions at the end parse the raw bytes the loops
 * receive and keep no state.
 */
#include "internal/agent/state/sources.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "pkg/nodestate/state.h"

namespace kelpo::state {
namespace {

// How long each wait in the kernel lasts, so that the end of the context is seen.
constexpr int kWaitMillis = 1000;
// A datagram longer than this is cut off by recv, and fields past the end are not seen.
constexpr size_t kUeventBuffer = 8192;
// Must hold at least one event with the longest name, 16 + 255 + 1 = 272 bytes, or read fails and
// the watch ends.
constexpr size_t kInotifyBuffer = 4096;
// Modify, attribute change, close after write, moved from, moved to, create, delete.
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
// IN_Q_OVERFLOW is not part of the mask; the kernel reports it without being asked.
static_assert(kWatchMask == 0x3CE);
// The kernel's uevent multicast group.
constexpr uint32_t kUeventGroup = 1;

}  // namespace

std::string udevSource::Domain() const { return std::string(nodestate::kStorage); }

// If a setup step fails, Run returns without a signal, and the domain is then collected only on
// safety ticks and requests.
void udevSource::Run(const core::Context& ctx, const std::function<void()>& signal) const {
  core::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!fd) return;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = kUeventGroup;
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
  // Makes a quiet recv fail with EAGAIN after one second. The division keeps whole seconds only: a
  // wait below 1000 ms would become zero, which means no timeout at all.
  timeval timeout{.tv_sec = kWaitMillis / 1000, .tv_usec = 0};
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return;
  internal::watchUevents(ctx, fd.Get(), signal);
}

void internal::watchUevents(const core::Context& ctx, int fd, const std::function<void()>& signal) {
  char buf[kUeventBuffer];
  while (!ctx.Done()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // The socket stays usable after an overrun; a burst of events is just what the
      // debouncer merges.
      if (errno == ENOBUFS) {
        // The lost messages may have included a block device event, so this counts as one.
        signal();
        continue;
      }
      return;
    }
    if (n == 0) return;
    if (isBlockDeviceEvent(std::string_view(buf, static_cast<size_t>(n)))) signal();
  }
}

fileWatchSource::fileWatchSource(std::string domain, std::string dir, std::string name)
    : domain_(std::move(domain)), dir_(std::move(dir)), name_(std::move(name)) {}

std::string fileWatchSource::Domain() const { return domain_; }

// The directory is watched instead of the file, because a watch on a file follows its inode and
// would miss a new file renamed into its place. The directory must exist when Run starts.
void fileWatchSource::Run(const core::Context& ctx, const std::function<void()>& signal) const {
  core::Fd fd(::inotify_init1(IN_CLOEXEC));
  if (!fd) return;
  if (::inotify_add_watch(fd.Get(), dir_.c_str(), kWatchMask) < 0) return;
  internal::watchInotify(ctx, fd.Get(), name_, signal);
}

void internal::watchInotify(const core::Context& ctx, int fd, const std::string& name,
                            const std::function<void()>& signal) {
  alignas(inotify_event) char buf[kInotifyBuffer];
  while (!ctx.Done()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, kWaitMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::string_view events(buf, static_cast<size_t>(n));
    // The kernel dropped events when its queue was full; the watched file's may be
    // among them.
    if (inotifyQueueOverflowed(events)) signal();
    // One save can yield several matching events and so several signals; the debouncer merges
    // them.
    for (const auto& event_name : inotifyEventNames(events)) {
      if (event_name == name) signal();
    }
  }
}

std::shared_ptr<fileWatchSource> newFileWatchSource(std::string domain, const std::string& path) {
  return std::make_shared<fileWatchSource>(std::move(domain), core::DirName(path),
                                           core::BaseName(path));
}

// The message is a run of fields separated by NUL bytes. Both an ACTION of add or remove and
// SUBSYSTEM=block must occur, in either order; other actions, such as change, do not count.
bool isBlockDeviceEvent(std::string_view message) {
  bool action = false;
  bool block = false;
  while (!message.empty()) {
    size_t end = message.find('\0');
    std::string_view field = message.substr(0, end);
    if (field == "ACTION=add" || field == "ACTION=remove") action = true;
    if (field == "SUBSYSTEM=block") block = true;
    // The last field may lack its NUL; it has been compared by now.
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return action && block;
}

// Each record has a 16-byte header of four 32-bit fields: watch descriptor, mask at offset 4,
// cookie, and name length at offset 12. The name follows.
bool inotifyQueueOverflowed(std::string_view buffer) {
  constexpr size_t kHeader = 4 * sizeof(uint32_t);
  while (buffer.size() >= kHeader) {
    uint32_t mask = 0;
    uint32_t len = 0;
    std::memcpy(&mask, buffer.data() + sizeof(uint32_t), sizeof mask);
    std::memcpy(&len, buffer.data() + 3 * sizeof(uint32_t), sizeof len);
    if ((mask & IN_Q_OVERFLOW) != 0) return true;
    // Stops at a record whose name would run past the buffer; comparing with the remaining size
    // avoids a sum that could overflow.
    if (len > buffer.size() - kHeader) break;
    buffer.remove_prefix(kHeader + len);
  }
  return false;
}

std::vector<std::string> inotifyEventNames(std::string_view buffer) {
  constexpr size_t kHeader = 4 * sizeof(uint32_t);
  std::vector<std::string> names;
  while (buffer.size() >= kHeader) {
    uint32_t len = 0;
    std::memcpy(&len, buffer.data() + 3 * sizeof(uint32_t), sizeof len);
    if (len > buffer.size() - kHeader) break;
    // A length of zero means the event carries no name, as for one on the directory itself.
    if (len > 0) {
      std::string_view name = buffer.substr(kHeader, len);
      // The length includes NUL padding: a six-letter name with length 16 takes 32 bytes with its
      // header, and the cut at the first NUL leaves six letters.
      names.emplace_back(name.substr(0, name.find('\0')));
    }
    buffer.remove_prefix(kHeader + len);
  }
  return names;
}

}  // namespace kelpo::state
