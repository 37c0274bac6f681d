// storage-migrate-os for real on a loop device: the real parted, mkfs.vfat, mkfs.ext4,
// mount, rsync, blkid and findmnt run against a temporary disk image, copying small
// fixture trees (testdata/migrate-root and testdata/migrate-firmware) in place of the
// running system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "internal/agent/storage/migrate.h"
#include "internal/agent/system/capture.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/loop_device.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LoopDevice;
using kelpo::testing::TempDir;
using ::testing::Contains;

// Layout offsets are whole multiples of this because the parted arguments are cut down to whole
// MiB; anything finer would shift a partition.
constexpr int64_t kMiB = 1048576;

// Firmware 4 MiB..68 MiB (large enough for FAT32), root 68 MiB..196 MiB, pool the rest.
std::string layoutJSON() {
  // Doubled braces are literal ones for fmt; the five arguments fill two start and size pairs and
  // the pool's start. Each start is the previous start plus its size: 4 + 64 = 68, then 68 + 128 =
  // 196. The pool's size of 0 does no harm, since the last entry runs to the end of the disk: 60
  // MiB on the 256 MiB image.
  return fmt::format(
      R"({{"device": "", "partitions": [
        {{"number": 1, "role": "firmware", "label": "kelpo-boot", "fstype": "vfat",
          "start_bytes": {}, "size_bytes": {}}},
        {{"number": 2, "role": "root", "label": "kelpo-root", "fstype": "ext4",
          "start_bytes": {}, "size_bytes": {}}},
        {{"number": 3, "role": "pool", "fstype": "xfs", "start_bytes": {}, "size_bytes": 0}}]}})",
      4 * kMiB, 64 * kMiB, 68 * kMiB, 128 * kMiB, 196 * kMiB);
}

// Tells whether the running kernel lists fs_type in /proc/filesystems. A file that cannot be read
// counts as no, which sends the tests down the ext4 substitute.
bool kernelMounts(std::string_view fs_type) {
  auto text = core::ReadFile("/proc/filesystems");
  if (!text) return false;
  for (const auto& line : core::SplitLines(*text)) {
    auto fields = core::Fields(line);
    // The name is the last field: a line reads either "nodev proc" or just "ext4". The empty check
    // keeps back() off a line without fields.
    if (!fields.empty() && fields.back() == fs_type) return true;
  }
  return false;
}

// The real tools behind a FakeCommander, which records every call. A kernel without
// FAT support cannot mount the firmware partition, so there the FAT32 file system
// that the real mkfs.vfat made is overwritten by an ext4 one with the same label:
// everything after it still runs for real.
std::shared_ptr<FakeCommander> realTools(bool fat_mountable) {
  // The handler runs each call for real and hands its outcome back as the fake's reply, so the
  // task works with real output while the fake keeps the list of commands.
  auto cmd = std::make_shared<FakeCommander>();
  cmd->OnAny([fat_mountable](const FakeCall& call) {
    // Turns one real run into a reply: the output line by line, and a failure as its message, so
    // the task meets the tool's own text.
    auto run = [](const std::string& program, const std::vector<std::string>& args) {
      FakeReply reply;
      auto st = system::Exec().Run(
          core::Context::Background(),
          [&reply](std::string_view line) { reply.lines.emplace_back(line); }, program, args);
      if (!st) reply.error = st.error().Message();
      return reply;
    };
    FakeReply reply = run(call.program, call.args);
    // The substitute is made only once mkfs.vfat has succeeded, so a real formatting failure still
    // reaches the task. The last argument of that call is the partition.
    if (call.program == "mkfs.vfat" && reply.error.empty() && !fat_mountable) {
      // The label has to stay kelpo-boot: a later run recognises the laid-out disk by it. This
      // command starts inside the handler, so it does not show up in the fake's record.
      FakeReply ext4 = run("mkfs.ext4", {"-q", "-F", "-L", "kelpo-boot", call.args.back()});
      if (!ext4.error.empty()) return ext4;
    }
    return reply;
  });
  return cmd;
}

// Reads one tag of a device as a bare value. It uses an Exec of its own, not the task's commander,
// so the checks leave the recorded command lines alone.
std::string blkid(const std::string& tag, const std::string& device) {
  system::Captured out = system::capture(core::Context::Background(), system::Exec(), "blkid",
                                         {"-s", tag, "-o", "value", device});
  EXPECT_TRUE(out.ok()) << out.Err.error().Message();
  return std::string(core::TrimSpace(out.Text));
}

// findmnt fails when nothing is mounted at dir, so its exit status alone is the answer.
bool mounted(const std::string& dir) {
  return system::capture(core::Context::Background(), system::Exec(), "findmnt",
                         {"-rn", "-o", "TARGET", dir})
      .ok();
}

TEST(MigrateOSSystem, CopiesAndRepointsOntoALoopDisk) {
  if (std::string missing =
          kelpo::testing::MissingTools({"losetup", "lsblk", "parted", "mkfs.vfat", "mkfs.ext4",
                                        "mount", "umount", "findmnt", "rsync", "blkid"});
      !missing.empty()) {
    GTEST_SKIP() << "missing tools: " << missing << " (scripts/install-deps)";
  }
  TempDir dir;
  // 256 MiB holds the 196 MiB that firmware and root reach to and leaves 60 MiB for the pool.
  LoopDevice disk(dir.Join("disk.img"), 256 * kMiB);
  if (disk.Path().empty()) GTEST_SKIP() << "no loop device: " << disk.Error();
  const std::string root_mount = dir.Join("mnt/root");
  const std::string boot_mount = dir.Join("mnt/boot");
  // Registered before the run, because a run whose second mount fails leaves the first one in
  // place.
  disk.UnmountOnExit(root_mount);
  disk.UnmountOnExit(boot_mount);
  const bool fat = kernelMounts("vfat");
  if (!fat) std::fprintf(stderr, "note: no vfat in this kernel; partition 1 mounted as ext4\n");

  auto cmd = realTools(fat);
  MigrateOSTask t;
  t.Cmd = cmd;
  // The task mounts at the root and boot subdirectories of this base, which are the two paths
  // registered above.
  t.MountBase = dir.Join("mnt");
  t.RootSrc = std::string(KELPO_TESTDATA_DIR) + "/migrate-root";
  t.FirmwareSrc = std::string(KELPO_TESTDATA_DIR) + "/migrate-firmware";
  std::vector<std::string> log;
  std::mutex log_mu;
  // One limit spans the first run, the mounts made to look at the copy and the second run.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(5));

  auto got = t.Run(ctx, {{"target_device", disk.Path()}, {"layout", layoutJSON()}},
                   [&](std::string_view line) {
                     std::lock_guard lock(log_mu);
                     log.emplace_back(line);
                   });

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The PARTUUIDs are read back from the disk, so the result document is compared with what the
  // partitions carry and not with the task's own word.
  const std::string root_uuid = blkid("PARTUUID", disk.Partition(2));
  const std::string firmware_uuid = blkid("PARTUUID", disk.Partition(1));
  ASSERT_FALSE(root_uuid.empty());
  EXPECT_NE(root_uuid, firmware_uuid);
  // Drops "/dev/": /dev/loop7 becomes loop7, and as that ends in a digit the pool partition is
  // loop7p3.
  const std::string name = disk.Path().substr(5);
  EXPECT_EQ(*got, fmt::format(R"({{"device":"{}","root_partuuid":"{}","firmware_partuuid":"{}",)"
                              R"("pool_partition":"{}p3"}})",
                              name, root_uuid, firmware_uuid, name));
  EXPECT_EQ(log.back(), "done");
  EXPECT_THAT(log, Contains("re-pointed 1 cmdline.txt file(s) + fstab to PARTUUID and disabled "
                            "growpart"));
  // This line is recorded with or without FAT support, since the ext4 substitute comes after it
  // and goes unrecorded.
  EXPECT_THAT(cmd->Lines(), Contains("mkfs.vfat -F 32 -n kelpo-boot " + disk.Partition(1)));
  EXPECT_EQ(blkid("LABEL", disk.Partition(2)), "kelpo-root");
  if (fat) {
    EXPECT_EQ(blkid("TYPE", disk.Partition(1)), "vfat");
  }
  // The layout calls the pool xfs, yet partition 3 must come out without a file system: the task
  // creates it and leaves the formatting to others.
  EXPECT_EQ(blkid("TYPE", disk.Partition(3)), "");
  // Both target mounts are released.
  EXPECT_FALSE(mounted(root_mount));
  EXPECT_FALSE(mounted(boot_mount));

  // Look at the copy.
  const std::string check_root = dir.Join("check/root");
  const std::string check_boot = dir.Join("check/boot");
  ASSERT_TRUE(core::MkdirAll(check_root, 0755).has_value());
  ASSERT_TRUE(core::MkdirAll(check_boot, 0755).has_value());
  // Registered before mounting, so a failed assertion below leaves no mount on the loop device.
  disk.UnmountOnExit(check_root);
  disk.UnmountOnExit(check_boot);
  // Root and firmware are mounted read-only in a place of their own, so looking at the copy cannot
  // change it.
  for (const auto& [part, at] :
       {std::pair{disk.Partition(2), check_root}, std::pair{disk.Partition(1), check_boot}}) {
    auto st = system::Exec().Run(ctx, system::discard, "mount", {"-o", "ro", part, at});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // Only the root= word differs from the source; rootfstype= and rootwait begin with the same
  // letters and have to survive.
  EXPECT_EQ(dir.Read("check/boot/cmdline.txt"),
            fmt::format("console=serial0,115200 console=tty1 root=PARTUUID={} rootfstype=ext4 "
                        "fsck.repair=yes rootwait\n",
                        root_uuid));
  EXPECT_EQ(dir.Read("check/boot/config.txt"), "[all]\narm_64bit=1\ndtoverlay=vc4-kms-v3d\n");
  EXPECT_TRUE(dir.Exists("check/boot/overlays/README"));
  // The firmware copy leaves out names that begin with "._".
  EXPECT_FALSE(dir.Exists("check/boot/._config.txt"));
  // The two rewritten lines have their fields joined by single spaces, while the proc line keeps
  // its columns and the comment its double space.
  EXPECT_EQ(dir.Read("check/root/etc/fstab"),
            fmt::format("proc            /proc           proc    defaults          0       0\n"
                        "PARTUUID={} /boot/firmware vfat defaults 0 2\n"
                        "PARTUUID={} / ext4 defaults,noatime 0 1\n"
                        "# a swapfile is not a swap partition, so no using swapon|off from here "
                        "on, use  dphys-swapfile swap[on|off]  for that\n",
                        firmware_uuid, root_uuid));
  const std::string growpart = "check/root/etc/cloud/cloud.cfg.d/99-kelpo-no-growpart.cfg";
  EXPECT_EQ(dir.Read(growpart), "growpart: {mode: off}\n");
  // 21 characters and the newline.
  EXPECT_EQ(dir.Read(growpart).size(), 22u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join(growpart).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(dir.Read("check/root/home/pi/notes.txt"), "hello from the old card\n");
  // Pseudo and temporary file systems are copied as empty directories.
  EXPECT_TRUE(dir.Exists("check/root/proc"));
  EXPECT_FALSE(dir.Exists("check/root/proc/cpuinfo"));
  EXPECT_FALSE(dir.Exists("check/root/tmp/scratch"));
  // The sources are only read.
  EXPECT_EQ(dir.Read("check/root/etc/hostname"), "node-7\n");
  // The source still names the old root partition, so the re-pointing wrote to the copy alone.
  auto source = core::ReadFile(t.FirmwareSrc + "/cmdline.txt");
  ASSERT_TRUE(source.has_value());
  EXPECT_THAT(*source, ::testing::HasSubstr("root=PARTUUID=5e3da3da-02"));

  // A second run finds the disk laid out by the first, from blkid's probe where udev
  // keeps no record (as on a machine without udev), and copies again without
  // partitioning or formatting.
  for (const auto& at : {check_root, check_boot}) {
    // The device guard refuses a disk with anything in use, so the inspection mounts have to go
    // before the second run.
    ASSERT_TRUE(system::Exec().Run(ctx, system::discard, "umount", {at}).has_value());
  }
  // Emptied so that the skip message looked for below can only come from the second run.
  log.clear();
  auto again = t.Run(ctx, {{"target_device", disk.Path()}, {"layout", layoutJSON()}},
                     [&](std::string_view line) {
                       std::lock_guard lock(log_mu);
                       log.emplace_back(line);
                     });
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_THAT(log, Contains(disk.Path() +
                            " already matches the planned layout; skipping partition/format"));
  // A new msdos label would bring a new disk identifier, from which the PARTUUIDs are formed; an
  // unchanged one shows that the table was left alone.
  EXPECT_EQ(blkid("PARTUUID", disk.Partition(2)), root_uuid);
  EXPECT_EQ(*again, *got);
}

// A plan of the migration touches neither the disk nor a file and starts only probes;
// the real run then makes its steps in its order: the partitions, file systems,
// mounts and copies, and the re-pointing writes inside the copy, whose PARTUUIDs the
// plan knows only after the partitions are made.
TEST(MigrateOSSystem, APlanChangesNothingAndTheRealRunMakesItsSteps) {
  if (std::string missing =
          kelpo::testing::MissingTools({"losetup", "lsblk", "parted", "mkfs.vfat", "mkfs.ext4",
                                        "mount", "umount", "findmnt", "rsync", "blkid", "strace"});
      !missing.empty()) {
    GTEST_SKIP() << "missing tools: " << missing << " (scripts/install-deps)";
  }
  TempDir dir;
  LoopDevice disk(dir.Join("disk.img"), 256 * kMiB);
  if (disk.Path().empty()) GTEST_SKIP() << "no loop device: " << disk.Error();
  disk.UnmountOnExit(dir.Join("mnt/root"));
  disk.UnmountOnExit(dir.Join("mnt/boot"));
  auto tools = realTools(kernelMounts("vfat"));
  MigrateOSTask t;
  t.MountBase = dir.Join("mnt");
  t.RootSrc = std::string(KELPO_TESTDATA_DIR) + "/migrate-root";
  t.FirmwareSrc = std::string(KELPO_TESTDATA_DIR) + "/migrate-firmware";
  const task::Params params = {{"target_device", disk.Path()}, {"layout", layoutJSON()}};

  // The factory copies t and gives the copy the plan's commander, so t keeps its settings for the
  // real run below. The four programs listed are the probes a plan needs.
  auto traced = kelpo::testing::TracedPlan(
      [&t](const std::string&, std::shared_ptr<const system::Commander> cmd) {
        auto planned = std::make_shared<MigrateOSTask>(t);
        planned->Cmd = std::move(cmd);
        return planned;
      },
      t.Type(), tools, params, dir.Path(), {"lsblk", "blkid", "findmnt", "udevadm"});
  // On failure only the last 3000 characters of the trace are shown, where the run ended.
  ASSERT_EQ(traced.Exit, 0) << traced.Plan
                            << traced.Trace.substr(
                                   traced.Trace.size() > 3000 ? traced.Trace.size() - 3000 : 0);
  EXPECT_THAT(traced.Changes, ::testing::IsEmpty());
  EXPECT_FALSE(dir.Exists("mnt"));
  // The -p probe reads the disk itself, not blkid's cache; a partition table would show as a type
  // here. The exit status is not looked at, because finding nothing is a failure to blkid.
  EXPECT_EQ(core::TrimSpace(system::capture(core::Context::Background(), system::Exec(), "blkid",
                                            {"-p", "-s", "PTTYPE", "-o", "value", disk.Path()})
                                .Text),
            "");
  std::cout << "plan of storage-migrate-os: " << traced.Plan << "\n";
  const auto planned = kelpo::testing::StepsOfPlan(traced.Plan);
  const std::vector<std::string> lines = kelpo::testing::StepLines(planned);
  EXPECT_THAT(lines, Contains("run parted -s " + disk.Path() + " mklabel msdos"));
  EXPECT_THAT(lines, Contains("write " + dir.Join("mnt/boot/cmdline.txt") + " 0644"));
  // The fstab needs PARTUUIDs that exist only once the disk is partitioned, so its planned diff
  // holds a placeholder that names the mkfs step it waits for.
  for (const auto& step : planned) {
    if (step.Path == dir.Join("mnt/root/etc/fstab")) {
      EXPECT_THAT(step.KnownAfter, ::testing::StartsWith("mkfs."));
      EXPECT_THAT(step.Diff, ::testing::HasSubstr("+PARTUUID=<known after mkfs."));
    }
  }

  // Carries the steps out through the same tools and notes them in the plan's form.
  auto real = std::make_shared<kelpo::testing::ApplyingRecorder>(tools);
  t.Cmd = real;
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(5));
  auto got = t.Run(ctx, params, system::discard);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Compares the whole list in order: a step that is missing, added or moved on either side fails.
  EXPECT_EQ(kelpo::testing::StepLines(real->Steps()), lines);
}

}  // namespace
}  // namespace kelpo::storage
