/*
 * Gives a test a block device by running losetup, and takes it away again. Both constructors check
 * for root and then go through attach, which sets path_ on success and error_ on failure. The
 * destructor releases mounts before the device beneath them, and the image last.
 */
#include "internal/testing/loop_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/system/capture.h"
#include "internal/core/fd.h"
#include "internal/core/text.h"

namespace kelpo::testing {
namespace {

// Runs a tool to its end, its output collected; a minute is plenty for any of them.
system::Captured run(const std::string& program, const std::vector<std::string>& args) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(1));
  return system::capture(ctx, system::Exec(), program, args);
}

}  // namespace

LoopDevice::LoopDevice(std::string image, int64_t size_bytes) : image_(std::move(image)) {
  if (::geteuid() != 0) {
    error_ = "loop devices need root";
    return;
  }
  {
    // ftruncate sets the length without writing data, which keeps the image sparse.
    core::Fd fd(::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.Get(), size_bytes) != 0) {
      error_ = core::OsError("create", image_, errno).Message();
      return;
    }
  }
  attach(image_, 0);
}

LoopDevice::LoopDevice(Over over) {
  if (::geteuid() != 0) {
    error_ = "loop devices need root";
    return;
  }
  attach(over.backing, over.offset);
}

void LoopDevice::attach(const std::string& backing, int64_t offset) {
  // --show prints the device that --find picked; path_ is read from that output.
  system::Captured out = run(
      "losetup", {"--find", "--show", "--partscan", "--offset", std::to_string(offset), backing});
  if (!out.ok()) {
    error_ = out.Err.error().Message();
    return;
  }
  path_ = std::string(core::TrimSpace(out.Text));
}

LoopDevice::~LoopDevice() {
  // Newest first: a mount at /a/b registered after /a keeps /a busy until it is gone.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    // findmnt fails when nothing is mounted there, so a directory the test already unmounted is
    // skipped.
    if (!run("findmnt", {"-rn", "-o", "TARGET", *it}).ok()) continue;
    if (!run("umount", {*it}).ok()) (void)run("umount", {"-l", *it});
  }
  if (!path_.empty()) (void)run("losetup", {"-d", path_});
  if (!image_.empty()) ::unlink(image_.c_str());
}

// With path_ empty, 1 gives just "p1", so check Path() first.
std::string LoopDevice::Partition(int n) const { return path_ + "p" + std::to_string(n); }

void LoopDevice::UnmountOnExit(std::string dir) { mounts_.push_back(std::move(dir)); }

std::string MissingTools(const std::vector<std::string>& tools) {
  std::vector<std::string> missing;
  for (const auto& tool : tools) {
    if (!system::LookPath(tool)) missing.push_back(tool);
  }
  return core::Join(missing, ", ");
}

}  // namespace kelpo::testing
