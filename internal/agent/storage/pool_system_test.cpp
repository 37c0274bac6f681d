// The pool routines and tasks against the real tools, on a loop device backed by an
// image in a temporary directory, with mount points, fstab and exports files there
// too. Needs root; nothing of the machine's own disks, mounts or /etc files is used,
// and every device and mount made is released at the end. The process runs in a
// mount namespace of its own where it can have one, so that a test that dies midway
// leaves no mount behind on the machine.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/migrate.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/storage/volume.h"
#include "internal/agent/task/plan.h"
#include "internal/core/fd.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
#include "internal/testing/child_process.h"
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

const auto bg = core::Context::Background;
constexpr int64_t kImageBytes = 320LL << 20;  // mkfs.xfs wants 300 MiB at least

// Entered before main, while the process has one thread (unshare refuses a process
// whose threads share its file-system context); its mounts are private from then on.
const bool kPrivateMounts = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

system::Captured run(const std::string& program, const std::vector<std::string>& args) {
  system::Exec exec;
  return capture(bg(), exec, program, args);
}

// Why this machine cannot run the test, or "".
std::string unavailable() {
  if (::geteuid() != 0) return "loop devices and mounts need root";
  for (const char* tool : {"losetup", "wipefs", "mkfs.xfs", "mkfs.ext4", "blkid", "findmnt",
                           "mount", "umount", "df", "truncate"}) {
    if (!system::LookPath(tool)) return fmt::format("{} is not installed", tool);
  }
  return "";
}

class FormatSystemTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FormatSystemTest, WipeFormatUUIDAndMountOnALoopDevice) {
  const std::string type = GetParam();
  TempDir dir;
  LoopDevice loop(dir.Join("disk.img"), kImageBytes);
  if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (loop.Path().empty()) GTEST_SKIP() << "no loop device: " << loop.Error();
  const system::Exec exec;
  std::vector<std::string> log;
  auto collect = [&](std::string_view line) { log.emplace_back(line); };

  ASSERT_TRUE(wipeAndFormat(bg(), exec, loop.Path(), type, collect).has_value());
  EXPECT_EQ(log.front(),
            fmt::format("formatting {} as {} (this erases the device)", loop.Path(), type));
  auto first = deviceUUID(bg(), exec, loop.Path());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_THAT(*first, ::testing::MatchesRegex("[0-9a-f-]{36}"));
  // Formatting again gives a new file system, and blkid reports it, not a cached one.
  ASSERT_TRUE(wipeAndFormat(bg(), exec, loop.Path(), type, collect).has_value());
  auto second = deviceUUID(bg(), exec, loop.Path());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(
      std::string(core::TrimSpace(run("blkid", {"-s", "TYPE", "-o", "value", loop.Path()}).Text)),
      type);

  const std::string mnt = dir.MakeDirs("mnt");
  EXPECT_FALSE(isMounted(bg(), exec, mnt));
  loop.UnmountOnExit(mnt);
  // Read-only: some kernels have no quota support and refuse an ext4 file system
  // with the quota feature read-write.
  ASSERT_TRUE(run("mount", {"-o", "ro", loop.Path(), mnt}).ok());
  EXPECT_TRUE(isMounted(bg(), exec, mnt));
  EXPECT_FALSE(isMounted(bg(), exec, dir.Path()));
  auto capacity = mountCapacity(bg(), exec, mnt);
  ASSERT_TRUE(capacity.has_value()) << capacity.error().Message();
  EXPECT_GT(*capacity, kImageBytes / 2);
  EXPECT_LE(*capacity, kImageBytes);
  ASSERT_TRUE(run("umount", {mnt}).ok());
  EXPECT_FALSE(isMounted(bg(), exec, mnt));
}

INSTANTIATE_TEST_SUITE_P(Types, FormatSystemTest, ::testing::Values("xfs", "ext4"),
                         [](const auto& case_info) { return case_info.param; });

// Whether this kernel mounts XFS with project quotas; probed on the test's device,
// which the test formats afresh afterwards.
bool xfsProjectQuotaMounts(const LoopDevice& loop, const TempDir& dir) {
  const std::string probe = dir.MakeDirs("probe");
  if (!run("mkfs.xfs", {"-q", "-f", loop.Path()}).ok()) return false;
  const bool ok = run("mount", {"-o", "prjquota", loop.Path(), probe}).ok();
  if (ok) (void)run("umount", {probe});
  return ok;
}

// The real tools through a FakeCommander, so that a test can see and steer calls:
// "mount" reads the test's fstab instead of /etc/fstab (and, on a kernel without XFS
// quota support, turns the fstab's prjquota off), apt-get never runs, and scripted
// rules (findmnt lying, say) win over the real program.
std::shared_ptr<FakeCommander> realTools(const std::string& fstab, bool quota) {
  auto fake = std::make_shared<FakeCommander>();
  fake->OnAny([fstab, quota](const FakeCall& call) -> FakeReply {
    if (call.program == "apt-get") return {.error = "apt-get: not in a test"};
    std::vector<std::string> args = call.args;
    if (call.program == "mount") {
      args.insert(args.begin(), {"--fstab", fstab});
      if (!quota) args.insert(args.begin(), {"-o", "noquota"});
    }
    system::Captured out = run(call.program, args);
    FakeReply reply{.lines = system::Lines(out.Text)};
    if (!out.ok()) reply.error = out.Err.error().Message();
    return reply;
  });
  return fake;
}

// A pool lab: a loop device, a mount base, fstab and exports files in a temporary
// directory, and the two tasks over the real tools.
class PoolSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (loop.Path().empty()) GTEST_SKIP() << "no loop device: " << loop.Error();
    base = dir.MakeDirs("pools");
    mp = base + "/p1";
    loop.UnmountOnExit(mp);
    quota = xfsProjectQuotaMounts(loop, dir);
    tools = realTools(dir.Join("fstab"), quota);
    prepare.Cmd = tools;
    prepare.MountBase = base;
    prepare.FstabPath = dir.Join("fstab");
    teardown.Cmd = tools;
    teardown.MountBase = base;
    teardown.FstabPath = dir.Join("fstab");
    teardown.ExportsPath = dir.Join("exports");
  }

  // The end state of a teardown with a wipe: nothing mounted, no lines left, no
  // directory, no file system on the device.
  void expectTornDown() {
    EXPECT_FALSE(isMounted(bg(), system::Exec(), mp));
    EXPECT_EQ(dir.Read("fstab"), "");
    EXPECT_EQ(dir.Read("exports"), "");
    EXPECT_FALSE(dir.Exists("pools/p1"));
    EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-s", "UUID", "-o", "value", loop.Path()}).Text),
              "");
  }

  TempDir dir;
  LoopDevice loop{dir.Join("disk.img"), kImageBytes};
  std::string base;
  std::string mp;
  bool quota = false;
  std::shared_ptr<FakeCommander> tools;
  PrepareTask prepare;
  TeardownTask teardown;
};

TEST_F(PoolSystem, PrepareAgainThenTeardownWithWipe) {
  std::vector<std::string> log;
  auto collect = [&](std::string_view line) { log.emplace_back(line); };

  auto first = prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}}, collect);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const nlohmann::json doc = nlohmann::json::parse(*first);
  const std::string uuid = doc.at("uuid");
  EXPECT_EQ(doc.at("fs_type"), "xfs");
  EXPECT_EQ(doc.at("mount_path"), mp);
  EXPECT_GT(doc.at("capacity_bytes").get<int64_t>(), 0);
  EXPECT_FALSE(doc.contains("manifest"));
  EXPECT_TRUE(isMounted(bg(), system::Exec(), mp));
  EXPECT_EQ(dir.Read("fstab"), fstabLine(uuid, mp, "xfs") + "\n");
  system::Captured verify = run("findmnt", {"--verify", "--tab-file", dir.Join("fstab")});
  EXPECT_TRUE(verify.ok()) << verify.Text;
  EXPECT_TRUE(dir.Exists("pools/p1/storages"));

  // The pool carries data and a manifest; preparing again keeps both.
  dir.Write("pools/p1/storages/s1/data", "precious");
  const std::string manifest = R"({"version":1,"pool_id":"p1","storages":[]})";
  dir.Write("pools/p1/.kelpo/storages.json", manifest);
  ASSERT_TRUE(run("umount", {mp}).ok());
  log.clear();
  auto again = prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}}, collect);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(log.front(), "pool p1 already prepared (fstab entry present); re-asserting mount");
  EXPECT_THAT(log, ::testing::Contains("mounting " + mp));
  EXPECT_EQ(nlohmann::json::parse(*again).at("manifest"), manifest);
  EXPECT_EQ(nlohmann::json::parse(*again).at("uuid"), uuid);
  EXPECT_EQ(dir.Read("pools/p1/storages/s1/data"), "precious");

  dir.Write("exports", mp + " 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)\n");
  tools->On("exportfs", {});  // the machine's NFS server is not the test's
  log.clear();
  auto torn =
      teardown.Run(bg(), {{"pool_id", "p1"}, {"wipe", "true"}, {"device", loop.Path()}}, collect);
  ASSERT_TRUE(torn.has_value()) << torn.error().Message();
  // wipefs's own output lines come after the third; the fstab line goes after the wipe.
  ASSERT_GE(log.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 3),
              ::testing::ElementsAre("removed NFS export for " + mp, "unmounting " + mp,
                                     "wiping filesystem signature on " + loop.Path()));
  EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
              ::testing::ElementsAre("removed fstab entry for " + mp, "done"));
  expectTornDown();
}

TEST_F(PoolSystem, TeardownNeverRemovesAFileSystemStillMounted) {
  ASSERT_TRUE(prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}}, discard));
  dir.Write("pools/p1/storages/s1/data", "precious");

  // findmnt fails (missing, say), so teardown believes the pool is not mounted.
  tools->On("findmnt", {.exit_status = 1});
  auto torn = teardown.Run(bg(), {{"pool_id", "p1"}}, discard);

  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error().Message(),
            fmt::format("remove mount dir: unlinkat {}: device or resource busy", mp));
  EXPECT_EQ(dir.Read("pools/p1/storages/s1/data"), "precious");
  // A plan of it meets the same refusal.
  TeardownTask planned = teardown;
  planned.Cmd = std::make_shared<task::Recorder>(tools);
  auto plan = planned.Run(bg(), {{"pool_id", "p1"}}, discard);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), torn.error().Message());

  // A file system mounted below the directory is not entered either.
  ASSERT_TRUE(run("umount", {mp}).ok());
  dir.Write("pools/p1/keep/other", "x");
  const std::string inner = dir.MakeDirs("pools/p1/inner");
  loop.UnmountOnExit(inner);
  ASSERT_TRUE(run("mount", {loop.Path(), inner}).ok());
  // A plan's walk refuses it alike, and removes nothing on the way.
  auto checked = system::CheckRemoveAll(mp);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), fmt::format("unlinkat {}: device or resource busy", inner));
  EXPECT_EQ(dir.Read("pools/p1/keep/other"), "x");
  auto st = system::SystemFiles().RemoveAll(mp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), fmt::format("unlinkat {}: device or resource busy", inner));
  EXPECT_EQ(dir.Read("pools/p1/inner/storages/s1/data"), "precious");
}

TEST_F(PoolSystem, AFailedMountLeavesNoFstabLine) {
  tools->On("mount", {.lines = {"mount: wrong fs type"}, .exit_status = 32});
  auto failed = prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}}, discard);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "mount: mount: exit status 32: mount: wrong fs type");
  EXPECT_FALSE(fstabHasMount(dir.Read("fstab"), mp));

  // The retry starts afresh rather than taking the pool for prepared.
  prepare.Cmd = realTools(dir.Join("fstab"), quota);
  std::vector<std::string> log;
  auto again = prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}},
                           [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(log.front(), fmt::format("formatting {} as xfs (this erases the device)", loop.Path()));
  EXPECT_TRUE(fstabHasMount(dir.Read("fstab"), mp));
}

// A storage of the pool is still bind-mounted elsewhere (in use by a container, say):
// the wipe is refused before anything changes, and once the bind mount is gone the
// same teardown finishes.
TEST_F(PoolSystem, ARefusedTeardownChangesNothingAndARetryFinishes) {
  if (!kPrivateMounts) GTEST_SKIP() << "no private mount namespace for the test's mounts";
  ASSERT_TRUE(prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}}, discard));
  dir.Write("pools/p1/storages/s1/data", "precious");
  const std::string bind = dir.MakeDirs("bind");
  loop.UnmountOnExit(bind);
  ASSERT_TRUE(run("mount", {"--bind", mp + "/storages/s1", bind}).ok());
  const std::string exports = mp + " 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)\n";
  dir.Write("exports", exports);
  const std::string fstab = dir.Read("fstab");
  tools->On("exportfs", {});
  const task::Params params = {{"pool_id", "p1"}, {"wipe", "true"}, {"device", loop.Path()}};

  auto refused = teardown.Run(bg(), params, discard);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            fmt::format("storage-teardown-pool: refusing to wipe {0}: {1} is mounted at {2}",
                        loop.Path(), core::BaseName(loop.Path()), bind));
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kFinal));
  EXPECT_TRUE(isMounted(bg(), system::Exec(), mp));
  EXPECT_EQ(dir.Read("fstab"), fstab);
  EXPECT_EQ(dir.Read("exports"), exports);
  EXPECT_EQ(dir.Read("bind/data"), "precious");

  ASSERT_TRUE(run("umount", {bind}).ok());
  auto torn = teardown.Run(bg(), params, discard);
  ASSERT_TRUE(torn.has_value()) << torn.error().Message();
  expectTornDown();
}

// Two kelpo-task processes prepare one disk as two pools at the same moment, in one
// mount namespace where /etc and /var/lib are the test's own (empty tmpfs; the fstab
// is copied out at the end). The disk's lock lets one format it; the other then finds
// it in use and is refused at once: one file system, one pool.
TEST_F(PoolSystem, TwoProcessesPreparingOneDiskMakeOnePool) {
  if (!kPrivateMounts) GTEST_SKIP() << "no private mount namespace for the test's mounts";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  for (const char* tool : {"xfs_quota"}) {
    // kelpo-task would install it, on the machine's own packages.
    if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string work = dir.MakeDirs("ns");
  std::vector<std::string> env = {"KELPO_AGENT_LOCK_DIR=" + dir.Join("locks")};
  auto mount = system::LookPath("mount");
  ASSERT_TRUE(mount);
  if (!quota) {
    // The kernel has no quota support: the pool's mount turns the fstab line's quota
    // option off, as realTools does for the tests in this process.
    dir.Write("ns/bin/mount", fmt::format("#!/bin/sh\nexec {} -o noquota \"$@\"\n", *mount), 0755);
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + dir.Join("ns/bin") + ":" + (path == nullptr ? "/usr/bin:/bin" : path));
  }
  const std::string script = R"(set -e
W=$1 TASK=$2 DEV=$3 MOUNT=$4
"$MOUNT" -t tmpfs tmpfs /etc
: > /etc/fstab
ln -s /proc/self/mounts /etc/mtab
"$MOUNT" -t tmpfs tmpfs /var/lib
for id in p1 p2; do
  ( set +e; "$TASK" storage-prepare-pool device="$DEV" pool_id=$id >"$W/out-$id" 2>"$W/err-$id"
    echo $? >"$W/rc-$id" ) &
done
wait
cp /etc/fstab "$W/fstab"
)";
  auto ran = kelpo::testing::ChildProcess::Run(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh", work,
       kelpo::testing::ProgramPath("kelpo-task"), loop.Path(), *mount},
      env);
  ASSERT_EQ(ran.status, 0) << ran.err;

  const std::string won = dir.Read("ns/rc-p1") == "0\n" ? "p1" : "p2";
  const std::string lost = won == "p1" ? "p2" : "p1";
  ASSERT_EQ(dir.Read("ns/rc-" + won), "0\n") << dir.Read("ns/err-" + won);
  ASSERT_EQ(dir.Read("ns/rc-" + lost), "1\n") << dir.Read("ns/err-" + lost);
  const std::string err = dir.Read("ns/err-" + lost);
  EXPECT_THAT(err, ::testing::HasSubstr(
                       fmt::format("storage-prepare-pool: refusing to format {}", loop.Path())));
  // Refused at once: no retry line, no pause.
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("retrying")));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("formatting")));

  const std::string uuid(
      core::TrimSpace(run("blkid", {"-p", "-s", "UUID", "-o", "value", loop.Path()}).Text));
  const nlohmann::json doc = nlohmann::json::parse(dir.Read("ns/out-" + won));
  EXPECT_EQ(doc.at("uuid"), uuid);
  EXPECT_EQ(dir.Read("ns/fstab"),
            fstabLine(uuid, "/var/lib/kelpo/storage/pools/" + won, "xfs") + "\n");
}

// storage-create and storage-delete on a pool directory that holds no mounted file
// system: refused before anything is written, so nothing lands on the file system
// below it.
TEST(VolumeSystem, AnUnmountedPoolIsRefusedAndNothingWritten) {
  TempDir dir;
  dir.MakeDirs("pools/p1");
  const std::string mp = dir.Join("pools/p1");
  const task::Params params = {{"pool_id", "p1"},
                               {"storage_id", "s1"},
                               {"project_id", "7"},
                               {"size_bytes", "1048576"},
                               {"manifest", "{}"}};
  CreateTask create;
  create.MountBase = dir.Join("pools");
  create.Cmd = std::make_shared<FakeCommander>();
  DeleteTask remove;
  remove.MountBase = dir.Join("pools");
  remove.Cmd = create.Cmd;
  for (const auto* t : std::initializer_list<const task::Task*>{&create, &remove}) {
    auto got = t->Run(bg(), params, discard);
    ASSERT_FALSE(got.has_value()) << t->Type();
    EXPECT_EQ(got.error().Message(), fmt::format("storage volume task: pool {0} is not ready: {0} "
                                                 "is not a mount point",
                                                 mp));
  }
  EXPECT_THAT(std::static_pointer_cast<const FakeCommander>(create.Cmd)->Calls(),
              ::testing::IsEmpty());
  EXPECT_FALSE(dir.Exists("pools/p1/storages"));
  EXPECT_FALSE(dir.Exists("pools/p1/.kelpo"));

  // A mount point of another file system will not do either.
  if (!kPrivateMounts) GTEST_SKIP() << "no private mount namespace for a tmpfs";
  ASSERT_EQ(::mount("tmpfs", mp.c_str(), "tmpfs", 0, nullptr), 0);
  auto got = create.Run(bg(), params, discard);
  (void)::umount(mp.c_str());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().Message(),
      fmt::format("storage volume task: pool {0} is not ready: {0} is not an xfs file system", mp));

  // Nor one of the right type without project quotas.
  LoopDevice disk(dir.Join("plain.img"), 32 << 20);
  if (disk.Path().empty()) GTEST_SKIP() << "no loop device: " << disk.Error();
  disk.UnmountOnExit(mp);
  ASSERT_TRUE(run("mkfs.ext4", {"-q", "-F", disk.Path()}).ok());
  ASSERT_TRUE(run("mount", {disk.Path(), mp}).ok());
  auto ext4 = create.Run(bg(),
                         {{"pool_id", "p1"},
                          {"storage_id", "s1"},
                          {"project_id", "7"},
                          {"size_bytes", "1"},
                          {"fs_type", "ext4"}},
                         discard);
  ASSERT_FALSE(ext4.has_value());
  EXPECT_EQ(
      ext4.error().Message(),
      fmt::format("storage volume task: pool {0} is not ready: {0} has project quotas off", mp));
  EXPECT_FALSE(dir.Exists("pools/p1/storages"));
}

// A lab of two small disks: `boot` is laid out as a board's boot disk (a FAT
// partition named system-boot, then a data partition), `data` has an ext4 partition
// mounted. Links in a by-id directory stand for /dev/disk/by-id.
class GuardSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"parted", "mkfs.vfat", "partprobe"}) {
      if (!system::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!kPrivateMounts) GTEST_SKIP() << "no private mount namespace for the test's mounts";
    if (boot.Path().empty()) GTEST_SKIP() << "no loop device: " << boot.Error();
    if (data.Path().empty()) GTEST_SKIP() << "no loop device: " << data.Error();
    layout(boot, {"mklabel", "gpt", "mkpart", "system-boot", "fat32", "1MiB", "17MiB", "mkpart",
                  "data", "ext4", "17MiB", "63MiB"});
    layout(data, {"mklabel", "msdos", "mkpart", "primary", "ext4", "1MiB", "31MiB"});
    ASSERT_TRUE(run("mkfs.vfat", {boot.Partition(1)}).ok());
    ASSERT_TRUE(run("mkfs.ext4", {"-q", "-F", data.Partition(1)}).ok());
    mnt = dir.MakeDirs("mnt");
    data.UnmountOnExit(mnt);
    ASSERT_TRUE(run("mount", {data.Partition(1), mnt}).ok());
    dir.MakeDirs("by-id");
    link("usb-boot", boot.Path());
    link("usb-boot-part1", boot.Partition(1));
    dir.Write("fstab", "");
    dir.Write("firmware/cmdline.txt", "root=/dev/mmcblk0p2\n");
  }

  void layout(const LoopDevice& disk, std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", disk.Path()});
    ASSERT_TRUE(run("parted", args).ok());
    // Without udev the partition nodes appear when the kernel has read the table.
    for (int i = 0; i < 100 && ::access(disk.Partition(1).c_str(), F_OK) != 0; ++i) {
      (void)run("partprobe", {disk.Path()});
      ::usleep(50000);
    }
    ASSERT_EQ(::access(disk.Partition(1).c_str(), F_OK), 0) << disk.Partition(1);
  }

  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), dir.Join("by-id/" + name).c_str()), 0);
  }

  // The first bytes of the device: the partition table and the boot partition.
  std::string head(const std::string& device) {
    std::string bytes(17 << 20, '\0');
    core::Fd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::pread(fd.Get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
      return "unreadable";
    }
    return bytes;
  }

  core::Result<std::string> erase(const std::string& device) {
    EraseTask t;
    t.FstabPath = dir.Join("fstab");
    return t.Run(bg(), {{"device", device}}, discard);
  }
  core::Result<std::string> prepare(const std::string& device) {
    PrepareTask t;
    t.Cmd = realTools(dir.Join("fstab"), false);
    t.MountBase = dir.Join("pools");
    t.FstabPath = dir.Join("fstab");
    return t.Run(bg(), {{"device", device}, {"pool_id", "p1"}}, discard);
  }
  core::Result<std::string> migrate(const std::string& device) {
    MigrateOSTask t;
    t.MountBase = dir.Join("migrate");
    t.FirmwareSrc = dir.Join("firmware");
    t.RootSrc = dir.Join("firmware");
    t.FstabPath = dir.Join("fstab");
    return t.Run(bg(), {{"target_device", device}, {"layout", R"({"partitions":[{},{},{}]})"}},
                 discard);
  }

  TempDir dir;
  LoopDevice boot{dir.Join("boot.img"), 64 << 20};
  LoopDevice data{dir.Join("data.img"), 32 << 20};
  std::string mnt;
};

TEST_F(GuardSystem, ABootDiskIsRefusedWhateverItIsCalledAndKeepsEveryByte) {
  const std::string before = head(boot.Path());
  ASSERT_GT(before.size(), 16u << 20);
  const std::string part = boot.Partition(1);
  const std::string part_link = dir.Join("by-id/usb-boot-part1");
  const std::string disk_link = dir.Join("by-id/usb-boot");
  const std::string whole =
      fmt::format("{} is a partition of {}; a whole disk is required", part, boot.Path());
  const std::string protected_ =
      fmt::format("it carries protected OS partitions (partition {} is labelled \"system-boot\")",
                  core::BaseName(part));
  struct Case {
    std::string task;
    std::string device;
    std::string want;
  };
  const Case cases[] = {
      {"erase", part, "storage-erase-disk: refusing to erase " + part + ": " + whole},
      {"erase", part_link, "storage-erase-disk: refusing to erase " + part_link + ": " + whole},
      {"erase", disk_link,
       "storage-erase-disk: refusing to erase " + disk_link + ": " + protected_},
      {"prepare", part, "storage-prepare-pool: refusing to format " + part + ": " + protected_},
      {"prepare", part_link,
       "storage-prepare-pool: refusing to format " + part_link + ": " + protected_},
      {"prepare", disk_link,
       "storage-prepare-pool: refusing to format " + disk_link + ": " + protected_},
      {"migrate", part, "storage-migrate-os: refusing to clobber " + part + ": " + whole},
      {"migrate", part_link, "storage-migrate-os: refusing to clobber " + part_link + ": " + whole},
      {"migrate", disk_link,
       "storage-migrate-os: refusing to clobber " + disk_link + ": " + protected_},
  };
  for (const auto& c : cases) {
    auto got = c.task == "erase"     ? erase(c.device)
               : c.task == "prepare" ? prepare(c.device)
                                     : migrate(c.device);
    ASSERT_FALSE(got.has_value()) << c.task << " " << c.device;
    EXPECT_EQ(got.error().Message(), c.want) << c.task << " " << c.device;
  }
  EXPECT_TRUE(head(boot.Path()) == before) << "the boot disk changed";
  EXPECT_EQ(dir.Read("fstab"), "");
}

TEST_F(GuardSystem, ADiskWithAMountedPartitionIsRefused) {
  const std::string before = head(data.Path());
  const std::string reason =
      fmt::format("partition {} is mounted at {}", core::BaseName(data.Partition(1)), mnt);
  EXPECT_EQ(erase(data.Path()).error().Message(),
            fmt::format("storage-erase-disk: refusing to erase {}: {}", data.Path(), reason));
  EXPECT_EQ(prepare(data.Path()).error().Message(),
            fmt::format("storage-prepare-pool: refusing to format {}: {}", data.Path(), reason));
  EXPECT_EQ(
      prepare(data.Partition(1)).error().Message(),
      fmt::format("storage-prepare-pool: refusing to format {}: {}", data.Partition(1), reason));
  EXPECT_EQ(migrate(data.Path()).error().Message(),
            fmt::format("storage-migrate-os: refusing to clobber {}: {}", data.Path(), reason));
  EXPECT_TRUE(head(data.Path()) == before) << "the disk changed";
}

// A loop device over the disk, or over its partition, with that loop's file system
// mounted: the disk itself is neither mounted nor claimed, yet formatting, erasing or
// partitioning it would pull the file system from under its mount. Every task refuses
// it, naming the loop, and not a byte of the disk changes.
TEST_F(GuardSystem, ADiskUnderAStackedLoopIsRefusedAndKeepsEveryByte) {
  ASSERT_TRUE(run("umount", {mnt}).ok());
  const std::string part = data.Partition(1);
  struct Case {
    const char* name;
    std::string backing;  // what the stacked loop reads
    bool over_disk;
  };
  const Case cases[] = {{"over the partition", part, false}, {"over the disk", data.Path(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Over the disk, the loop starts where the partition does, at 1 MiB, so that the
    // partition's file system is the loop's.
    LoopDevice stacked(LoopDevice::Over{c.backing, c.over_disk ? 1 << 20 : 0});
    if (stacked.Path().empty()) GTEST_SKIP() << "no loop device: " << stacked.Error();
    const std::string fs = stacked.Path();
    const std::string top = dir.MakeDirs(std::string("stacked-") + (c.over_disk ? "disk" : "part"));
    stacked.UnmountOnExit(top);
    ASSERT_TRUE(run("mount", {fs, top}).ok()) << fs;
    dir.Write(core::BaseName(top) + "/data", "precious");
    const std::string before = head(data.Path());

    const std::string user =
        c.over_disk
            ? fmt::format("{} is used by {}", core::BaseName(data.Path()), stacked.Path())
            : fmt::format("partition {} is used by {}", core::BaseName(part), stacked.Path());
    EXPECT_EQ(erase(data.Path()).error().Message(),
              fmt::format("storage-erase-disk: refusing to erase {}: {}", data.Path(), user));
    EXPECT_EQ(prepare(data.Path()).error().Message(),
              fmt::format("storage-prepare-pool: refusing to format {}: {}", data.Path(), user));
    EXPECT_EQ(prepare(part).error().Message(),
              fmt::format("storage-prepare-pool: refusing to format {}: {}", part, user));
    EXPECT_EQ(migrate(data.Path()).error().Message(),
              fmt::format("storage-migrate-os: refusing to clobber {}: {}", data.Path(), user));
    EXPECT_TRUE(head(data.Path()) == before) << "the disk changed";
    EXPECT_EQ(dir.Read(core::BaseName(top) + "/data"), "precious");
    EXPECT_EQ(dir.Read("fstab"), "");
  }
}

// Another pool's fstab line names the disk, by UUID: it is that pool's, mounted or not.
TEST_F(GuardSystem, ADiskNamedByAnotherPoolsFstabLineIsRefused) {
  ASSERT_TRUE(run("umount", {mnt}).ok());
  const std::string uuid(
      core::TrimSpace(run("blkid", {"-p", "-s", "UUID", "-o", "value", data.Partition(1)}).Text));
  ASSERT_FALSE(uuid.empty());
  dir.Write("fstab", fmt::format("UUID={} /pools/p2 ext4 defaults,prjquota,nofail 0 2\n", uuid));
  EXPECT_EQ(erase(data.Path()).error().Message(),
            fmt::format("storage-erase-disk: refusing to erase {}: partition {} is named by the "
                        "fstab entry for /pools/p2",
                        data.Path(), core::BaseName(data.Partition(1))));
  dir.Write("fstab", "");
  EXPECT_TRUE(erase(data.Path()).has_value());
}

}  // namespace
}  // namespace kelpo::storage
