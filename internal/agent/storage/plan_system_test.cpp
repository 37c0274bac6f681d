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

#include "internal/agent/storage/discover.h"
#include "internal/agent/storage/lsblk.h"
#include "internal/agent/storage/pool.h"
#include "internal/agent/storage/volume.h"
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
// `probe` is a piece of the trace that shows a probe of the plan ran for real.
template <typename Handler>
std::pair<std::string, std::vector<std::string>> tracedPlan(
    const Handler& handler, const std::shared_ptr<const system::Commander>& reader,
    const task::Params& params, const TempDir& dir,
    const std::string& probe = "[\"blkid\", \"-p\"") {
  auto traced = kelpo::testing::TracedPlan(
      [&handler](const std::string&, std::shared_ptr<const system::Commander> cmd) {
        auto planned = std::make_shared<Handler>(handler);
        planned->Cmd = std::move(cmd);
        return planned;
      },
      handler.Type(), reader, params, dir.Path(), kReaders);
  EXPECT_EQ(traced.Exit, 0) << traced.Plan;
  // The probes ran for real, and the trace saw them.
  EXPECT_THAT(traced.Trace, ::testing::HasSubstr(probe));
  return {traced.Plan, traced.Changes};
}

class PlanSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (loop.Path().empty()) GTEST_SKIP() << "no loop device: " << loop.Error();
    base = dir.MakeDirs("pools");
    mp = base + "/p1";
    loop.UnmountOnExit(mp);
    quota = xfsProjectQuotaMounts(loop, dir);
    tools = realTools(dir.Join("fstab"), quota);
  }

  // The real run of handler with params through an ApplyingRecorder: its steps.
  template <typename Handler>
  std::vector<task::PlanStep> realRun(Handler handler, const task::Params& params) {
    auto real = std::make_shared<ApplyingRecorder>(tools);
    handler.Cmd = real;
    auto done = handler.Run(bg(), params, discard);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return real->Steps();
  }

  TempDir dir;
  LoopDevice loop{dir.Join("disk.img"), kImageBytes};
  std::string base;
  std::string mp;  // the pool p1's mount path
  bool quota = false;
  std::shared_ptr<FakeCommander> tools;
};

// PreparedPool: the node after a real storage-prepare-pool of pool p1 on the loop
// device, mounted at mp through the test's fstab. Where this kernel has no project
// quotas the quota tool stands in: for real it could only fail here.
class PreparedPool : public PlanSystem {
 protected:
  void SetUp() override {
    PlanSystem::SetUp();
    if (IsSkipped()) return;
    PrepareTask prepare;
    prepare.Cmd = tools;
    prepare.MountBase = base;
    prepare.FstabPath = dir.Join("fstab");
    auto done = prepare.Run(bg(), {{"device", loop.Path()}, {"pool_id", "p1"}}, discard);
    if (!done && !quota) {
      GTEST_SKIP() << "no pool without project quotas in this kernel: " << done.error().Message();
    }
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    if (!quota) tools->On("xfs_quota", {});
  }
};

// Every step as a line, removals included: "remove PATH (directory) after CHANGE".
std::vector<std::string> everyStep(const std::vector<task::PlanStep>& steps) {
  std::vector<std::string> lines;
  for (const task::PlanStep& step : steps) {
    if (step.Kind != "remove") {
      lines.push_back(kelpo::testing::StepLines({step}).at(0));
      continue;
    }
    lines.push_back("remove " + step.Path + (step.Directory ? " (directory)" : ""));
  }
  return lines;
}

// The steps of a plan's JSON, with whether each removes a directory, which StepsOfPlan
// leaves out.
std::vector<task::PlanStep> stepsOf(const std::string& plan) {
  std::vector<task::PlanStep> steps = kelpo::testing::StepsOfPlan(plan);
  const nlohmann::json doc = nlohmann::json::parse(plan, nullptr, false);
  for (size_t i = 0; i < steps.size() && doc.is_object(); ++i) {
    steps[i].Directory = doc["steps"][i].value("directory", false);
  }
  return steps;
}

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

TEST_F(PreparedPool, StorageCreatePlanChangesNothingAndTheRealRunFollowsIt) {
  CreateTask create;
  create.MountBase = base;
  const std::string manifest = R"({"version":1,"pool_id":"p1","storages":[{"id":"s1"}]})";
  const task::Params params = {{"pool_id", "p1"},
                               {"storage_id", "s1"},
                               {"project_id", "7"},
                               {"size_bytes", "1048576"},
                               {"manifest", manifest}};

  // The walk down from the pool root ran for real.
  auto [plan, changes] = tracedPlan(create, tools, params, dir, "\"storages\", O_RDONLY");
  EXPECT_THAT(changes, ::testing::IsEmpty());
  EXPECT_FALSE(dir.Exists("pools/p1/storages/s1"));
  EXPECT_FALSE(dir.Exists("pools/p1/.kelpo"));
  const auto planned = stepsOf(plan);
  const std::string s1 = mp + "/storages/s1";
  EXPECT_THAT(everyStep(planned),
              ::testing::ElementsAre(
                  "write " + s1 + " 0755", "run xfs_quota -x -c project -s -p " + s1 + " 7 " + mp,
                  "run xfs_quota -x -c limit -p bhard=1024k 7 " + mp,
                  "write " + mp + "/.kelpo 0755", "write " + mp + "/.kelpo/storages.json 0644"))
      << plan;
  ASSERT_EQ(planned.size(), 5u);
  EXPECT_THAT(planned[4].Diff, ::testing::HasSubstr("\n+" + manifest + "\n"));
  EXPECT_EQ(planned[4].KnownAfter, "");
  std::cout << "plan of storage-create: " << plan << "\n";

  EXPECT_EQ(everyStep(realRun(create, params)), everyStep(planned));
  EXPECT_TRUE(dir.Exists("pools/p1/storages/s1"));
  EXPECT_EQ(dir.Read("pools/p1/.kelpo/storages.json"), manifest);
}

TEST_F(PreparedPool, StorageDeletePlanChangesNothingAndTheRealRunFollowsIt) {
  const task::Params params = {{"pool_id", "p1"}, {"storage_id", "s1"}, {"project_id", "7"}};
  CreateTask create;
  create.Cmd = tools;
  create.MountBase = base;
  task::Params with_size = params;
  with_size["size_bytes"] = "1048576";
  with_size["manifest"] = R"({"version":1,"storages":[{"id":"s1"}]})";
  ASSERT_TRUE(create.Run(bg(), with_size, discard).has_value());
  dir.Write("pools/p1/storages/s1/data/file", "data");
  DeleteTask remove;
  remove.MountBase = base;
  task::Params with_manifest = params;
  with_manifest["manifest"] = R"({"version":1,"storages":[]})";

  auto [plan, changes] = tracedPlan(remove, tools, with_manifest, dir, "\"storages\", O_RDONLY");
  EXPECT_THAT(changes, ::testing::IsEmpty());
  EXPECT_EQ(dir.Read("pools/p1/storages/s1/data/file"), "data");
  EXPECT_EQ(dir.Read("pools/p1/.kelpo/storages.json"), with_size["manifest"]);
  const auto planned = stepsOf(plan);
  EXPECT_THAT(everyStep(planned),
              ::testing::ElementsAre("remove " + mp + "/storages/s1 (directory)",
                                     "run xfs_quota -x -c limit -p bhard=0 7 " + mp,
                                     "write " + mp + "/.kelpo/storages.json 0644"))
      << plan;
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_THAT(planned[2].Diff, ::testing::HasSubstr("-" + with_size["manifest"] + "\n+" +
                                                    with_manifest["manifest"] + "\n"));
  EXPECT_EQ(planned[2].KnownAfter, "");
  std::cout << "plan of storage-delete: " << plan << "\n";

  EXPECT_EQ(everyStep(realRun(remove, with_manifest)), everyStep(planned));
  EXPECT_FALSE(dir.Exists("pools/p1/storages/s1"));
  EXPECT_EQ(dir.Read("pools/p1/.kelpo/storages.json"), with_manifest["manifest"]);
}

// An exported, mounted pool torn down with a wipe. exportfs stands in: the machine's
// own table of NFS exports is not the test's to change.
TEST_F(PreparedPool, TeardownPoolPlanChangesNothingAndTheRealRunFollowsIt) {
  tools->On("exportfs", {});
  dir.Write("pools/p1/storages/s1/file", "data");
  const std::string exports = mp + " 127.0.0.1(rw,sync)\n";
  dir.Write("exports", exports);
  const std::string fstab = dir.Read("fstab");
  TeardownTask teardown;
  teardown.MountBase = base;
  teardown.FstabPath = dir.Join("fstab");
  teardown.ExportsPath = dir.Join("exports");
  const task::Params params = {{"pool_id", "p1"}, {"wipe", "true"}, {"device", loop.Path()}};

  auto [plan, changes] = tracedPlan(teardown, tools, params, dir);
  EXPECT_THAT(changes, ::testing::IsEmpty());
  EXPECT_TRUE(isMounted(bg(), system::Exec(), mp));
  EXPECT_EQ(dir.Read("exports"), exports);
  EXPECT_EQ(dir.Read("fstab"), fstab);
  EXPECT_EQ(dir.Read("pools/p1/storages/s1/file"), "data");
  EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-o", "value", "-s", "TYPE", loop.Path()}).Text),
            "xfs");
  const auto planned = stepsOf(plan);
  EXPECT_THAT(everyStep(planned),
              ::testing::ElementsAre("write " + dir.Join("exports") + " 0644", "run exportfs -ra",
                                     "run umount " + mp, "run wipefs -a " + loop.Path(),
                                     "write " + dir.Join("fstab") + " 0644",
                                     "remove " + mp + " (directory)"))
      << plan;
  ASSERT_EQ(planned.size(), 6u);
  // What the unmount leaves in the directory is only known after it.
  EXPECT_EQ(planned[5].KnownAfter, "umount " + mp);
  std::cout << "plan of storage-teardown-pool: " << plan << "\n";

  EXPECT_EQ(everyStep(realRun(teardown, params)), everyStep(planned));
  EXPECT_FALSE(isMounted(bg(), system::Exec(), mp));
  EXPECT_FALSE(dir.Exists("pools/p1"));
  EXPECT_EQ(dir.Read("exports"), "");
  EXPECT_EQ(core::TrimSpace(run("blkid", {"-p", "-o", "value", "-s", "TYPE", loop.Path()}).Text),
            "");
}

// Discovery only reads: its plan has no step, and the real run makes none either.
TEST_F(PreparedPool, DiscoverPlanChangesNothingAndTheRealRunFollowsIt) {
  DiscoverTask discover;

  auto [plan, changes] = tracedPlan(discover, tools, {}, dir, "[\"lsblk\"");
  EXPECT_THAT(changes, ::testing::IsEmpty());
  EXPECT_EQ(plan, R"({"plan_type":"storage-discover","steps":[]})");
  std::cout << "plan of storage-discover: " << plan << "\n";

  auto real = std::make_shared<ApplyingRecorder>(tools);
  discover.Cmd = real;
  auto found = discover.Run(bg(), {}, discard);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_THAT(real->Steps(), ::testing::IsEmpty());
  EXPECT_TRUE(nlohmann::json::parse(*found, nullptr, false).is_object()) << *found;
}

}  // namespace
}  // namespace kelpo::storage
