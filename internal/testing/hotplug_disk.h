// HotplugDisk: a block device a test adds to the kernel and removes again, so that the
// kernel sends the block "add" and "remove" uevents of a disk plugged in and pulled out,
// without touching the machine's own disks.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/error.h"
#include "internal/core/fd.h"

namespace kelpo::testing {

// LoopControl makes loop devices through /dev/loop-control and removes them; the kernel
// announces each with an add or remove uevent of the block subsystem. Needs root. Not
// for concurrent use.
class LoopControl {
 public:
  LoopControl();
  // False when /dev/loop-control cannot be opened; Error() says why.
  bool Usable() const { return fd_.Valid(); }
  const std::string& Error() const { return error_; }
  // Adds a loop device at a free index far above the ones in daily use, so that no
  // `losetup --find` elsewhere takes it; gives its number.
  [[nodiscard]] core::Result<int> Add();
  // Detaches what is attached to loop device n and removes the device, waiting a few
  // seconds while something still has it open.
  [[nodiscard]] core::Status Remove(int n);

 private:
  core::Fd fd_;
  std::string error_;
};

// HotplugDisk adds, at construction, a zram disk through /sys/class/zram-control where
// the kernel lets it, and otherwise a loop device made anew through /dev/loop-control
// with a sparse image (in image_dir) attached. A new loop device is needed for the
// uevents: attaching an image to one that exists already sends only "change". The disk
// is removed by Remove or at the latest on destruction. Needs root; when neither way
// works, Name() is empty and Error() gives both of the system's reasons, for the skip
// message. Not for concurrent use.
class HotplugDisk {
 public:
  explicit HotplugDisk(const std::string& image_dir, int64_t size_bytes = 64 << 20);
  HotplugDisk(const HotplugDisk&) = delete;
  HotplugDisk& operator=(const HotplugDisk&) = delete;
  ~HotplugDisk();

  // The kernel name, such as zram1 or loop8; empty when no disk could be added.
  const std::string& Name() const { return name_; }
  const std::string& Error() const { return error_; }
  // A loop device is not a disk to lsblk: see WriteLsblkShowingLoopsAsDisks.
  bool IsLoop() const { return loop_ >= 0; }
  // Removes the disk from the kernel; true once it is gone (or was never added). Error()
  // says why when it fails.
  bool Remove();

 private:
  bool addZram();
  bool addLoop(int64_t size_bytes);

  std::string name_;
  std::string error_;
  std::string image_;
  int zram_ = -1;
  LoopControl loops_;
  int loop_ = -1;
  bool removed_ = false;
  bool made_image_ = false;
};

// WriteLsblkShowingLoopsAsDisks writes DIR/lsblk, a stand-in that runs this machine's
// lsblk and shows every loop device in its JSON output as a disk, so that storage
// discovery lists the loop device of a HotplugDisk (a zram disk is one already). Gives
// the PATH entry of the environment to start a program with ("PATH=DIR:" and this
// process's PATH), or the error when lsblk is not installed or DIR/lsblk cannot be made.
[[nodiscard]] core::Result<std::string> WriteLsblkShowingLoopsAsDisks(const std::string& dir);

}  // namespace kelpo::testing
