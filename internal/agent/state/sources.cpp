#include "internal/agent/state/sources.h"

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "pkg/nodestate/state.h"

namespace kelpo::state {
namespace {

// How long watchInotify waits in the kernel at a time, so that the end of the context
// is seen.
constexpr int kWaitMillis = 1000;
constexpr size_t kUeventBuffer = 8192;
constexpr size_t kInotifyBuffer = 4096;
// Modify, attribute change, close after write, moved from, moved to, create, delete.
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
static_assert(kWatchMask == 0x3CE);
// The kernel's uevent multicast group.
constexpr uint32_t kUeventGroup = 1;
constexpr size_t kInotifyHeader = 4 * sizeof(uint32_t);

// forEachInotifyRecord calls fn(wd, mask, name, whole) for each record of buffer in
// order, name being the record's name field with its padding; `whole` is false for a
// record whose name would run past the end, which is the last one seen, with no name.
// A name in an inotify record ends at its first NUL.
std::string_view cutAtNul(std::string_view name) { return name.substr(0, name.find('\0')); }

template <typename Fn>
void forEachInotifyRecord(std::string_view buffer, Fn fn) {
  while (buffer.size() >= kInotifyHeader) {
    int32_t wd = 0;
    uint32_t mask = 0;
    uint32_t len = 0;
    std::memcpy(&wd, buffer.data(), sizeof wd);
    std::memcpy(&mask, buffer.data() + sizeof(uint32_t), sizeof mask);
    std::memcpy(&len, buffer.data() + 3 * sizeof(uint32_t), sizeof len);
    if (len > buffer.size() - kInotifyHeader) {
      fn(wd, mask, std::string_view(), false);
      return;
    }
    fn(wd, mask, buffer.substr(kInotifyHeader, len), true);
    buffer.remove_prefix(kInotifyHeader + len);
  }
}

// readUevent takes one datagram from a netlink uevent socket and signals when it is a
// block-device event or the socket's buffer overran; false when the socket is done for.
bool readUevent(int fd, const std::function<void()>& signal) {
  char buf[kUeventBuffer];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    // The socket stays usable after an overrun; a burst of events is just what the
    // debouncer merges.
    if (errno == ENOBUFS) {
      signal();
      return true;
    }
    return false;
  }
  if (n == 0) return false;
  if (isBlockDeviceEvent(std::string_view(buf, static_cast<size_t>(n)))) signal();
  return true;
}

// readInotify reads what an inotify descriptor holds and hands it to events; false
// when reading fails.
template <typename Fn>
bool readInotify(int fd, Fn events) {
  alignas(inotify_event) char buf[kInotifyBuffer];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  events(std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

// Runs source's watch on a loop of its own until ctx ends.
void runAttached(const Source& source, const core::Context& ctx,
                 const std::function<void()>& signal) {
  auto loop = core::EventLoop::New();
  if (!loop) return;
  Watches watches(*loop);
  if (!source.Attach(watches, signal)) return;
  (*loop)->Run(ctx);
}

}  // namespace

bool Source::Attach(Watches&, std::function<void()>) const { return false; }

// files is the one inotify descriptor of a Watches and what its watches signal. The
// loop owns the descriptor; fd stays valid until the watch ends (dead).
struct Watches::files {
  struct entry {
    std::string name;
    std::function<void()> signal;
  };
  std::mutex mu;
  int fd = -1;
  bool dead = false;
  std::multimap<int, entry> by_wd;

  // The signals that the events of buffer call for, in order; called outside mu.
  std::vector<std::function<void()>> signalsFor(std::string_view buffer) {
    std::vector<std::function<void()>> out;
    std::lock_guard lock(mu);
    forEachInotifyRecord(buffer, [&](int wd, uint32_t mask, std::string_view name, bool whole) {
      // The kernel dropped events when its queue was full; any watched file's may be
      // among them.
      if ((mask & IN_Q_OVERFLOW) != 0) {
        for (const auto& [w, e] : by_wd) out.push_back(e.signal);
      }
      if (!whole || name.empty()) return;
      auto [first, last] = by_wd.equal_range(wd);
      for (auto it = first; it != last; ++it) {
        if (it->second.name == cutAtNul(name)) out.push_back(it->second.signal);
      }
    });
    return out;
  }
};

Watches::Watches(std::shared_ptr<core::EventLoop> loop) : loop_(std::move(loop)) {}

Watches::~Watches() {
  for (uint64_t id : ids_) loop_->Unwatch(id);
}

bool Watches::WatchFile(const std::string& dir, const std::string& name,
                        std::function<void()> signal) {
  std::lock_guard lock(mu_);
  if (!files_) {
    core::Fd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd) return false;
    auto f = std::make_shared<files>();
    f->fd = fd.Get();
    auto id = loop_->Watch(std::move(fd), [f](int ifd) {
      const bool ok = readInotify(ifd, [&](std::string_view events) {
        for (const auto& s : f->signalsFor(events)) s();
      });
      if (!ok) {
        std::lock_guard flock(f->mu);
        f->dead = true;
      }
      return ok;
    });
    if (!id) return false;
    ids_.push_back(*id);
    files_ = std::move(f);
  }
  std::lock_guard flock(files_->mu);
  if (files_->dead) return false;
  // Watching a directory twice gives the same descriptor, which then serves both.
  const int wd = ::inotify_add_watch(files_->fd, dir.c_str(), kWatchMask);
  if (wd < 0) return false;
  files_->by_wd.emplace(wd, files::entry{name, std::move(signal)});
  return true;
}

bool Watches::WatchUevents(std::function<void()> signal) {
  core::Fd fd(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!fd) return false;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = kUeventGroup;
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  auto id = loop_->Watch(std::move(fd),
                         [signal = std::move(signal)](int ufd) { return readUevent(ufd, signal); });
  if (!id) return false;
  std::lock_guard lock(mu_);
  ids_.push_back(*id);
  return true;
}

std::string udevSource::Domain() const { return std::string(nodestate::kStorage); }

void udevSource::Run(const core::Context& ctx, const std::function<void()>& signal) const {
  runAttached(*this, ctx, signal);
}

bool udevSource::Attach(Watches& watches, std::function<void()> signal) const {
  return watches.WatchUevents(std::move(signal));
}

void internal::watchUevents(const core::Context& ctx, int fd, const std::function<void()>& signal) {
  while (!ctx.Done() && readUevent(fd, signal)) {
  }
}

fileWatchSource::fileWatchSource(std::string domain, std::string dir, std::string name)
    : domain_(std::move(domain)), dir_(std::move(dir)), name_(std::move(name)) {}

std::string fileWatchSource::Domain() const { return domain_; }

void fileWatchSource::Run(const core::Context& ctx, const std::function<void()>& signal) const {
  runAttached(*this, ctx, signal);
}

bool fileWatchSource::Attach(Watches& watches, std::function<void()> signal) const {
  return watches.WatchFile(dir_, name_, std::move(signal));
}

void internal::watchInotify(const core::Context& ctx, int fd, const std::string& name,
                            const std::function<void()>& signal) {
  while (!ctx.Done()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, kWaitMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    const bool ok = readInotify(fd, [&](std::string_view events) {
      // The kernel dropped events when its queue was full; the watched file's may be
      // among them.
      if (inotifyQueueOverflowed(events)) signal();
      for (const auto& event_name : inotifyEventNames(events)) {
        if (event_name == name) signal();
      }
    });
    if (!ok) return;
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

bool inotifyQueueOverflowed(std::string_view buffer) {
  bool overflowed = false;
  forEachInotifyRecord(buffer, [&](int, uint32_t mask, std::string_view, bool) {
    if ((mask & IN_Q_OVERFLOW) != 0) overflowed = true;
  });
  return overflowed;
}

std::vector<std::string> inotifyEventNames(std::string_view buffer) {
  std::vector<std::string> names;
  forEachInotifyRecord(buffer, [&](int, uint32_t, std::string_view name, bool whole) {
    if (whole && !name.empty()) names.emplace_back(cutAtNul(name));
  });
  return names;
}

}  // namespace kelpo::state
