// The device guard's verdict over the facts it gathers, the fstab sources it
// recognises, and the UUID rule; the gathering itself runs on loop devices in
// pool_system_test.cpp.
#include "internal/agent/storage/device_guard.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <stdexcept>

namespace kelpo::storage {
namespace {

// A disk sdb with two partitions, nothing in use.
deviceFacts idleDisk() {
  // Fields left unset keep their defaults: ExclusiveOpenErrno is 0, meaning the exclusive open
  // succeeded, and Partition is false. A case therefore changes only the facts it is about.
  deviceFacts f;
  f.Resolved = "/dev/sdb";
  f.Block = true;
  f.Disk = "/dev/sdb";
  f.Nodes = {
      {.Name = "sdb", .MajMin = "8:16", .WholeDisk = true, .Target = true},
      {.Name = "sdb1", .MajMin = "8:17", .Partition = true, .Target = true, .FSType = "vfat"},
      {.Name = "sdb2", .MajMin = "8:18", .Partition = true, .Target = true, .FSType = "ext4"},
  };
  return f;
}

// The same disk asked for as its second partition.
deviceFacts asPartition(deviceFacts f) {
  f.Resolved = "/dev/sdb2";
  f.Partition = true;
  // Recomputed for every node, so sdb and sdb1 lose the flag that idleDisk gave them and sdb2
  // alone keeps it.
  for (auto& n : f.Nodes) n.Target = n.Name == "sdb2";
  return f;
}

// Each case changes a fresh idle disk and compares the whole refusal text. Where a case sets
// several facts, the expected text also fixes which reason is reported first.
TEST(JudgeDevice, FirstReasonOrNone) {
  struct Case {
    const char* name;
    std::function<void(deviceFacts&)> change;
    DeviceRequest req;
    std::string want;
  };
  // Device differs from the Resolved "/dev/sdb", so the expected texts also show that a refusal
  // names the resolved node and not the path as given.
  const DeviceRequest disk{.Device = "/dev/disk/by-id/x"};
  const DeviceRequest pool{.Device = "/dev/sdb2", .AllowPartition = true};
  // The explicit reference return type matters: with a deduced type the lambda would return a copy
  // and the changes would be lost. The reference points into f.Nodes, so it must not be kept
  // across a push_back or an assignment to f.
  const auto node = [](deviceFacts& f, const char* name) -> deviceNode& {
    for (auto& n : f.Nodes) {
      if (n.Name == name) return n;
    }
    // A misspelt node name must stop the test. If it were ignored, the facts would stay idle and a
    // case that expects "" would pass without testing anything.
    throw std::logic_error(name);
  };
  const Case cases[] = {
      {"idle disk", [](deviceFacts&) {}, disk, ""},
      {"not a block device", [](deviceFacts& f) { f.Block = false; }, disk,
       "/dev/sdb is not a block device"},
      {"partition for a whole-disk task", [](deviceFacts& f) { f = asPartition(f); }, disk,
       "/dev/sdb2 is a partition of /dev/sdb; a whole disk is required"},
      {"mounted partition", [&](deviceFacts& f) { node(f, "sdb2").MountedAt = "/mnt/x"; }, disk,
       "partition sdb2 is mounted at /mnt/x"},
      {"mounted whole disk", [&](deviceFacts& f) { node(f, "sdb").MountedAt = "/srv"; }, disk,
       "sdb is mounted at /srv"},
      {"swap", [&](deviceFacts& f) { node(f, "sdb1").Swap = true; }, disk,
       "partition sdb1 is in use as swap"},
      {"running root",
       [&](deviceFacts& f) {
         // Through a std::string: GCC 12 at -O2 for aarch64 wrongly sees an
         // overlapping copy (-Wrestrict) in assigning a one-character literal.
         const std::string root = "/";
         node(f, "sdb2").Running = root;
         // Both facts are set, and the expected text is the one for Running, so that reason must
         // win over the plain mount.
         node(f, "sdb2").MountedAt = root;
       },
       disk, "partition sdb2 holds the running system's / file system"},
      {"protected partition label",
       [&](deviceFacts& f) { node(f, "sdb1").PartLabel = "system-boot"; }, disk,
       "it carries protected OS partitions (partition sdb1 is labelled \"system-boot\")"},
      {"protected file-system label", [&](deviceFacts& f) { node(f, "sdb1").FSLabel = "writable"; },
       disk, "it carries protected OS partitions (partition sdb1 is labelled \"writable\")"},
      {"own labels on migration's skip path",
       [&](deviceFacts& f) {
         // These labels pass only because the request sets IgnoreLabels; kelpo-root on a pool
         // partition is refused further down, where the flag is off.
         node(f, "sdb1").FSLabel = "kelpo-boot";
         node(f, "sdb2").FSLabel = "kelpo-root";
       },
       {.Device = "/dev/sdb", .IgnoreLabels = true},
       ""},
      {"named by another fstab line",
       [&](deviceFacts& f) { node(f, "sdb2").FstabMount = "/var/lib/kelpo/storage/pools/p2"; },
       disk, "partition sdb2 is named by the fstab entry for /var/lib/kelpo/storage/pools/p2"},
      {"a mapping on a partition",
       [](deviceFacts& f) {
         // No UsedBy is set on the partition, so the refusal rests on the mapping's own mount. The
         // node is neither a partition nor a whole disk, hence "dm-0" without the word "partition"
         // in the text.
         f.Nodes.push_back(
             {.Name = "dm-0", .MajMin = "254:0", .Target = true, .MountedAt = "/home"});
       },
       disk, "dm-0 is mounted at /home"},
      // Devices built on the disk leave no mount and no exclusive claim on it.
      {"a loop device over the disk",
       [&](deviceFacts& f) { node(f, "sdb").UsedBy = {"/dev/loop3"}; }, disk,
       "sdb is used by /dev/loop3"},
      {"loop devices over a partition",
       [&](deviceFacts& f) {
         node(f, "sdb2").UsedBy = {"/dev/loop3", "/dev/loop4"};
       },
       disk, "partition sdb2 is used by /dev/loop3, /dev/loop4"},
      {"an idle mapping on a partition",
       [&](deviceFacts& f) {
         // Set before the push_back, which may move the nodes to new storage. The dm-0 node added
         // next has nothing against it, so the refusal can come only from this UsedBy.
         node(f, "sdb1").UsedBy = {"/dev/dm-0"};
         f.Nodes.push_back({.Name = "dm-0", .MajMin = "254:0", .Target = true});
       },
       disk, "partition sdb1 is used by /dev/dm-0"},
      {"a mounted mapping is reported as mounted",
       [&](deviceFacts& f) {
         // sdb1 stands before dm-0 in Nodes, yet the mount is the reason expected. A single pass
         // that took each node's reasons in turn would stop at this UsedBy, so mounts have to be
         // looked at on all nodes first.
         node(f, "sdb1").UsedBy = {"/dev/dm-0"};
         f.Nodes.push_back(
             {.Name = "dm-0", .MajMin = "254:0", .Target = true, .MountedAt = "/home"});
       },
       disk, "dm-0 is mounted at /home"},
      {"a pool partition whose sibling has a loop",
       [&](deviceFacts& f) {
         f = asPartition(f);
         // The loop sits on the sibling sdb1 and does not count against sdb2. The next case puts
         // the same loop on the disk node, and there it does count, although Target is false on
         // both nodes.
         node(f, "sdb1").UsedBy = {"/dev/loop3"};
       },
       pool, ""},
      {"a pool partition of a disk under a loop",
       [&](deviceFacts& f) {
         f = asPartition(f);
         node(f, "sdb").UsedBy = {"/dev/loop3"};
       },
       pool, "sdb is used by /dev/loop3"},
      {"busy", [](deviceFacts& f) { f.ExclusiveOpenErrno = EBUSY; }, disk,
       "/dev/sdb is in use (exclusive open: device or resource busy)"},
      // A pool partition is judged with its disk node, not with its siblings.
      {"pool partition beside a mounted sibling",
       [&](deviceFacts& f) {
         f = asPartition(f);
         // The sibling gets two reasons to refuse, a mount and a protected label. Either would
         // change the empty verdict if siblings were judged.
         node(f, "sdb1").MountedAt = "/boot/firmware";
         node(f, "sdb1").FSLabel = "kelpo-boot";
       },
       pool, ""},
      {"pool partition itself protected",
       [&](deviceFacts& f) {
         f = asPartition(f);
         node(f, "sdb2").PartLabel = "kelpo-root";
       },
       pool, "it carries protected OS partitions (partition sdb2 is labelled \"kelpo-root\")"},
      {"pool partition of a disk mounted whole",
       [&](deviceFacts& f) {
         f = asPartition(f);
         node(f, "sdb").MountedAt = "/srv";
       },
       pool, "sdb is mounted at /srv"},
  };
  for (const auto& c : cases) {
    // Built anew for every case, so that no change leaks into the next one.
    deviceFacts f = idleDisk();
    c.change(f);
    EXPECT_EQ(judgeDevice(f, c.req), c.want) << c.name;
  }
}

// The last argument matters for path sources: makedev(8, 17) agrees with the node's "8:17" and is
// accepted, 8:18 is not. Zero stands for a source without a device number.
TEST(FstabNames, EverySourceForm) {
  // FSLabel and PartLabel hold different words, so LABEL=pool has to fail even though
  // PARTLABEL=pool matches.
  const deviceNode n{.Name = "sdb1",
                     .MajMin = "8:17",
                     .UUID = "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77",
                     .PartUUID = "5e3da3da-01",
                     .FSLabel = "data",
                     .PartLabel = "pool"};
  const dev_t sdb1 = makedev(8, 17), sdb2 = makedev(8, 18);
  struct Case {
    std::string source;
    dev_t rdev;
    bool want;
  };
  // The UUID matches in either letter case but only as a whole; its first eight digits are not
  // enough.
  const Case cases[] = {
      {"UUID=1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77", 0, true},
      {"UUID=1B2C77A0-5E3D-4C1A-9F00-2B6C1D0E8A77", 0, true},
      {"UUID=1b2c77a0", 0, false},
      {"PARTUUID=5e3da3da-01", 0, true},
      {"LABEL=data", 0, true},
      {"PARTLABEL=pool", 0, true},
      {"LABEL=pool", 0, false},
      {"/dev/disk/by-id/ata-x-part1", sdb1, true},
      {"/dev/sdb2", sdb2, false},
      {"/dev/missing", 0, false},
      {"tmpfs", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fstabNames(c.source, n, c.rdev), c.want) << c.source;
  // A tag with no value must not match a node that has no UUID. Comparing the two empty strings
  // alone would make such a line name every device without a file system.
  EXPECT_FALSE(fstabNames("UUID=", deviceNode{}, 0));
}

TEST(IsFSUUID, CanonicalFormOnly) {
  for (const char* ok :
       {"1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77", "1B2C77A0-5E3D-4C1A-9F00-2B6C1D0E8A77"}) {
    EXPECT_TRUE(isFSUUID(ok)) << ok;
  }
  // The valid form has 36 characters: 32 digits and 4 hyphens. The list tries lengths of 35 and
  // 37, a wrong separator, the non-hexadecimal g, and a valid UUID followed by a newline, which
  // would break the fstab line in two.
  for (const char* bad :
       {"", "1b2c-77", "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a7",
        "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a777", "1b2c77a0x5e3d-4c1a-9f00-2b6c1d0e8a77",
        "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a7g", "1b2c77a0-5e3d-4c1a-9f00 2b6c1d0e8a7",
        "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77\nx", "blkid: warning\n1b2c"}) {
    EXPECT_FALSE(isFSUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelpo::storage
