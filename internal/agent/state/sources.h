// Change sources: what tells the state runner that a domain may have changed. The
// kernel's block-device events signal "storage"; a file watch signals its domain when
// one file in a directory is created, written, renamed or deleted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/event_loop.h"

namespace kelpo::state {

class Watches;

// Source tells of changes to its domain by calling signal(). On an event loop (Attach)
// its watch is one more descriptor of the runner's loop; Run watches on a loop of its
// own until its context ends, returning promptly after it. A watch that cannot be set
// up, or fails later, ends silently; its domain is then refreshed by the safety tick and
// by server requests only.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Domain() const = 0;
  virtual void Run(const core::Context& ctx, const std::function<void()>& signal) const = 0;
  // True when Attach puts the watch on a loop; a source without that form is run by
  // the runner on a thread of its own.
  virtual bool Attachable() const { return false; }
  // Adds the watch to watches; false when it cannot be set up. signal is called on the
  // loop's thread.
  virtual bool Attach(Watches& watches, std::function<void()> signal) const;
};

// Watches holds the descriptors that the change sources of one runner share on its
// event loop: one inotify descriptor for every file watch, and the uevent socket.
// Safe for use from any thread; destroying it ends every watch it holds.
class Watches {
 public:
  explicit Watches(std::shared_ptr<core::EventLoop> loop);
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;
  ~Watches();

  // Signals once for every event about the file `name` in the directory `dir`, and
  // once when the kernel's event queue overflowed (events were lost); false when the
  // watch cannot be added.
  bool WatchFile(const std::string& dir, const std::string& name, std::function<void()> signal);
  // Signals for every block device added or removed, and when the receive buffer
  // overran; false when the socket cannot be had (it takes root).
  bool WatchUevents(std::function<void()> signal);

 private:
  struct files;
  const std::shared_ptr<core::EventLoop> loop_;
  std::mutex mu_;
  std::shared_ptr<files> files_;  // made with the first file watch
  std::vector<uint64_t> ids_;
};

// udevSource listens on the kernel's uevent netlink group (root only) and signals
// "storage" for every block device added or removed, disks and partitions alike.
class udevSource : public Source {
 public:
  std::string Domain() const override;
  void Run(const core::Context& ctx, const std::function<void()>& signal) const override;
  bool Attachable() const override { return true; }
  bool Attach(Watches& watches, std::function<void()> signal) const override;
};

// fileWatchSource watches the directory `dir` with inotify and signals `domain` once
// for every event about the file `name` in it, and once when the kernel's event queue
// overflowed (events were lost).
class fileWatchSource : public Source {
 public:
  fileWatchSource(std::string domain, std::string dir, std::string name);
  std::string Domain() const override;
  void Run(const core::Context& ctx, const std::function<void()>& signal) const override;
  bool Attachable() const override { return true; }
  bool Attach(Watches& watches, std::function<void()> signal) const override;

  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }

 private:
  std::string domain_;
  std::string dir_;
  std::string name_;
};

// newFileWatchSource watches path's directory for changes to path's last element.
std::shared_ptr<fileWatchSource> newFileWatchSource(std::string domain, const std::string& path);

// isBlockDeviceEvent: a uevent datagram whose NUL-separated fields include exactly
// "ACTION=add" or "ACTION=remove", and exactly "SUBSYSTEM=block".
bool isBlockDeviceEvent(std::string_view message);

// inotifyEventNames gives the names of the inotify event records in buffer, in order.
// A record without a name gives none; a name ends at its first NUL. The walk stops
// when less than a record header remains or a name would run past the end.
std::vector<std::string> inotifyEventNames(std::string_view buffer);

// inotifyQueueOverflowed: some record of buffer, walked as inotifyEventNames walks
// it, has IN_Q_OVERFLOW in its mask.
bool inotifyQueueOverflowed(std::string_view buffer);

namespace internal {
// watchUevents reads an open, bound netlink socket with its receive time-out set, as
// udevSource's watch reads it, until ctx ends or receiving fails. A receive buffer
// overrun (events the kernel had to drop) is signalled, since block events may be
// among the lost, and reading goes on.
void watchUevents(const core::Context& ctx, int fd, const std::function<void()>& signal);

// watchInotify reads an inotify descriptor with one watch added, as the watches of
// fileWatchSource are read, until ctx ends or reading fails.
void watchInotify(const core::Context& ctx, int fd, const std::string& name,
                  const std::function<void()>& signal);
}  // namespace internal

}  // namespace kelpo::state
