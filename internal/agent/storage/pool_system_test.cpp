// The pool routines and tasks against the real tools, on a loop device backed by an
// image in a temporary directory, with mount points, fstab and exports files there
// too. Needs root; nothing of the machine's own disks, mounts or /etc files is used,
// and every device and mount made is released at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/core/fs.h"
#include "internal/core/text.h"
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
    tools = realTools(dir.Join("fstab"), xfsProjectQuotaMounts(loop, dir));
    prepare.Cmd = tools;
    prepare.MountBase = base;
    prepare.FstabPath = dir.Join("fstab");
    teardown.Cmd = tools;
    teardown.MountBase = base;
    teardown.FstabPath = dir.Join("fstab");
    teardown.ExportsPath = dir.Join("exports");
  }

  TempDir dir;
  LoopDevice loop{dir.Join("disk.img"), kImageBytes};
  std::string base;
  std::string mp;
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
  // wipefs's own output lines come between the last two.
  ASSERT_GE(log.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 4),
              ::testing::ElementsAre("removed NFS export for " + mp, "unmounting " + mp,
                                     "removed fstab entry for " + mp,
                                     "wiping filesystem signature on " + loop.Path()));
  EXPECT_EQ(log.back(), "done");
  EXPECT_FALSE(isMounted(bg(), system::Exec(), mp));
  EXPECT_EQ(dir.Read("fstab"), "");
  EXPECT_EQ(dir.Read("exports"), "");
  EXPECT_FALSE(dir.Exists("pools/p1"));
  EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-s", "UUID", "-o", "value", loop.Path()}).Text),
            "");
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

  // A file system mounted below the directory is not entered either.
  ASSERT_TRUE(run("umount", {mp}).ok());
  dir.Write("pools/p1/keep/other", "x");
  const std::string inner = dir.MakeDirs("pools/p1/inner");
  loop.UnmountOnExit(inner);
  ASSERT_TRUE(run("mount", {loop.Path(), inner}).ok());
  auto st = removeAll(mp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), fmt::format("unlinkat {}: device or resource busy", inner));
  EXPECT_EQ(dir.Read("pools/p1/inner/storages/s1/data"), "precious");
}

}  // namespace
}  // namespace kelpo::storage
