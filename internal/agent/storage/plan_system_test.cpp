// Plans of the storage tasks on a prepared node: a loop device, a mount base and an
// fstab in a temporary directory. The plan runs under strace, following every program
// it starts, and must start none that changes the node nor touch a file; then the
// same parameters run for real and do, step by step, what the plan said.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/task/plan.h"
#include "internal/core/fs.h"
#include "internal/core/path_lock.h"
#include "internal/core/text.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/loop_device.h"
#include "internal/testing/temp_dir.h"
#include "internal/testing/traced_run.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::ApplyingRecorder;
using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LoopDevice;
using kelpo::testing::TempDir;

const auto bg = core::Context::Background;
constexpr int64_t kImageBytes = 320LL << 20;

// Its own mount namespace, so that a mount the real run makes never outlives the test.
const bool kPrivateMounts = [] {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// The programs the storage plans may start: they only read.
const std::vector<std::string> kReaders = {"lsblk", "blkid", "findmnt", "df", "udevadm"};

system::Captured run(const std::string& program, const std::vector<std::string>& args) {
  return capture(bg(), system::Exec(), program, args);
}

std::string unavailable() {
  if (::geteuid() != 0) return "loop devices and mounts need root";
  if (!kPrivateMounts) return "no private mount namespace for the test's mounts";
  for (const char* tool :
       {"losetup", "wipefs", "mkfs.xfs", "blkid", "findmnt", "mount", "umount", "df", "strace"}) {
    if (!system::LookPath(tool)) return fmt::format("{} is not installed", tool);
  }
  return "";
}

// Whether this kernel mounts XFS with project quotas, tried on the test's device.
bool xfsProjectQuotaMounts(const LoopDevice& loop, const TempDir& dir) {
  const std::string probe = dir.MakeDirs("probe");
  if (!run("mkfs.xfs", {"-q", "-f", loop.Path()}).ok()) return false;
  const bool ok = run("mount", {"-o", "prjquota", loop.Path(), probe}).ok();
  if (ok) (void)run("umount", {probe});
  (void)run("wipefs", {"-a", loop.Path()});
  return ok;
}

// The real programs, except that mount reads the test's fstab (without quotas where
// the kernel has none) and apt-get never runs.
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

// The plan of `handler` with params under strace: its JSON and what the trace shows
// changed.
template <typename Handler>
std::pair<std::string, std::vector<std::string>> tracedPlan(
    const Handler& handler, const std::shared_ptr<const system::Commander>& reader,
    const task::Params& params, const TempDir& dir) {
  auto traced = kelpo::testing::TracedPlan(
      [&handler](const std::string&, std::shared_ptr<const system::Commander> cmd) {
        auto planned = std::make_shared<Handler>(handler);
        planned->Cmd = std::move(cmd);
        return planned;
      },
      handler.Type(), reader, params, dir.Path(), kReaders);
  EXPECT_EQ(traced.Exit, 0) << traced.Plan;
  // The probes ran for real, and the trace saw them.
  EXPECT_THAT(traced.Trace, ::testing::HasSubstr("[\"blkid\", \"-p\""));
  return {traced.Plan, traced.Changes};
}

class PlanSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (loop.Path().empty()) GTEST_SKIP() << "no loop device: " << loop.Error();
    base = dir.MakeDirs("pools");
    loop.UnmountOnExit(base + "/p1");
    quota = xfsProjectQuotaMounts(loop, dir);
    tools = realTools(dir.Join("fstab"), quota);
  }

  TempDir dir;
  LoopDevice loop{dir.Join("disk.img"), kImageBytes};
  std::string base;
  bool quota = false;
  std::shared_ptr<FakeCommander> tools;
};

TEST_F(PlanSystem, PreparePoolPlanChangesNothingAndTheRealRunFollowsIt) {
  PrepareTask prepare;
  prepare.MountBase = base;
  prepare.FstabPath = dir.Join("fstab");
  const task::Params params = {{"device", loop.Path()}, {"pool_id", "p1"}};

  auto [plan, changes] = tracedPlan(prepare, tools, params, dir);
  EXPECT_THAT(changes, ::testing::IsEmpty());
  EXPECT_FALSE(dir.Exists("fstab"));
  EXPECT_FALSE(dir.Exists("pools/p1"));
  EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-o", "value", "-s", "TYPE", loop.Path()}).Text),
            "");
  const auto planned = kelpo::testing::StepsOfPlan(plan);
  const std::string mkfs = "mkfs.xfs -f " + loop.Path();
  const std::string mp = base + "/p1";
  EXPECT_THAT(
      kelpo::testing::StepLines(planned),
      ::testing::ElementsAre("run sh -c grep -qw xfs /proc/filesystems || modprobe xfs",
                             "run wipefs -a " + loop.Path(), "run " + mkfs, "write " + mp + " 0755",
                             "write " + dir.Join("fstab") + " 0644", "run mount " + mp,
                             "write " + mp + "/storages 0755"))
      << plan;
  ASSERT_EQ(planned.size(), 7u);
  EXPECT_EQ(planned[4].KnownAfter, mkfs);
  EXPECT_THAT(planned[4].Diff, ::testing::HasSubstr("+UUID=<known after " + mkfs + "> " + mp +
                                                    " xfs defaults,prjquota,nofail 0 2\n"));
  std::cout << "plan of storage-prepare-pool: " << plan << "\n";

  auto real = std::make_shared<ApplyingRecorder>(tools);
  prepare.Cmd = real;
  std::string log;
  auto done = prepare.Run(bg(), params, [&log](std::string_view line) {
    log.append(line);
    log.push_back('\n');
  });
  ASSERT_TRUE(done.has_value()) << done.error().Message() << "\n" << log << dir.Read("fstab");
  EXPECT_EQ(kelpo::testing::StepLines(real->Steps()), kelpo::testing::StepLines(planned));
  EXPECT_TRUE(isMounted(bg(), system::Exec(), mp));
}

TEST_F(PlanSystem, EraseDiskPlanChangesNothingAndTheRealRunFollowsIt) {
  ASSERT_TRUE(run("mkfs.xfs", {"-q", "-f", loop.Path()}).ok());
  EraseTask erase;
  erase.FstabPath = dir.Join("fstab");
  const task::Params params = {{"device", loop.Path()}};

  auto [plan, changes] = tracedPlan(erase, tools, params, dir);
  EXPECT_THAT(changes, ::testing::IsEmpty());
  EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-o", "value", "-s", "TYPE", loop.Path()}).Text),
            "xfs");
  const auto planned = kelpo::testing::StepsOfPlan(plan);
  EXPECT_THAT(
      kelpo::testing::StepLines(planned),
      ::testing::ElementsAre("run wipefs -a " + loop.Path(), "run partprobe " + loop.Path()))
      << plan;

  auto real = std::make_shared<ApplyingRecorder>(tools);
  erase.Cmd = real;
  tools->On("partprobe", {});  // loop devices have no partition table to re-read here
  auto done = erase.Run(bg(), params, discard);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(kelpo::testing::StepLines(real->Steps()), kelpo::testing::StepLines(planned));
  EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-o", "value", "-s", "TYPE", loop.Path()}).Text),
            "");
}

}  // namespace
}  // namespace kelpo::storage
