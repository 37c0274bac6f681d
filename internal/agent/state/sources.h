// Change sources: what tells the state runner that a domain may have changed. The
// kernel's block-device events signal "storage"; a file watch signals its domain when
// one file in a directory is created, written, renamed or deleted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"

namespace kelpo::state {

// Source watches until its context ends, calling signal() for each relevant change.
// A watch that cannot be set up, or fails later, ends Run silently; its domain is then
// refreshed by the safety tick and by server requests only. Run waits in the kernel
// with a one-second time-out, so it returns within about a second of the context's end.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Domain() const = 0;
  virtual void Run(const core::Context& ctx, const std::function<void()>& signal) const = 0;
};

// udevSource listens on the kernel's uevent netlink group (root only) and signals
// "storage" for every block device added or removed, disks and partitions alike.
class udevSource : public Source {
 public:
  std::string Domain() const override;
  void Run(const core::Context& ctx, const std::function<void()>& signal) const override;
};

// fileWatchSource watches the directory `dir` with inotify and signals `domain` once
// for every event about the file `name` in it, and once when the kernel's event queue
// overflowed (events were lost).
class fileWatchSource : public Source {
 public:
  fileWatchSource(std::string domain, std::string dir, std::string name);
  std::string Domain() const override;
  void Run(const core::Context& ctx, const std::function<void()>& signal) const override;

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
// watchUevents is udevSource's receive loop over an open, bound netlink socket with
// its receive time-out set; it returns when ctx ends or receiving fails. A receive
// buffer overrun (events the kernel had to drop) is signalled, since block events may
// be among the lost, and the loop goes on.
void watchUevents(const core::Context& ctx, int fd, const std::function<void()>& signal);

// watchInotify is fileWatchSource's loop over an inotify descriptor with its watch
// added; it returns when ctx ends or reading fails.
void watchInotify(const core::Context& ctx, int fd, const std::string& name,
                  const std::function<void()>& signal);
}  // namespace internal

}  // namespace kelpo::state
