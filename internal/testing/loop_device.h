// LoopDevice: a disk for system tests, made of a sparse image file attached to a free
// loop device, so that partitioning, formatting and mounting run for real without
// touching the machine's own disks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpo::testing {

// LoopDevice creates the image (sparse, size_bytes long) and attaches it with
// partition scanning, so that partitions made on it appear as PATHpN. On destruction
// it unmounts what the test registered with UnmountOnExit (last first, lazily when
// busy), detaches the device and removes the image. Needs root and losetup; when
// attaching fails, Path() is empty and Error() says why, so the test can skip. Not for
// concurrent use.
class LoopDevice {
 public:
  LoopDevice(std::string image, int64_t size_bytes);
  // Over is a loop device stacked on an existing file or device (another loop
  // device, a partition of one), which stays as it is when this one is detached.
  struct Over {
    std::string backing;
    int64_t offset = 0;  // where in the backing the loop starts, in bytes
  };
  explicit LoopDevice(Over over);
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();

  // The device, such as /dev/loop3; empty when attaching failed.
  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }
  // Partition n of the device: /dev/loop3p1 for 1.
  std::string Partition(int n) const;
  // Registers a mount point to release on destruction if it is still mounted then.
  void UnmountOnExit(std::string dir);

 private:
  void attach(const std::string& backing, int64_t offset);

  std::string image_;  // removed on destruction; empty for a stacked device
  std::string path_;
  std::string error_;
  std::vector<std::string> mounts_;
};

// MissingTools names the programs of `tools` that are not on the search path, joined
// by ", "; empty when all are there. For the skip message of a system test.
std::string MissingTools(const std::vector<std::string>& tools);

}  // namespace kelpo::testing
