#include "internal/testing/hotplug_disk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/agent/system/commander.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"

namespace kelpo::testing {
namespace {

constexpr char kHotAdd[] = "/sys/class/zram-control/hot_add";
constexpr char kHotRemove[] = "/sys/class/zram-control/hot_remove";
constexpr char kLoopControl[] = "/dev/loop-control";

std::string loopPath(int n) { return "/dev/loop" + std::to_string(n); }

}  // namespace

HotplugDisk::HotplugDisk(const std::string& image_dir, int64_t size_bytes)
    : image_(image_dir + "/hotplug-disk.img") {
  if (::geteuid() != 0) {
    error_ = "adding a disk to the kernel needs root";
    return;
  }
  if (addZram()) return;
  // Saved because addLoop overwrites error_; when both ways fail, the message gives both reasons.
  const std::string zram_error = error_;
  if (addLoop(size_bytes)) {
    error_.clear();
    return;
  }
  error_ = zram_error + "; " + error_;
}

HotplugDisk::~HotplugDisk() {
  (void)Remove();
  if (made_image_) ::unlink(image_.c_str());
}

bool HotplugDisk::addZram() {
  // Every read of hot_add makes a device and gives its number.
  auto added = core::ReadFile(kHotAdd, 64);
  if (!added) {
    error_ = "zram: " + added.error().Message();
    return false;
  }
  const std::string num(core::TrimSpace(*added));
  char* end = nullptr;
  const long n = std::strtol(num.c_str(), &end, 10);
  // The empty check is needed because strtol reads "" as 0 with *end at the terminator, which
  // would pass for device 0.
  if (num.empty() || *end != '\0' || n < 0) {
    error_ = "zram: hot_add gave " + core::Quote(num);
    return false;
  }
  zram_ = static_cast<int>(n);
  name_ = "zram" + num;
  return true;
}

LoopControl::LoopControl() : fd_(::open(kLoopControl, O_RDWR | O_CLOEXEC)) {
  if (!fd_) error_ = core::OsError("open", kLoopControl, errno).Message();
}

core::Result<int> LoopControl::Add() {
  if (!fd_) return core::Fail(core::Error(error_));
  // Starts at a number that depends on the process, so that test processes running side by side
  // seldom try the same one: pid 12345 starts at 4345. A number already taken gives EEXIST and the
  // search moves on, up to 65535; any other error ends it.
  for (int n = 4000 + static_cast<int>(::getpid() % 1000); n < 1 << 16; ++n) {
    if (::ioctl(fd_.Get(), LOOP_CTL_ADD, n) >= 0) return n;
    if (errno != EEXIST) return core::Fail(core::OsError("add", loopPath(n), errno));
  }
  return core::Fail(core::Error("add loop device: no free number"));
}

core::Status LoopControl::Remove(int n) {
  if (!fd_) return core::Fail(core::Error(error_));
  {
    // Scoped so that this descriptor is closed before the removal below, which it would otherwise
    // hold up as busy.
    core::Fd dev(::open(loopPath(n).c_str(), O_RDWR | O_CLOEXEC));
    // Nothing attached gives ENXIO, which is as good as detached.
    if (dev && ::ioctl(dev.Get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
      return core::Fail(core::OsError("detach", loopPath(n), errno));
    }
  }
  // The device stays busy while anything has it open (a probe reading it, say); a few
  // seconds is plenty for that to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::ioctl(fd_.Get(), LOOP_CTL_REMOVE, n) != 0) {
    // Only EBUSY is worth another try; any other error is returned at once.
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      return core::Fail(core::OsError("remove", loopPath(n), errno));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

bool HotplugDisk::addLoop(int64_t size_bytes) {
  auto fail = [&](const core::Error& err) {
    error_ = "loop: " + err.Message();
    return false;
  };
  {
    // O_EXCL refuses a file that is already there, and made_image_ is set only after the create
    // succeeds, so the destructor unlinks nothing but an image made here. It is set before the
    // truncate, so a failure there still gets cleaned up.
    core::Fd image(::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!image) return fail(core::OsError("create", image_, errno));
    made_image_ = true;
    if (::ftruncate(image.Get(), size_bytes) != 0) {
      return fail(core::OsError("truncate", image_, errno));
    }
  }
  auto n = loops_.Add();
  if (!n) return fail(n.error());
  core::Fd image(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
  // The next open may change errno, so the image's error is kept apart.
  const int image_errno = errno;
  core::Fd dev(::open(loopPath(*n).c_str(), O_RDWR | O_CLOEXEC));
  if (!image || !dev) {
    const core::Error err = !image ? core::OsError("open", image_, image_errno)
                                   : core::OsError("open", loopPath(*n), errno);
    // Closed first, or our own descriptor would keep the device busy until Remove gives up. The
    // error was built before this, while errno still held the cause.
    dev.Reset();
    (void)loops_.Remove(*n);
    return fail(err);
  }
  // Zeroed fields mean no offset and no size limit, so the device spans the whole image. The
  // kernel keeps its own reference to the file, so both descriptors may close on return.
  loop_config config{};
  config.fd = static_cast<__u32>(image.Get());
  if (::ioctl(dev.Get(), LOOP_CONFIGURE, &config) != 0) {
    const core::Error err = core::OsError("attach to", loopPath(*n), errno);
    dev.Reset();
    (void)loops_.Remove(*n);
    return fail(err);
  }
  loop_ = *n;
  name_ = "loop" + std::to_string(*n);
  return true;
}

bool HotplugDisk::Remove() {
  // Having nothing to remove counts as success, which lets the destructor follow an explicit
  // Remove. After a failure removed_ stays false, so a later call tries again.
  if (removed_ || name_.empty()) return true;
  if (zram_ >= 0) {
    // hot_remove takes the number written into it; a plain write, not a rename.
    core::Fd f(::open(kHotRemove, O_WRONLY | O_CLOEXEC));
    const std::string num = std::to_string(zram_);
    if (!f || ::write(f.Get(), num.data(), num.size()) != static_cast<ssize_t>(num.size())) {
      error_ = core::OsError("write", kHotRemove, errno).Message();
      return false;
    }
    removed_ = true;
    return true;
  }
  core::Status st = loops_.Remove(loop_);
  if (!st) error_ = st.error().Message();
  removed_ = st.has_value();
  return removed_;
}

// The script holds the path found for lsblk, since the bare name would lead back to the script
// once dir is first in PATH. In JSON output "type":"loop" becomes "type": "disk", once per line;
// text without that pair passes unchanged. The result is a whole PATH=... entry for a run's
// environment, and this process's own PATH stays as it is.
core::Result<std::string> WriteLsblkShowingLoopsAsDisks(const std::string& dir) {
  auto lsblk = system::LookPath("lsblk");
  if (!lsblk) return core::Fail(lsblk.error());
  // The output is held whole, so that lsblk's own exit status is the stand-in's.
  const std::string script = "#!/bin/sh\nout=$('" + *lsblk +
                             "' \"$@\") || exit $?\n"
                             "printf '%s\\n' \"$out\" | sed 's/\"type\": *\"loop\"/\"type\": "
                             "\"disk\"/'\n";
  KELPO_RETURN_IF_ERROR(core::MkdirAll(dir, 0755));
  KELPO_RETURN_IF_ERROR(core::WriteFileAtomic(dir + "/lsblk", script, 0755));
  const char* path = std::getenv("PATH");
  return "PATH=" + dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

}  // namespace kelpo::testing
