// Tests of the OS migration's pure steps: partition names, the parted argument lists,
// the layout parameter, the cmdline.txt and fstab rewrites and the firmware search.
#include "internal/agent/storage/migrate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/storage/lsblk.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/fake_guard.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using internal::firmwareCmdlines;
using internal::firmwareSrcFrom;
using internal::parseLayout;
using internal::partedMkpartArgs;
using internal::partName;
using internal::rewriteCmdline;
using internal::rewriteFstab;
using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeGuard;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the last character of the device decides: without the p, partition 1 of /dev/nvme0n1 would
// read /dev/nvme0n11.
TEST(PartName, AddsPAfterATrailingDigit) {
  struct Case {
    std::string device;
    int n;
    std::string want;
  };
  // The slashes after /dev/sdb go before that last character is looked at, so partition 3 is
  // /dev/sdb3 and not a path below the device.
  const Case cases[] = {
      {"/dev/sda", 1, "/dev/sda1"},          {"/dev/sdb//", 3, "/dev/sdb3"},
      {"/dev/nvme0n1", 1, "/dev/nvme0n1p1"}, {"/dev/nvme0n1", 3, "/dev/nvme0n1p3"},
      {"/dev/mmcblk0", 1, "/dev/mmcblk0p1"}, {"/dev/loop7", 2, "/dev/loop7p2"},
  };
  for (const Case& c : cases) EXPECT_EQ(partName(c.device, c.n), c.want) << c.device;
}

// The entries join without a gap: 4194304 + 536870912 = 541065216, and adding 32212254720 gives
// 32753319936. In MiB the borders are 4, 516 and 31236. The record also carries keys the parser
// has to skip ("extra", "comment"), a null fstype and a pool size of 1 that must not matter.
const char* const kLayout = R"({
  "device": "/dev/sda",
  "partitions": [
    {"number": 1, "role": "firmware", "label": "kelpo-boot", "fstype": "vfat",
     "start_bytes": 4194304, "size_bytes": 536870912},
    {"number": 2, "role": "root", "label": "kelpo-root", "fstype": "ext4",
     "start_bytes": 541065216, "size_bytes": 32212254720, "extra": [1, 2]},
    {"number": 3, "role": "pool", "fstype": null, "start_bytes": 32753319936,
     "size_bytes": 1}
  ],
  "comment": "keys outside the record are ignored"
})";

TEST(PartedMkpartArgs, WholeMiBBootFlagAndTheRestOfTheDisk) {
  auto layout = parseLayout(kLayout);
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();

  // 541065216 / 1048576 = 516 is both the end of the firmware entry and the start of root, so the
  // partitions touch. The boot flag follows its own partition because parted can only flag one
  // that exists. The pool's type hint is ext4, the answer for whatever is not vfat, and its size
  // of 1 gives way to 100%.
  EXPECT_THAT(
      partedMkpartArgs("/dev/sda", *layout),
      ElementsAre(ElementsAre("-s", "/dev/sda", "mkpart", "primary", "fat32", "4MiB", "516MiB"),
                  ElementsAre("-s", "/dev/sda", "set", "1", "boot", "on"),
                  ElementsAre("-s", "/dev/sda", "mkpart", "primary", "ext4", "516MiB", "31236MiB"),
                  ElementsAre("-s", "/dev/sda", "mkpart", "primary", "ext4", "31236MiB", "100%")));
}

TEST(PartedMkpartArgs, RoundsTowardZeroAndFlagsEveryFirmwareEntry) {
  migrateLayout layout;
  // The start 1048575 is one byte short of 1 MiB and becomes 0MiB; the end, 1048575 + 2097152 =
  // 3145727, is one byte short of 3 MiB and becomes 2MiB. The end is added up in bytes before it
  // is rounded. The boot flag takes the entry's Number, 7, not its place in the list. Role and
  // type are compared by case: "Firmware" gets no flag and "VFAT" the ext4 hint.
  layout.Partitions = {
      {.Number = 7,
       .Role = "firmware",
       .Label = "",
       .FSType = "vfat",
       .StartBytes = 1048575,
       .SizeBytes = 2097152},
      {.Number = 2,
       .Role = "Firmware",
       .Label = "",
       .FSType = "VFAT",
       .StartBytes = 3145727,
       .SizeBytes = 1},
  };
  EXPECT_THAT(
      partedMkpartArgs("/dev/vdb", layout),
      ElementsAre(ElementsAre("-s", "/dev/vdb", "mkpart", "primary", "fat32", "0MiB", "2MiB"),
                  ElementsAre("-s", "/dev/vdb", "set", "7", "boot", "on"),
                  ElementsAre("-s", "/dev/vdb", "mkpart", "primary", "ext4", "2MiB", "100%")));
}

TEST(PartedMkpartArgs, EndsBeyondSixtyFourBitsAreNotWrapped) {
  // Sums start and size at both ends of the 64-bit range. Twice 9223372036854775807 is
  // 18446744073709551614, or 17592186044415 whole MiB, where a 64-bit sum would wrap to -2. The
  // lowest value less 1 still rounds toward zero to -8796093022208. The third entry is there so
  // that the second is not the last, whose end would read 100%.
  auto layout = parseLayout(
      R"({"partitions":[{"start_bytes":9223372036854775807,"size_bytes":9223372036854775807},)"
      R"({"start_bytes":-9223372036854775808,"size_bytes":-1},{"start_bytes":0}]})");
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_THAT(
      partedMkpartArgs("/dev/sda", *layout),
      ElementsAre(ElementsAre("-s", "/dev/sda", "mkpart", "primary", "ext4", "8796093022207MiB",
                              "17592186044415MiB"),
                  ElementsAre("-s", "/dev/sda", "mkpart", "primary", "ext4", "-8796093022208MiB",
                              "-8796093022208MiB"),
                  ElementsAre("-s", "/dev/sda", "mkpart", "primary", "ext4", "0MiB", "100%")));
}

TEST(ParseLayout, ReadsTheRecordIgnoringOtherKeys) {
  auto layout = parseLayout(kLayout);
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_EQ(layout->Device, "/dev/sda");
  ASSERT_EQ(layout->Partitions.size(), 3u);
  const migratePart& fw = layout->Partitions[0];
  EXPECT_EQ(fw.Number, 1);
  EXPECT_EQ(fw.Role, "firmware");
  EXPECT_EQ(fw.Label, "kelpo-boot");
  EXPECT_EQ(fw.FSType, "vfat");
  EXPECT_EQ(fw.StartBytes, 4194304);
  EXPECT_EQ(fw.SizeBytes, 536870912);
  // A null fstype and an absent label both come out as the empty string, so later steps cannot
  // tell them apart.
  EXPECT_EQ(layout->Partitions[2].FSType, "");
  EXPECT_EQ(layout->Partitions[2].Label, "");

  // A null list is an empty layout here and no parse error; the wrong number of partitions is
  // refused later, by the task.
  auto empty = parseLayout(R"({"partitions": null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(empty->Partitions, IsEmpty());
}

// A wrong type is an error that names the place as key or list[index].key, so that whoever wrote
// the parameter can find it; nothing is converted, not even the string "2" to a number.
TEST(ParseLayout, RefusesWhatIsNotTheRecord) {
  struct Case {
    std::string text;
    std::string want_error;  // a prefix
  };
  // Text that is no JSON, empty text included, passes on the JSON library's own message. 1.5 is a
  // number but no integer, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"", "[json.exception.parse_error.101]"},
      {"{\"partitions\": [", "[json.exception.parse_error.101]"},
      {"[]", "layout: want an object, got array"},
      {R"({"device": 5})", "device: want a string, got number"},
      {R"({"partitions": {}})", "partitions: want an array, got object"},
      {R"({"partitions": [7]})", "partitions[0]: want an object, got number"},
      {R"({"partitions": [{}, {"number": "2"}]})",
       "partitions[1].number: want an integer, got string"},
      {R"({"partitions": [{"start_bytes": 1.5}]})",
       "partitions[0].start_bytes: want an integer, got number"},
      {R"({"partitions": [{"size_bytes": 9223372036854775808}]})",
       "partitions[0].size_bytes: 9223372036854775808 overflows a 64-bit integer"},
  };
  for (const Case& c : cases) {
    auto got = parseLayout(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Only the beginning is compared, since the rest of a syntax error is the library's wording.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want_error)) << c.text;
  }
}

TEST(RewriteCmdline, PointsRootAtThePartUUIDTwiceAlike) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A word has to begin with "root=" to be replaced, so rootfstype= and rootwait stay. Without
  // such a word one is appended at the end. Text over several lines becomes a single line, as a
  // kernel command line must be: the third case joins two lines, replaces both root= words and
  // keeps one of its two final newlines. Text that had no final newline gets none.
  const Case cases[] = {
      {"console=serial0,115200 root=/dev/mmcblk0p2 rootwait\n",
       "console=serial0,115200 root=PARTUUID=4e1c-02 rootwait\n"},
      {"console=tty1 rootfstype=ext4 rootwait",
       "console=tty1 rootfstype=ext4 rootwait root=PARTUUID=4e1c-02"},
      {"  root=/dev/sda2\tquiet \n root=LABEL=x\n\n",
       "root=PARTUUID=4e1c-02 quiet root=PARTUUID=4e1c-02\n"},
      {"", "root=PARTUUID=4e1c-02"},
  };
  for (const Case& c : cases) {
    // The result goes through the rewrite again and must not change, so a copy that is already
    // re-pointed does not gather a second root= word.
    const std::string once = rewriteCmdline(c.text, "4e1c-02");
    EXPECT_EQ(once, c.want) << core::Quote(c.text);
    EXPECT_EQ(rewriteCmdline(once, "4e1c-02"), once) << core::Quote(c.text);
  }
}

TEST(RewriteFstab, RootAndFirmwareLinesOnlyTwiceAlike) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The mount point in the second field picks the lines, whatever device the first one names. A
  // rewritten line loses its leading blanks and its tabs, its fields joined by one space. The
  // match is exact: /boot and /boot/firmware/ with its final slash are both left alone, and so is
  // a commented-out root line. A missing final newline stays missing.
  const Case cases[] = {
      {"proc            /proc           proc    defaults          0       0\n"
       "PARTUUID=old-01  /boot/firmware  vfat    defaults          0       2\n"
       "PARTUUID=old-02\t/\text4\tdefaults,noatime\t0\t1\n",
       "proc            /proc           proc    defaults          0       0\n"
       "PARTUUID=4e1c-01 /boot/firmware vfat defaults 0 2\n"
       "PARTUUID=4e1c-02 / ext4 defaults,noatime 0 1\n"},
      // /boot keeps its device; comments, blank lines and one-field lines stay as they were.
      {"# /dev/mmcblk0p2 / ext4\n\n  /dev/mmcblk0p1 /boot vfat defaults 0 2\nLABEL=x\n"
       "  LABEL=writable  /  ext4  defaults  0 1",
       "# /dev/mmcblk0p2 / ext4\n\n  /dev/mmcblk0p1 /boot vfat defaults 0 2\nLABEL=x\n"
       "PARTUUID=4e1c-02 / ext4 defaults 0 1"},
      {"/dev/sda1 /boot/firmware/ vfat defaults 0 2\n",
       "/dev/sda1 /boot/firmware/ vfat defaults 0 2\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The root PARTUUID comes before the firmware's. Both are plain strings, so swapping them
    // would compile and exchange the two devices; the -02 and -01 endings make that show.
    const std::string once = rewriteFstab(c.text, "4e1c-02", "4e1c-01");
    EXPECT_EQ(once, c.want) << c.text;
    EXPECT_EQ(rewriteFstab(once, "4e1c-02", "4e1c-01"), once) << c.text;
  }
}

TEST(FirmwareCmdlines, WalksInLexicalOrderWithoutFollowingLinks) {
  TempDir dir;
  dir.Write("fw/cmdline.txt", "a");
  dir.Write("fw/b/cmdline.txt", "b");
  dir.Write("fw/a/z/cmdline.txt", "c");
  dir.Write("fw/a/cmdline.txt.bak", "d");
  // A directory of that name is not counted as a command line file.
  dir.MakeDirs("fw/c/cmdline.txt");
  dir.Write("elsewhere/cmdline.txt", "e");
  // Entering this link would find the cmdline.txt under elsewhere, outside the tree that was asked
  // for.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("fw/linked").c_str()), 0);
  // The whole name has to match, so d-cmdline.txt is passed over, as is cmdline.txt.bak above.
  ASSERT_EQ(::symlink("../elsewhere/cmdline.txt", dir.Join("fw/d-cmdline.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../../elsewhere/cmdline.txt", dir.Join("fw/a/cmdline.txt").c_str()), 0);

  auto got = firmwareCmdlines(dir.Join("fw"));

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A link named cmdline.txt is no directory, so it counts; a linked directory is not entered.
  EXPECT_THAT(*got, ElementsAre(dir.Join("fw/a/cmdline.txt"), dir.Join("fw/a/z/cmdline.txt"),
                                dir.Join("fw/b/cmdline.txt"), dir.Join("fw/cmdline.txt")));
}

TEST(FirmwareCmdlines, AMissingDirectoryIsAnError) {
  TempDir dir;
  auto got = firmwareCmdlines(dir.Join("nope"));
  ASSERT_FALSE(got.has_value());
  // The walk fails on its starting point, so a firmware copy that is not there cannot be taken for
  // one without command lines.
  EXPECT_EQ(got.error().Message(), "lstat " + dir.Join("nope") + ": no such file or directory");
}

TEST(FirmwareSrc, FieldThenTheFirstCandidateWithACmdline) {
  TempDir dir;
  dir.MakeDirs("boot/firmware");
  dir.Write("boot/firmware/config.txt", "");
  dir.Write("boot/cmdline.txt", "root=/dev/mmcblk0p2\n");
  const std::vector<std::string> candidates = {dir.Join("boot/firmware"), dir.Join("boot")};

  // A path that is set wins without being looked at: /srv/fw need not exist or hold a cmdline.txt.
  EXPECT_EQ(firmwareSrcFrom("/srv/fw", candidates).value(), "/srv/fw");
  // boot/firmware exists but holds only config.txt, so the search moves on to boot.
  EXPECT_EQ(firmwareSrcFrom("", candidates).value(), dir.Join("boot"));
  dir.Write("boot/firmware/cmdline.txt", "root=/dev/mmcblk0p2\n");
  // With a cmdline.txt in both, the order of the candidates decides.
  EXPECT_EQ(firmwareSrcFrom("", candidates).value(), dir.Join("boot/firmware"));

  // A missing directory and a candidate that is a plain file are both just passed over; the
  // failure comes at the end and lists every place tried.
  auto none = firmwareSrcFrom("", {dir.Join("nope"), dir.Join("boot/firmware/config.txt")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "storage-migrate-os: no firmware partition with cmdline.txt found (looked in " +
                dir.Join("nope") + ", " + dir.Join("boot/firmware/config.txt") +
                "); is the firmware partition mounted?");
}

// An lsblk document for /dev/sda with the given partitions (JSON objects).
std::string sdaWith(const std::string& children) {
  // The text breaks off inside the children array, where lsblk nests a disk's partitions, and the
  // tail closes it. The caller gives the objects separated by commas and without the brackets.
  return R"({"blockdevices": [{"name": "sda", "kname": "sda", "type": "disk", "size": 500107862016,
      "children": [)" +
         children + "]}]}";
}

// Without a children key the disk has no partitions, so there is nothing for the task to recognise
// or to protect and it takes the partitioning path.
const char* const kBlankDisk = R"({"blockdevices": [{"name": "sda", "type": "disk"}]})";
// A bare list of objects, to be put into sdaWith or lengthened first, as the ExtraPartition case
// does. It matches the layout by its count of three and its two labels; sda3 needs no label, since
// the task gives the pool none.
const char* const kMigratedDisk = R"(
    {"name": "sda1", "type": "part", "label": "kelpo-boot", "fstype": "vfat"},
    {"name": "sda2", "type": "part", "partlabel": "", "label": "kelpo-root", "fstype": "ext4"},
    {"name": "sda3", "type": "part"})";

// MigrateRunTest runs the task against a scripted command runner that keeps a table
// of mounts (mount, umount and findmnt agree with each other), with the target's
// mount directories seeded as a finished copy would leave them.
class MigrateRunTest : public ::testing::Test {
 protected:
  // The catch-all answers whatever no scripted rule matches. A rule a test adds with On takes its
  // place for those commands, and then the mount table does not change either.
  void SetUp() override {
    dir_.Write("fwsrc/cmdline.txt", "console=serial0,115200 root=/dev/mmcblk0p2 rootwait\n");
    dir_.MakeDirs("rootsrc");
    seedCopy();
    fake_->OnAny([this](const FakeCall& call) { return mounts(call); });
  }

  // What rsync would have left on the target.
  void seedCopy() {
    // Also called between runs, because a run rewrites these files. The command line names a
    // device path and the fstab old PARTUUIDs with double spaces and tabs, so a rewritten file is
    // easy to tell from a seeded one.
    dir_.Write("mnt/boot/cmdline.txt", "console=serial0,115200 root=/dev/mmcblk0p2 rootwait\n");
    dir_.Write("mnt/root/etc/fstab",
               "proc /proc proc defaults 0 0\n"
               "PARTUUID=5e3da3da-01  /boot/firmware  vfat  defaults  0  2\n"
               "PARTUUID=5e3da3da-02\t/\text4\tdefaults,noatime\t0\t1\n");
  }

  // Keeps the table of mounts; blkid gives partition N the PARTUUID 4e1c-0N.
  FakeReply mounts(const FakeCall& call) {
    // The last character of the partition becomes the end of its PARTUUID: /dev/sda2 gives 4e1c-02
    // and /dev/nvme0n1p1 gives 4e1c-01. A root and firmware mix-up therefore shows in the files.
    // It needs no lock, as the table is not touched.
    if (call.program == "blkid")
      return FakeReply{.lines = {"4e1c-0" + call.args.back().substr(call.args.back().size() - 1)}};
    // One test drives a run from a second thread, so the table is used under the lock.
    std::lock_guard lock(mu_);
    // mount is called with the partition and then the directory, umount with the directory alone.
    // The table keeps only directories, not what is mounted there.
    if (call.program == "mount") mounted_.insert(call.args.at(1));
    if (call.program == "umount") mounted_.erase(call.args.at(0));
    if (call.program == "findmnt") {
      // As the real findmnt does, it fails when nothing is mounted at the directory.
      if (mounted_.count(call.args.back()) == 0) return FakeReply{.exit_status = 1};
      // The answer is the directory even when the source was asked for. A mount from the table
      // therefore never seems to hold the expected partition unless a test scripts that answer.
      return FakeReply{.lines = {call.args.back()}};
    }
    // The other programs, parted, the mkfs pair and rsync among them, succeed without output.
    return FakeReply{};
  }

  // Has every lsblk call answer with this document, whatever its arguments.
  void disk(const std::string& lsblk) { fake_->On("lsblk", FakeReply{.lines = {lsblk}}); }

  core::Result<std::string> run(const task::Params& params,
                                const core::Context& ctx = core::Context::Background()) {
    // A new task for each run, so that runs share only the fakes and the temporary directory.
    // FstabPath stays unset, which leaves /etc/fstab as the path the guard is asked about.
    MigrateOSTask t;
    t.Cmd = fake_;
    t.Guard = guard_;
    t.MountBase = dir_.Join("mnt");
    t.RootSrc = dir_.Join("rootsrc");
    t.FirmwareSrc = dir_.Join("fwsrc");
    // The fake disks are not this machine's: without entries there, lsblk's view stands.
    t.SysClassBlock = dir_.Join("sys/class/block");
    t.UdevData = dir_.Join("run/udev/data");
    // Called after the fields are set, so that a test can replace any of them.
    prober(t);
    return t.Run(ctx, params, [this](std::string_view l) { log_.emplace_back(l); });
  }

  // Set by a test that lays out the machine's side of the probe.
  std::function<void(MigrateOSTask&)> prober = [](MigrateOSTask&) {};

  // The blanks around the device are deliberate: each run with these parameters also relies on the
  // trimming, since the expected commands name a bare /dev/sda.
  task::Params params() const { return {{"target_device", " /dev/sda\n"}, {"layout", kLayout}}; }

  // The commands from mounting on, for a run that gets that far.
  std::vector<std::string> mountAndCopy() const {
    const std::string root = dir_.Join("mnt/root"), boot = dir_.Join("mnt/boot");
    // Each mount is preceded by a findmnt that finds nothing. Both PARTUUIDs are read after the
    // copies and before the mounts go, as the re-pointing writes into the mounted copy. Boot is
    // unmounted before root, the reverse of mounting.
    return {"findmnt -rn -o TARGET " + root,
            "mount /dev/sda2 " + root,
            "findmnt -rn -o TARGET " + boot,
            "mount /dev/sda1 " + boot,
            "rsync -axHAX --delete --exclude=/boot/firmware/* --exclude=/proc/* --exclude=/sys/* "
            "--exclude=/dev/* --exclude=/run/* --exclude=/tmp/* --exclude=/mnt/* "
            "--exclude=/media/* " +
                dir_.Join("rootsrc") + "/ " + root + "/",
            "rsync -rt --delete --exclude=.Spotlight-V100 --exclude=.fseventsd --exclude=.Trashes "
            "--exclude=._* " +
                dir_.Join("fwsrc") + "/ " + boot + "/",
            "blkid -s PARTUUID -o value /dev/sda2",
            "blkid -s PARTUUID -o value /dev/sda1",
            "findmnt -rn -o TARGET " + boot,
            "umount " + boot,
            "findmnt -rn -o TARGET " + root,
            "umount " + root};
  }

  // The first list is taken by value and extended, so the shared command lists stay as they are.
  std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The mount directories are released before the guard looks at the disk.
  std::vector<std::string> release() const {
    // One look at each directory, boot first. No umount follows, since the table starts empty; a
    // leftover mount adds its own lines.
    return {"findmnt -rn -o TARGET " + dir_.Join("mnt/boot"),
            "findmnt -rn -o TARGET " + dir_.Join("mnt/root")};
  }

  TempDir dir_;
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  std::vector<std::string> log_;
  // Guards mounted_, the directories that mount and umount have left in the table. As a set it
  // holds a directory once, so stacked mounts are not imitated.
  std::mutex mu_;
  std::set<std::string> mounted_;
};

// The full command line, compared word for word: a changed column list fails the tests that expect
// it.
const std::string kLsblkSda =
    "lsblk -J -b -o NAME,KNAME,TYPE,SIZE,MODEL,SERIAL,WWN,RM,RO,MOUNTPOINT,FSTYPE,PARTUUID,"
    "PARTLABEL,LABEL,TRAN /dev/sda";
// The order is part of the check. The new label comes first, since it discards the old table. The
// flag follows the partition it marks, and the file systems are made once every partition exists.
// No mkfs names /dev/sda3, the pool.
const std::vector<std::string> kPartitionAndFormat = {
    "parted -s /dev/sda mklabel msdos",
    "parted -s /dev/sda mkpart primary fat32 4MiB 516MiB",
    "parted -s /dev/sda set 1 boot on",
    "parted -s /dev/sda mkpart primary ext4 516MiB 31236MiB",
    "parted -s /dev/sda mkpart primary ext4 31236MiB 100%",
    "mkfs.vfat -F 32 -n kelpo-boot /dev/sda1",
    "mkfs.ext4 -F -L kelpo-root /dev/sda2"};

TEST_F(MigrateRunTest, PartitionsCopiesAndRepointsABlankDisk) {
  disk(kBlankDisk);

  auto got = run(params());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The document names the disk and the pool partition without /dev/, and gives root the PARTUUID
  // of partition 2 and firmware that of partition 1.
  EXPECT_EQ(*got, R"({"device":"sda","root_partuuid":"4e1c-02","firmware_partuuid":"4e1c-01",)"
                  R"("pool_partition":"sda3"})");
  // The whole command list is compared, so an extra or misplaced command fails: lsblk, the release
  // of the mount directories, partitioning, then the copy.
  EXPECT_EQ(fake_->Lines(),
            concat(concat(concat({kLsblkSda}, release()), kPartitionAndFormat), mountAndCopy()));
  // The guard is asked once. On this path it must judge the disk as a whole and take labels into
  // account, because everything on the disk is about to be erased.
  ASSERT_EQ(guard_->Requests().size(), 1u);
  EXPECT_FALSE(guard_->Requests()[0].AllowPartition);
  EXPECT_FALSE(guard_->Requests()[0].IgnoreLabels);
  EXPECT_EQ(guard_->Requests()[0].FstabPath, "/etc/fstab");
  const std::string root = dir_.Join("mnt/root"), boot = dir_.Join("mnt/boot");
  // The log is exact too: the erasing is announced first, and "done" comes only after the
  // re-pointing.
  EXPECT_THAT(log_, ElementsAre("partitioning /dev/sda (this erases the SSD)",
                                "mounting /dev/sda2 at " + root, "mounting /dev/sda1 at " + boot,
                                "copying root filesystem to " + root,
                                "copying firmware partition to " + boot,
                                "re-pointed 1 cmdline.txt file(s) + fstab to PARTUUID and "
                                "disabled growpart",
                                "done"));
  // The file at the mount directory was rewritten in place and the word after root= kept its
  // position.
  EXPECT_EQ(dir_.Read("mnt/boot/cmdline.txt"),
            "console=serial0,115200 root=PARTUUID=4e1c-02 rootwait\n");
  EXPECT_EQ(dir_.Read("mnt/root/etc/fstab"),
            "proc /proc proc defaults 0 0\n"
            "PARTUUID=4e1c-01 /boot/firmware vfat defaults 0 2\n"
            "PARTUUID=4e1c-02 / ext4 defaults,noatime 0 1\n");
  EXPECT_EQ(dir_.Read("mnt/root/etc/cloud/cloud.cfg.d/99-kelpo-no-growpart.cfg"),
            "growpart: {mode: off}\n");
  // A finished run leaves neither directory mounted.
  EXPECT_THAT(mounted_, IsEmpty());
  // The sources are only read.
  EXPECT_EQ(dir_.Read("fwsrc/cmdline.txt"),
            "console=serial0,115200 root=/dev/mmcblk0p2 rootwait\n");
}

TEST_F(MigrateRunTest, ADiskWithThePlannedLabelsIsNotRepartitioned) {
  disk(sdaWith(kMigratedDisk));

  auto got = run(params());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Between the release and the first mount there is neither a parted nor an mkfs, while the copy
  // and the re-pointing run in full.
  EXPECT_EQ(fake_->Lines(), concat(concat({kLsblkSda}, release()), mountAndCopy()));
  EXPECT_EQ(log_.front(), "/dev/sda already matches the planned layout; skipping partition/format");
  // The skip path is guarded too, only not against the task's own labels.
  ASSERT_EQ(guard_->Requests().size(), 1u);
  // The kelpo labels that make the disk match would otherwise count as protected and refuse every
  // repeated run; the guard's other checks still apply.
  EXPECT_TRUE(guard_->Requests()[0].IgnoreLabels);
}

// On a node without udev, lsblk shows the laid-out disk without labels; blkid's probe,
// as the guard's, finds them, so a migration that stopped after formatting finishes
// on the skip path instead of being refused for its own labels.
TEST_F(MigrateRunTest, WithoutUdevTheLabelsComeFromTheProbe) {
  // These entries make the fake disk known to the probe. Without them lsblk's view would stand,
  // with no labels, and the disk would not match the layout.
  for (const char* name : {"sda", "sda1", "sda2", "sda3"}) {
    dir_.Write(fmt::format("sys/class/block/{}/dev", name), "8:0\n");
  }
  // The narrow rules come before the wide one, which answers for sda and sda3 with status 2,
  // blkid's way of saying that it found nothing. The pool needs no label, so that answer does not
  // spoil the match.
  fake_->On("blkid -p -o export /dev/sda1", {.lines = {"LABEL=kelpo-boot", "TYPE=vfat"}});
  fake_->On("blkid -p -o export /dev/sda2", {.lines = {"LABEL=kelpo-root", "TYPE=ext4"}});
  fake_->On("blkid -p -o export", {.exit_status = 2});
  disk(sdaWith(R"({"name": "sda1", "type": "part"}, {"name": "sda2", "type": "part"},
                  {"name": "sda3", "type": "part"})"));

  auto got = run(params());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(log_.front(), "/dev/sda already matches the planned layout; skipping partition/format");
  // The log line alone would not prove it, so the commands are searched for parted as well.
  EXPECT_THAT(fake_->Lines(), ::testing::Not(Contains(::testing::StartsWith("parted"))));
}

// A disk the guard refuses (the node runs from it, say) is neither repartitioned nor
// copied onto, on either path.
TEST_F(MigrateRunTest, ARefusedDiskIsNotTouched) {
  guard_->Refuse = "partition sda2 holds the running system's / file system";
  // The blank disk takes the partitioning path and the migrated one the skip path; the refusal has
  // to come before either changes anything.
  for (const std::string& lsblk : {std::string(kBlankDisk), sdaWith(kMigratedDisk)}) {
    // A new fake for each round, so that its lines are those of one run. The mount table's handler
    // was registered with the old one and has to be added again.
    fake_ = std::make_shared<FakeCommander>();
    fake_->OnAny([this](const FakeCall& call) { return mounts(call); });
    disk(lsblk);
    auto got = run(params());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "storage-migrate-os: refusing to clobber /dev/sda: partition sda2 holds the running "
              "system's / file system");
    // The run ends after looking at the disk and its own mount directories: no parted, mount or
    // rsync.
    EXPECT_EQ(fake_->Lines(), concat({kLsblkSda}, release()));
  }
  // Holds over both rounds: neither the erasing nor the skipping is announced until the guard has
  // agreed.
  EXPECT_THAT(log_, IsEmpty());
}

TEST_F(MigrateRunTest, AStaleMountIsReleasedFirst) {
  disk(kBlankDisk);
  // Stands for what an earlier run left behind when its second mount failed.
  mounted_.insert(dir_.Join("mnt/root"));

  ASSERT_TRUE(run(params()).has_value());

  auto lines = fake_->Lines();
  // The partition is mounted once, so the leftover mount was not taken for the new one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mount /dev/sda2 " + dir_.Join("mnt/root")), 1);
  // Once in the release at the start and once when the finished copy is unmounted.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "umount " + dir_.Join("mnt/root")), 2);
}

// Something else mounted where the copy goes is replaced by the planned partition;
// the planned partition itself is kept.
TEST_F(MigrateRunTest, MountTargetChecksTheSource) {
  // mountTarget is called directly here: within a whole run the release comes first and would
  // clear both directories before it could look at them.
  const internal::migrateTarget target{.Device = "/dev/sda",
                                       .Firmware = "/dev/sda1",
                                       .Root = "/dev/sda2",
                                       .Pool = "/dev/sda3",
                                       .RootMount = dir_.Join("mnt/root"),
                                       .BootMount = dir_.Join("mnt/boot")};
  mounted_.insert(target.RootMount);
  mounted_.insert(target.BootMount);
  // findmnt names the firmware partition as the boot mount's source, and the mount
  // directory itself (not a partition) as the root mount's.
  fake_->On("findmnt -rn -o SOURCE " + target.BootMount, FakeReply{.lines = {"/dev/sda1"}});

  ASSERT_TRUE(internal::mountTarget(
                  core::Context::Background(), *fake_,
                  [this](std::string_view l) { log_.emplace_back(l); }, target)
                  .has_value());

  auto lines = fake_->Lines();
  // Root held something else: it is unmounted once and the planned partition mounted once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "umount " + target.RootMount), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mount /dev/sda2 " + target.RootMount), 1);
  // Boot already held its partition, so it is neither unmounted nor mounted a second time.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "umount " + target.BootMount), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mount /dev/sda1 " + target.BootMount), 0);
  // The message names the directory and the partition that was expected there.
  EXPECT_EQ(log_.front(), "unmounting " + target.RootMount + ", which does not hold /dev/sda2");
}

TEST_F(MigrateRunTest, OneRunAtATimePerMountBase) {
  disk(kBlankDisk);
  // rsync does not return until its context ends, which keeps the first run in the middle of its
  // copy and in possession of the mount base.
  fake_->On("rsync", FakeReply{.block_until_done = true});
  auto first_ctx = core::Context::WithCancel(core::Context::Background());
  std::thread first([&] { (void)run(params(), first_ctx); });
  // Once rsync shows among the commands, the first run is past its mounts and must be holding the
  // base.
  const auto rsyncing = [&] {
    auto lines = fake_->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.starts_with("rsync"); });
  };
  // Waits up to 1000 times 5 ms, about five seconds, for that point.
  for (int i = 0; i < 1000 && !rsyncing(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(rsyncing());

  MigrateOSTask second;
  // A commander of its own, so that nothing the second run starts lands in the first one's record.
  second.Cmd = std::make_shared<FakeCommander>();
  second.Guard = guard_;
  // The same directory spelled with a final slash. The two have to count as one base, and the
  // message shows it without the slash.
  second.MountBase = dir_.Join("mnt") + "/";
  second.FirmwareSrc = dir_.Join("fwsrc");
  auto got = second.Run(core::Context::Background(), params(), [](std::string_view) {});
  // The first run is ended and joined before the results are checked, so a failed check cannot
  // leave its thread running.
  first_ctx.Cancel();
  first.join();

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "storage-migrate-os: another migration is using " + dir_.Join("mnt"));
}

// Links inside the copy are the copy's: an absolute one points into the copy, never
// at the running system's files.
TEST_F(MigrateRunTest, RepointResolvesLinksInsideTheCopy) {
  const std::string root = dir_.Join("mnt/root");
  // This file has a root line and no firmware line, so only one line is there to rewrite.
  dir_.Write("mnt/root/real/fstab", "/dev/mmcblk0p2 / ext4 defaults 0 1\n");
  ASSERT_EQ(::unlink(dir_.Join("mnt/root/etc/fstab").c_str()), 0);
  // Taken from the machine's root, this link would lead to /real/fstab; taken from the copy's, it
  // leads to mnt/root/real/fstab, the file written above.
  ASSERT_EQ(::symlink("/real/fstab", dir_.Join("mnt/root/etc/fstab").c_str()), 0);
  dir_.MakeDirs("mnt/root/cloud-real");
  // Here the link is a directory on the way to the file. cloud.cfg.d does not exist below it yet
  // and has to be created behind the link, inside the copy.
  ASSERT_EQ(::symlink("/cloud-real", dir_.Join("mnt/root/etc/cloud").c_str()), 0);
  const internal::migrateTarget target{.Device = "/dev/sda",
                                       .Firmware = "/dev/sda1",
                                       .Root = "/dev/sda2",
                                       .Pool = "/dev/sda3",
                                       .RootMount = root,
                                       .BootMount = dir_.Join("mnt/boot")};

  // A real Exec is passed because the files change through the commander's file layer. The lock is
  // taken on a path in the temporary directory, not on the machine's fstab. The last two arguments
  // are the sources, which are read only in a plan, so "/" and "/boot" are not opened here.
  auto st = internal::repoint(
      core::Context::Background(), system::Exec(), [](std::string_view) {}, target, "4e1c-02",
      "4e1c-01", dir_.Join("fstab"), "/", "/boot");

  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(dir_.Read("mnt/root/real/fstab"), "PARTUUID=4e1c-02 / ext4 defaults 0 1\n");
  EXPECT_EQ(dir_.Read("mnt/root/cloud-real/cloud.cfg.d/99-kelpo-no-growpart.cfg"),
            "growpart: {mode: off}\n");
}

// The kernel's resolution and the walk used where openat2 is missing agree, links
// and ".." never leading out of the root.
TEST(PathInRootTest, KernelAndWalkAgree) {
  TempDir dir;
  const std::string root = dir.MakeDirs("root");
  dir.Write("root/real/fstab", "x");
  dir.Write("root/etc/hosts", "x");
  dir.MakeDirs("root/boot/firmware");
  // Each pair is a link under root and its target. etc/up climbs further than the tree is deep and
  // has to stop at root. boot/cmdline.txt goes down into firmware and up twice, which ends at
  // root/etc/hosts. etc/loop1 and etc/loop2 point at each other.
  const std::pair<const char*, const char*> links[] = {
      {"etc/fstab", "/real/fstab"},
      {"etc/up", "../../../../../real/fstab"},
      {"etc/dir", "/real"},
      {"etc/loop1", "loop2"},
      {"etc/loop2", "loop1"},
      {"boot/cmdline.txt", "firmware/../../etc/hosts"},
      {"etc/proc", "/proc/self/status"},
  };
  for (const auto& [at, to] : links)
    ASSERT_EQ(::symlink(to, dir.Join("root/" + std::string(at)).c_str()), 0) << at;
  struct Case {
    std::string rel;
    std::string want;  // a path under root, or an errno name
  };
  // "../../etc/hosts" shows that ".." at the top stays at the top even without a link. etc/hosts/x
  // treats a file as a directory. etc/proc points at a file the machine has, but root has no proc
  // directory, so the answer must be ENOENT and not the machine's file. The link loop ends in
  // ELOOP, which the walk reports past 40 links.
  const Case cases[] = {
      {"etc/hosts", "etc/hosts"},      {"etc/fstab", "real/fstab"},
      {"etc/up", "real/fstab"},        {"../../etc/hosts", "etc/hosts"},
      {"etc/dir/fstab", "real/fstab"}, {"boot/cmdline.txt", "etc/hosts"},
      {"etc/loop1", "ELOOP"},          {"etc/hosts/x", "ENOTDIR"},
      {"etc/missing", "ENOENT"},       {"etc/proc", "ENOENT"},
  };
  // Brings both resolvers to one form: the errno's name, or the path relative to root. A path that
  // left root is marked as outside, so it cannot equal an expected one.
  const auto describe = [&](int err, const std::string& path) {
    if (err != 0) return std::string(strerrorname_np(err));
    return path.starts_with(root + "/") ? path.substr(root.size() + 1) : "outside: " + path;
  };
  // The walk starts from a descriptor and not a path. O_PATH is enough, as the directory serves
  // only as a starting point.
  core::Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd);
  for (const Case& c : cases) {
    auto kernel = internal::pathInRoot(root, c.rel);
    int kernel_err = 0;
    if (!kernel) {
      // The error is wrapped with the path it was met on, so the errno has to be looked up among
      // its causes.
      const core::Error* os = kernel.error().Find(core::ErrorKind::kOs);
      kernel_err = os != nullptr ? os->Code() : -1;
    }
    EXPECT_EQ(describe(kernel_err, kernel.value_or("")), c.want) << "openat2 " << c.rel;

    auto walked = internal::openInRootByWalk(root_fd.Get(), c.rel);
    std::string path;
    if (walked) {
      char buf[PATH_MAX];
      // The walk returns a descriptor and no name; its link under /proc/self/fd tells which file
      // it reached, with every link already resolved.
      const std::string proc = "/proc/self/fd/" + std::to_string(walked->Get());
      const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      // readlink writes no terminating zero, so the length it returned sets the end of the text.
      path.assign(buf, static_cast<size_t>(n));
    }
    // The same expected value as for the kernel's answer above, so the two are checked against
    // each other as well.
    EXPECT_EQ(describe(walked ? 0 : walked.error(), path), c.want) << "walk " << c.rel;
  }
}

// One refused run: the parameters, the disk that lsblk shows and the exact message.
struct MigrateRefusal {
  std::string name;
  task::Params params;
  std::string lsblk;       // empty: lsblk must not run
  std::string want_error;  // %s: the temporary directory
};

class MigrateRefusalTest : public MigrateRunTest,
                           public ::testing::WithParamInterface<MigrateRefusal> {};

TEST_P(MigrateRefusalTest, NothingIsWritten) {
  const MigrateRefusal& c = GetParam();
  // With no document the rule is left out: those runs have to stop at their parameters, before
  // lsblk.
  if (!c.lsblk.empty()) disk(c.lsblk);

  auto got = run(c.params);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // Nothing of this changes by trying again.
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kFinal));
  // Refusals come at two depths. Bad parameters stop the run before a command starts or the guard
  // is asked. An unsuitable disk stops it after the one lsblk that showed it, before even the
  // mount directories are looked at.
  if (c.lsblk.empty()) {
    EXPECT_THAT(fake_->Calls(), IsEmpty());
    EXPECT_THAT(guard_->Requests(), IsEmpty());
  } else {
    EXPECT_THAT(fake_->Lines(), ElementsAre(kLsblkSda));
  }
  EXPECT_THAT(log_, IsEmpty());
}

std::string layoutWith(int partitions) {
  std::string parts;
  // Each entry is an empty object, which parses to default values, so the count alone is wrong:
  // layoutWith(2) gives {"partitions": [{},{}]}.
  for (int i = 0; i < partitions; ++i) parts += std::string(i == 0 ? "" : ",") + "{}";
  return R"({"partitions": [)" + parts + "]}";
}

// A missing layout parameter reads as empty text and so fails as a syntax error. In
// MountedPartition the mount on sda1 is reported, not the label on sda2. ExtraPartition carries
// both planned labels but four partitions against the layout's three; it is therefore no match,
// and the labels that would have allowed the skip now protect the disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrateRefusalTest,
    ::testing::Values(
        MigrateRefusal{"NoTarget",
                       {{"target_device", " "}, {"layout", kLayout}},
                       "",
                       "storage-migrate-os: target_device is required"},
        MigrateRefusal{"NoLayout",
                       {{"target_device", "/dev/sda"}},
                       "",
                       "storage-migrate-os: parse layout: [json.exception.parse_error.101] parse "
                       "error at line 1, column 1: syntax error while parsing value - unexpected "
                       "end of input; expected '[', '{', or a literal"},
        MigrateRefusal{"TwoPartitions",
                       {{"target_device", "/dev/sda"}, {"layout", layoutWith(2)}},
                       "",
                       "storage-migrate-os: expected a 3-partition layout, got 2"},
        MigrateRefusal{"FourPartitions",
                       {{"target_device", "/dev/sda"}, {"layout", layoutWith(4)}},
                       "",
                       "storage-migrate-os: expected a 3-partition layout, got 4"},
        MigrateRefusal{"MountedPartition",
                       {{"target_device", "/dev/sda"}, {"layout", kLayout}},
                       sdaWith(R"({"name": "sda1", "type": "part", "mountpoint": "/mnt/data"},
                                   {"name": "sda2", "type": "part", "label": "writable"})"),
                       "storage-migrate-os: refusing to clobber /dev/sda: partition sda1 is "
                       "mounted at /mnt/data"},
        // One planned label alone is no match, and it makes the partition protected.
        MigrateRefusal{"HalfMigrated",
                       {{"target_device", "/dev/sda"}, {"layout", kLayout}},
                       sdaWith(R"({"name": "sda1", "type": "part", "label": "kelpo-boot"},
                                   {"name": "sda2", "type": "part"},
                                   {"name": "sda3", "type": "part"})"),
                       "storage-migrate-os: refusing to clobber /dev/sda: it carries protected "
                       "OS partitions (partition sda1 is labelled \"kelpo-boot\")"},
        MigrateRefusal{
            "ExtraPartition",
            {{"target_device", "/dev/sda"}, {"layout", kLayout}},
            sdaWith(std::string(kMigratedDisk) + R"(, {"name": "sda4", "type": "part"})"),
            "storage-migrate-os: refusing to clobber /dev/sda: it carries protected "
            "OS partitions (partition sda1 is labelled \"kelpo-boot\")"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(MigrateRunTest, NoFirmwareSourceFailsBeforeTheDiskIsTouched) {
  // With FirmwareSrc unset the task searches this machine's own directories, so a machine that has
  // one of these files would find a source.
  for (const char* path : {"/boot/firmware/cmdline.txt", "/boot/cmdline.txt"}) {
    if (::access(path, F_OK) == 0) GTEST_SKIP() << "this machine has " << path;
  }
  disk(kBlankDisk);
  // No guard is set, since the run has to end before one is asked.
  MigrateOSTask t;
  t.Cmd = fake_;
  t.MountBase = dir_.Join("mnt");

  auto got = t.Run(core::Context::Background(), params(), [](std::string_view) {});

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "storage-migrate-os: no firmware partition with cmdline.txt found (looked in "
            "/boot/firmware, /boot); is the firmware partition mounted?");
  // Not even lsblk ran: the source is settled before the target is looked at.
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

// One step made to fail, the error the run returns and the mounts that remain.
struct MigrateFailure {
  std::string name;
  std::string failing;  // the FakeCommander rule that fails
  std::string want_error;
  // Whether the target is unmounted afterwards (a failed copy, PARTUUID lookup or
  // re-pointing releases it; a failed mount does not).
  std::vector<std::string> want_mounted;  // relative to the temporary directory
};

class MigrateFailureTest : public MigrateRunTest,
                           public ::testing::WithParamInterface<MigrateFailure> {};

TEST_P(MigrateFailureTest, StopsWithTheStepsText) {
  const MigrateFailure& c = GetParam();
  // Both texts are format strings in which {} stands for the temporary directory, known only at
  // run time; a text without {} passes unchanged. The rule is the beginning of a command line, so
  // it can single out one call among several of the same program.
  fake_->On(fmt::format(fmt::runtime(c.failing), dir_.Path()),
            FakeReply{.lines = {"it failed"}, .exit_status = 3});
  // Added after the failing rule. In the Lsblk case both match the same command, and the earlier
  // one has to answer. The disk is blank so that the partitioning steps take part.
  disk(kBlankDisk);

  auto got = run(params());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.want_error), dir_.Path()));
  std::set<std::string> want;
  for (const auto& m : c.want_mounted) want.insert(dir_.Join(m));
  // The table is compared exactly, so both a mount left behind and one released against
  // expectation fail the test.
  EXPECT_EQ(mounted_, want);
}

// The mkpart rule goes as far as 516MiB and so meets only the root partition's call. A failing
// boot flag command is reported as "parted mkpart", as the flag belongs to the same step. From the
// first rsync on, a failure releases both mounts. In Unmount the scripted failure answers in place
// of the table, so root stays mounted there while boot is gone.
INSTANTIATE_TEST_SUITE_P(
    Steps, MigrateFailureTest,
    ::testing::Values(
        MigrateFailure{"Lsblk", "lsblk", "lsblk /dev/sda: lsblk: exit status 3: it failed", {}},
        MigrateFailure{"Mklabel",
                       "parted -s /dev/sda mklabel",
                       "parted mklabel: parted: exit status 3: it failed",
                       {}},
        MigrateFailure{"Mkpart",
                       "parted -s /dev/sda mkpart primary ext4 516MiB",
                       "parted mkpart: parted: exit status 3: it failed",
                       {}},
        MigrateFailure{"BootFlag",
                       "parted -s /dev/sda set",
                       "parted mkpart: parted: exit status 3: it failed",
                       {}},
        MigrateFailure{
            "MkfsVfat", "mkfs.vfat", "mkfs.vfat: mkfs.vfat: exit status 3: it failed", {}},
        MigrateFailure{
            "MkfsExt4", "mkfs.ext4", "mkfs.ext4: mkfs.ext4: exit status 3: it failed", {}},
        MigrateFailure{
            "MountRoot", "mount /dev/sda2", "mount /dev/sda2: mount: exit status 3: it failed", {}},
        // The root pair stays mounted: a failed mount releases nothing.
        MigrateFailure{"MountBoot",
                       "mount /dev/sda1",
                       "mount /dev/sda1: mount: exit status 3: it failed",
                       {"mnt/root"}},
        MigrateFailure{
            "RsyncRoot", "rsync -axHAX", "rsync root: rsync: exit status 3: it failed", {}},
        MigrateFailure{
            "RsyncFirmware", "rsync -rt", "rsync firmware: rsync: exit status 3: it failed", {}},
        MigrateFailure{"RootPartUUID",
                       "blkid -s PARTUUID -o value /dev/sda2",
                       "blkid /dev/sda2: blkid: exit status 3: it failed",
                       {}},
        MigrateFailure{"FirmwarePartUUID",
                       "blkid -s PARTUUID -o value /dev/sda1",
                       "blkid /dev/sda1: blkid: exit status 3: it failed",
                       {}},
        // The boot mount is still released; the root one fails.
        MigrateFailure{"Unmount",
                       "umount {}/mnt/root",
                       "umount {}/mnt/root: umount: exit status 3: it failed",
                       {"mnt/root"}}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(MigrateRunTest, RepointFailuresReleaseTheMounts) {
  struct Case {
    std::string remove;  // what the copy lacks
    std::string want_error;
  };
  // The copy lacks one file at a time. Without an fstab the error names the path in the copy; a
  // firmware copy without any cmdline.txt is an error as well and not an empty success, because
  // nothing would then point the disk at its new root.
  const Case cases[] = {
      {"mnt/root/etc/fstab",
       "read fstab: open " + dir_.Join("mnt/root/etc/fstab") + ": no such file or directory"},
      {"mnt/boot/cmdline.txt", "repoint: no cmdline.txt found under " + dir_.Join("mnt/boot")},
  };
  disk(kBlankDisk);
  for (const Case& c : cases) {
    // Puts back what the round before removed or rewrote.
    seedCopy();
    ASSERT_EQ(::unlink(dir_.Join(c.remove).c_str()), 0);

    auto got = run(params());

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want_error);
    // Checked in each round: the re-pointing fails while both partitions are mounted, and they
    // must be released before the error is returned.
    EXPECT_THAT(mounted_, IsEmpty());
  }
}

TEST_F(MigrateRunTest, BlankPartUUIDFails) {
  disk(kBlankDisk);
  // blkid succeeds here but prints only blanks. Its exit status is therefore not enough: an empty
  // value would go into the copy's fstab as "PARTUUID=" with no partition named.
  fake_->On("blkid -s PARTUUID -o value /dev/sda1", FakeReply{.lines = {" ", ""}});

  auto got = run(params());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "storage-migrate-os: no PARTUUID for /dev/sda1");
  // The lookup comes after the copies, so both partitions were mounted when it failed.
  EXPECT_THAT(mounted_, IsEmpty());
}

// The run's time limit can end the copy; the mounts are released all the same.
TEST_F(MigrateRunTest, ACopyCutShortByTheTimeLimitStillUnmounts) {
  disk(kBlankDisk);
  // rsync returns only when the context ends, so the limit of 200 ms below is what stops the copy.
  fake_->On("rsync", FakeReply{.block_until_done = true});
  auto ctx =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));

  auto got = run(params(), ctx);

  ASSERT_FALSE(got.has_value());
  // The step's text stays in front, so the log tells which of the two copies was cut short.
  EXPECT_EQ(got.error().Message(), "rsync root: rsync: signal: killed");
  // The umount commands have to get through although the run's own context is already over.
  EXPECT_THAT(mounted_, IsEmpty());
}

TEST_F(MigrateRunTest, NVMePartitionNames) {
  // A blank disk again, with a name that ends in a digit, so that every partition name built from
  // it needs the p.
  fake_->On("lsblk",
            FakeReply{.lines = {R"({"blockdevices": [{"name": "nvme0n1", "type": "disk"}]})"}});

  auto got = run({{"target_device", "/dev/nvme0n1"}, {"layout", kLayout}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The pool's name is built the same way and loses only its /dev/.
  EXPECT_EQ(*got, R"({"device":"nvme0n1","root_partuuid":"4e1c-02","firmware_partuuid":"4e1c-01",)"
                  R"("pool_partition":"nvme0n1p3"})");
  auto lines = fake_->Lines();
  // The p has to reach the formatting commands too; each is expected exactly once.
  for (const char* want : {"mkfs.vfat -F 32 -n kelpo-boot /dev/nvme0n1p1",
                           "mkfs.ext4 -F -L kelpo-root /dev/nvme0n1p2"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
  }
}

TEST(MigrateDefaults, TypeAndPaths) {
  // Nothing is set, so the accessors have to give their defaults; no run is started, and the
  // machine's root is only named.
  MigrateOSTask t;
  EXPECT_EQ(t.Type(), "storage-migrate-os");
  EXPECT_EQ(t.mountBase(), "/run/kelpo-migrate");
  EXPECT_EQ(t.rootSrc(), "/");
  // Without a commander the task falls back to the one that starts real programs, which is why the
  // tests above set Cmd before a run.
  EXPECT_NE(std::dynamic_pointer_cast<const system::Exec>(t.cmd()), nullptr);
}

}  // namespace
}  // namespace kelpo::storage
