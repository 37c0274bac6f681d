// Tests of the storage tasks: the parameter checks in their order, the exact quota
// command lines for XFS and ext4 with a scripted command runner, the storage
// directory and the pool manifest on a temporary pools base.
#include "internal/agent/storage/volume.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>

#include "internal/agent/task/plan.h"
#include "internal/core/fd.h"
#include "internal/core/thread.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/fake_guard.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using internal::hardLimitKiB;
using internal::parseVolumeParams;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeGuard;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The text carries a key named extra beside the version, pool and storages. Tests compare the
// stored file with this string as a whole, so a task that rewrote the manifest or dropped keys it
// does not know would fail them.
constexpr const char* kManifest =
    R"({"version":1,"pool_id":"p1","storages":[{"id":"s1","project_id":7}],"extra":true})";

// Builds a valid parameter set and lays the overrides over it key by key. An override can replace
// or blank a value but not take a key away, so the cases that need a key to be absent spell out
// their whole map. The default size of 1048576 bytes is 1024 KiB, which is where bhard=1024k in
// the expected commands comes from.
task::Params volume(task::Params extra = {}) {
  task::Params p = {
      {"pool_id", "p1"}, {"storage_id", "s1"}, {"project_id", "7"}, {"size_bytes", "1048576"}};
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

// One row of the parameter table. The name becomes part of the generated test's name, so it must
// be unique in the table and made of letters and digits.
struct ParamCase {
  std::string name;
  task::Params params;
  bool for_create;
  std::string want_error;  // empty: accepted
};

class VolumeParamsTest : public ::testing::TestWithParam<ParamCase> {};

// Compares the whole message, so a row with two bad values also shows which check runs first:
// NoPool has a project_id of 0 as well, yet must get the pool_id message.
TEST_P(VolumeParamsTest, FirstFailingCheckInOrder) {
  const ParamCase& c = GetParam();
  auto got = parseVolumeParams(c.params, c.for_create);
  if (c.want_error.empty()) {
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // an accepted result.
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return;
  }
  // Has to be an ASSERT, because the next line reads the error and an accepted result has none.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
}

const char* const kProjectError = "storage volume task: a positive project_id is required";
const char* const kSizeError = "storage volume task: a positive size_bytes is required";

// The rows pin this order: both IDs present, each a single path element, project_id positive,
// project_id within range, file system known, size positive. ProjectWraps is 2^32 + 7, which cut
// to 32 bits would become project 7, another storage's quota. SizeTooLarge is one above the
// highest int64_t. Adding a check to the parser means placing it in this order and giving it a row
// with a later fault too.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeParamsTest,
    ::testing::Values(
        ParamCase{"Create", volume(), true, ""},
        ParamCase{"Padded", volume({{"pool_id", " p1\t"}, {"project_id", " 7 "}}), true, ""},
        ParamCase{"NoPool", volume({{"pool_id", " "}, {"project_id", "0"}}), true,
                  "storage volume task: pool_id and storage_id are required"},
        ParamCase{"NoStorage",
                  {{"pool_id", "p1"}, {"size_bytes", "0"}},
                  true,
                  "storage volume task: pool_id and storage_id are required"},
        ParamCase{"PoolNotOneElement", volume({{"pool_id", "p1/.."}, {"project_id", "0"}}), true,
                  "storage volume task: pool_id \"p1/..\" is not a single path element"},
        ParamCase{"StorageDotDot", volume({{"storage_id", ".."}, {"project_id", "0"}}), true,
                  "storage volume task: storage_id \"..\" is not a single path element"},
        ParamCase{"StorageWithLineBreak", volume({{"storage_id", "s1\nx"}}), true,
                  "storage volume task: storage_id \"s1\\nx\" is not a single path element"},
        ParamCase{"ProjectZero", volume({{"project_id", "0"}, {"fs_type", "zfs"}}), true,
                  kProjectError},
        ParamCase{"ProjectNegative", volume({{"project_id", "-3"}}), true, kProjectError},
        ParamCase{"ProjectNotANumber", volume({{"project_id", "abc"}}), true, kProjectError},
        ParamCase{
            "ProjectMissing", {{"pool_id", "p1"}, {"storage_id", "s1"}}, false, kProjectError},
        // The quota tools take 32-bit IDs, and the all-ones one means none.
        ParamCase{"ProjectHighest", volume({{"project_id", "4294967294"}}), true, ""},
        ParamCase{"ProjectNone", volume({{"project_id", "4294967295"}}), true,
                  "storage volume task: project_id 4294967295 is above 4294967294"},
        ParamCase{"ProjectWraps", volume({{"project_id", "4294967303"}}), false,
                  "storage volume task: project_id 4294967303 is above 4294967294"},
        ParamCase{"StorageWithQuote", volume({{"storage_id", "s\"1"}}), true,
                  "storage volume task: storage_id \"s\\\"1\" is not a single path element"},
        ParamCase{"FSTypeBeforeSize", volume({{"fs_type", "EXT4"}, {"size_bytes", "0"}}), true,
                  "storage: unsupported filesystem \"EXT4\" (want \"xfs\" or \"ext4\")"},
        ParamCase{"SizeZero", volume({{"size_bytes", "0"}}), true, kSizeError},
        ParamCase{"SizeEmpty", volume({{"size_bytes", ""}}), true, kSizeError},
        ParamCase{"SizeTooLarge", volume({{"size_bytes", "9223372036854775808"}}), true,
                  kSizeError},
        // Delete reads no size at all.
        ParamCase{"DeleteIgnoresSize", volume({{"size_bytes", "x"}}), false, ""}),
    [](const auto& case_info) { return case_info.param.name; });

// Checks the parsed values rather than the errors: a leading plus sign is accepted in a number,
// and an fs_type that is given is kept as it is.
TEST(VolumeParams, Values) {
  auto p = parseVolumeParams(volume({{"project_id", "+42"}, {"fs_type", "ext4"}}), true);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->PoolID, "p1");
  EXPECT_EQ(p->StorageID, "s1");
  EXPECT_EQ(p->ProjectID, 42);
  EXPECT_EQ(p->FSType, "ext4");
  EXPECT_EQ(p->SizeBytes, 1048576);
  // With no fs_type among the parameters the parser settles on xfs, which is why the tests that
  // leave it out expect xfs_quota commands.
  EXPECT_EQ(parseVolumeParams(volume(), true)->FSType, "xfs");
}

// A limit must not come out below the size asked for, so a part of a KiB counts as a whole one:
// 1025 bytes give 2. The last value is 2^63 - 1, whose result is 2^53; adding 1023 before dividing
// would overflow int64_t there.
TEST(HardLimitKiB, RoundsUpToWholeKiB) {
  EXPECT_EQ(hardLimitKiB(1), 1);
  EXPECT_EQ(hardLimitKiB(1024), 1);
  EXPECT_EQ(hardLimitKiB(1025), 2);
  EXPECT_EQ(hardLimitKiB(1048576), 1024);
  EXPECT_EQ(hardLimitKiB(std::numeric_limits<int64_t>::max()), int64_t{1} << 53);
}

// VolumeTest runs the tasks on a temporary pools base, whose pool directory stands for
// the mounted pool that the guard reports, with a scripted commander.
class VolumeTest : public ::testing::Test {
 protected:
  // Only the pool directory is made. The storages directory below it is left out, so tests can
  // tell whether a task created it.
  VolumeTest() { dir_.MakeDirs("pools/p1"); }

  // Builds a new task for each call and takes cmd_ at that moment, so a test can switch between
  // the fake and a plan's recorder from one run to the next. The log lines of all runs in a test
  // gather in log_, which is not cleared in between.
  template <typename T>
  core::Result<std::string> run(const task::Params& params) {
    T t;
    t.Cmd = cmd_;
    t.MountBase = dir_.Join("pools");
    t.Guard = guard_;
    return t.Run(core::Context::Background(), params,
                 [this](std::string_view l) { log_.emplace_back(l); });
  }
  std::string pool() const { return dir_.Join("pools/p1"); }
  std::string storage() const { return dir_.Join("pools/p1/storages/s1"); }

  TempDir dir_;
  // Must stay above cmd_, whose initializer copies this pointer: members are initialized in the
  // order of their declaration.
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
  // The tasks' commander: the fake, or a plan's recorder reading through it.
  std::shared_ptr<const system::Commander> cmd_ = fake_;
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  std::vector<std::string> log_;
};

// A pool that is not its own mounted file system: nothing is run and nothing written,
// for create and delete alike.
TEST_F(VolumeTest, AnUnreadyPoolChangesNothing) {
  guard_->PoolRefuse = "/pools/p1 is not a mount point";
  // The storage exists beforehand so that the delete has something it could wrongly remove.
  dir_.MakeDirs("pools/p1/storages/s1");
  for (bool create : {true, false}) {
    auto params = volume({{"manifest", kManifest}, {"fs_type", "ext4"}});
    auto got = create ? run<CreateTask>(params) : run<DeleteTask>(params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "storage volume task: pool " + pool() +
                                         " is not ready: /pools/p1 is not a mount point");
  }
  // Each of the two runs asks the guard once, with the pool's path and the file system from the
  // parameters, so the guard can check the type as well as the mount.
  EXPECT_THAT(guard_->Pools(), ElementsAre(pool() + " ext4", pool() + " ext4"));
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(log_, IsEmpty());
  EXPECT_TRUE(dir_.Exists("pools/p1/storages/s1"));
  // Both runs were given a manifest, so a missing .kelpo shows that they stopped before the
  // manifest step.
  EXPECT_FALSE(dir_.Exists("pools/p1/.kelpo"));
}

TEST_F(VolumeTest, CreateOnXfs) {
  // Every command answers with a line of output, which the exact check of the log below would
  // reveal if it were passed on.
  fake_->OnAny([](const testing::FakeCall&) { return FakeReply{.lines = {"tool chatter"}}; });

  auto got = run<CreateTask>(volume());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(dir_.Exists("pools/p1/storages/s1"));
  auto calls = fake_->Calls();
  // Stops the test on a wrong count, since the lines below index into the calls.
  ASSERT_EQ(calls.size(), 2u);
  // The xfs_quota subcommand with its path and ID is one single argument after -c. Splitting it at
  // the spaces would change what the tool receives, so the arguments are compared one by one and
  // not as a joined line.
  EXPECT_THAT(calls[0].args, ElementsAre("-x", "-c", "project -s -p " + storage() + " 7", pool()));
  EXPECT_THAT(calls[1].args, ElementsAre("-x", "-c", "limit -p bhard=1024k 7", pool()));
  EXPECT_EQ(calls[0].program, "xfs_quota");
  // The tools' output stays out of the task log.
  EXPECT_THAT(log_,
              ElementsAre("creating storage dir " + storage(),
                          "applying project quota 7 (hard 1024 KiB) on " + storage(), "done"));
  // Without a manifest parameter the file is not created at all, not even empty.
  EXPECT_FALSE(dir_.Exists("pools/p1/.kelpo/storages.json"));
}

TEST_F(VolumeTest, CreateOnExt4WithAManifest) {
  // The size of 1025 bytes is rounded up to 2 KiB, which shows up both in the log and as the hard
  // block limit of setquota. The zeros around it leave the soft block limit and both inode limits
  // unset.
  auto got = run<CreateTask>(
      volume({{"fs_type", "ext4"}, {"size_bytes", "1025"}, {"manifest", kManifest}}));

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(fake_->Lines(),
              ElementsAre("chattr -R +P -p 7 " + storage(), "setquota -P 7 0 2 0 0 " + pool()));
  EXPECT_EQ(dir_.Read("pools/p1/.kelpo/storages.json"), kManifest);
  EXPECT_THAT(log_, ElementsAre("creating storage dir " + storage(),
                                "applying project quota 7 (hard 2 KiB) on " + storage(),
                                "pool manifest updated", "done"));
}

TEST_F(VolumeTest, RefusedManifestComesAfterTheQuotaWork) {
  // An earlier manifest is in place, so the test can see that a refused one does not overwrite it.
  dir_.Write("pools/p1/.kelpo/storages.json", kManifest);

  // The version is a string here instead of a number, which is enough for the manifest to be
  // refused. The directory and both quota commands are already done by then and are not rolled
  // back.
  auto got = run<CreateTask>(volume({{"manifest", R"({"version":"1"})"}}));

  ASSERT_FALSE(got.has_value());
  // Only the start is compared, because the rest is the detail of the parse failure.
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("manifest: not valid JSON: "));
  EXPECT_TRUE(dir_.Exists("pools/p1/storages/s1"));
  EXPECT_EQ(fake_->Calls().size(), 2u);
  EXPECT_EQ(dir_.Read("pools/p1/.kelpo/storages.json"), kManifest);
}

// The second run finds the directory in place and must not take that for an error. It applies the
// quota again in full, so two runs make 2 + 2 = 4 calls.
TEST_F(VolumeTest, CreateIsRepeatable) {
  ASSERT_TRUE(run<CreateTask>(volume()).has_value());
  ASSERT_TRUE(run<CreateTask>(volume()).has_value());
  EXPECT_EQ(fake_->Calls().size(), 4u);
}

// One failing quota command: which task runs, on which file system, and which of its commands
// fails. An empty fs_type, as in XfsLimit, is passed on as it is and has to end up as xfs.
struct QuotaFailure {
  std::string name;
  std::string fs_type;
  bool create;
  size_t failing_call;  // counted from 1; the calls before it succeed
  std::string want_error;
};

// VolumeTest is a plain fixture, so the parameter comes in through the second base.
class QuotaFailureTest : public VolumeTest, public ::testing::WithParamInterface<QuotaFailure> {};

TEST_P(QuotaFailureTest, StopsTheTaskWithTheStepsText) {
  const QuotaFailure& c = GetParam();
  // The counter sits behind a shared_ptr because an atomic cannot be copied: this way the lambda
  // stays copyable, and its copies share one count. With failing_call 2 the first call raises the
  // count to 1 and succeeds, the second raises it to 2 and gets exit status 1.
  fake_->OnAny([&c, n = std::make_shared<std::atomic<size_t>>(0)](const testing::FakeCall&) {
    return ++*n == c.failing_call ? FakeReply{.lines = {"quota: not supported"}, .exit_status = 1}
                                  : FakeReply{};
  });
  // Made for both tasks: the delete needs a directory to remove, and the create has to cope with
  // one that exists.
  dir_.MakeDirs("pools/p1/storages/s1");

  auto got = c.create ? run<CreateTask>(volume({{"fs_type", c.fs_type}, {"manifest", kManifest}}))
                      : run<DeleteTask>(volume({{"fs_type", c.fs_type}, {"manifest", kManifest}}));

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), c.want_error);
  // The failing command is the last one run, so a failed project step is not followed by the
  // limit.
  EXPECT_EQ(fake_->Calls().size(), c.failing_call);
  // A create keeps its directory, a delete has removed it before the limit goes; the
  // manifest is not written.
  EXPECT_EQ(dir_.Exists("pools/p1/storages/s1"), c.create);
  EXPECT_FALSE(dir_.Exists("pools/p1/.kelpo/storages.json"));
}

// The expected text is built up from the step's name, the program, its exit status and the line it
// printed. Delete has one quota command per file system, hence failing_call 1 in its rows.
INSTANTIATE_TEST_SUITE_P(
    Steps, QuotaFailureTest,
    ::testing::Values(
        QuotaFailure{"XfsProject", "xfs", true, 1,
                     "xfs_quota project: xfs_quota: exit status 1: quota: not supported"},
        QuotaFailure{"XfsLimit", "", true, 2,
                     "xfs_quota limit: xfs_quota: exit status 1: quota: not supported"},
        QuotaFailure{"Ext4Chattr", "ext4", true, 1,
                     "chattr project: chattr: exit status 1: quota: not supported"},
        QuotaFailure{"Ext4Setquota", "ext4", true, 2,
                     "setquota: setquota: exit status 1: quota: not supported"},
        QuotaFailure{"XfsClear", "xfs", false, 1,
                     "xfs_quota clear: xfs_quota: exit status 1: quota: not supported"},
        QuotaFailure{"Ext4Clear", "ext4", false, 1,
                     "setquota clear: setquota: exit status 1: quota: not supported"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(VolumeTest, DeleteClearsTheLimitAndRemovesTheDirectory) {
  dir_.Write("pools/p1/storages/s1/data/file", "x");
  // A neighbour in the same pool, to show that the removal stays within s1.
  dir_.Write("pools/p1/storages/s2/keep", "y");

  // The blank size is accepted, because a delete does not need one.
  auto got = run<DeleteTask>(volume({{"size_bytes", ""}, {"manifest", kManifest}}));

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "xfs_quota");
  // A hard limit of 0 means no limit. The command names only the project and the pool, so it still
  // works once the storage directory is gone.
  EXPECT_THAT(calls[0].args, ElementsAre("-x", "-c", "limit -p bhard=0 7", pool()));
  EXPECT_FALSE(dir_.Exists("pools/p1/storages/s1"));
  EXPECT_TRUE(dir_.Exists("pools/p1/storages/s2/keep"));
  EXPECT_EQ(dir_.Read("pools/p1/.kelpo/storages.json"), kManifest);
  EXPECT_THAT(
      log_, ElementsAre("removing storage dir " + storage(),
                        "clearing project quota 7 on " + pool(), "pool manifest updated", "done"));
}

// A removal that fails keeps the storage's limit: its data is still there to cap.
// Without root, a directory it may not write stops the removal; with root, which
// passes that, a file system mounted below the storage does, in a child with a mount
// namespace of its own, and a plan of the delete refuses it alike.
TEST_F(VolumeTest, AFailedRemovalKeepsTheLimit) {
  dir_.Write("pools/p1/storages/s1/data/file", "x");
  const std::string data = dir_.Join("pools/p1/storages/s1/data");
  // Returns a bool instead of using expectations, because it also runs in the forked child, where
  // a recorded failure would not reach the parent. No call may have been made: the limit is
  // cleared only after the removal succeeds.
  const auto failsAndKeepsTheLimit = [&] {
    auto got = run<DeleteTask>(volume());
    return !got.has_value() && got.error().Message().starts_with("remove storage dir: ") &&
           fake_->Calls().empty();
  };
  if (::geteuid() != 0) {
    // Without write permission on the directory, the file inside cannot be unlinked.
    ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
    const bool kept = failsAndKeepsTheLimit();
    // The permission comes back before the result is judged, so that the tree can be removed even
    // when the expectation fails.
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    EXPECT_TRUE(kept);
    return;
  }
  // The mount namespace is changed in a child so that the test process keeps its own. Only the
  // exit status comes back: 0 for success, 1 for a failed check, 77 when the mount could not be
  // set up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new namespace starts with the propagation of the old one, so everything is made private
    // first. Otherwise the tmpfs could appear in the parent's namespace too. The child leaves
    // through _exit, which skips destructors, among them that of the temporary directory the
    // parent still uses.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", data.c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    // The plan must fail with the same removal error and record no steps, not even the clearing of
    // the limit.
    auto plan = std::make_shared<task::Recorder>(fake_);
    cmd_ = plan;
    auto planned = run<DeleteTask>(volume());
    // Back to the fake, so that the second delete is a real run and not another plan.
    cmd_ = fake_;
    const bool refused = !planned.has_value() &&
                         planned.error().Message() ==
                             "remove storage dir: unlinkat " + data + ": device or resource busy" &&
                         plan->Steps().empty();
    ::_exit(refused && failsAndKeepsTheLimit() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a mount below";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The tmpfs was mounted only in the child's namespace, so the parent reads the original file and
  // sees that it survived.
  EXPECT_EQ(dir_.Read("pools/p1/storages/s1/data/file"), "x");
}

// A storages directory or a storage that a workload replaced by a link leads out of
// the pool: create and delete refuse it, and nothing outside changes.
TEST_F(VolumeTest, LinksOutOfThePoolAreNotFollowed) {
  // The target holds an s1 with a file in it, so a task that followed the link would find a
  // storage there to change or remove.
  dir_.Write("outside/s1/keep", "kept");
  struct Case {
    const char* name;
    std::string link;    // made to outside
    std::string target;  // of the link
    std::string shown;   // the path that the error names
  };
  const Case cases[] = {
      {"storages", "pools/p1/storages", "outside", "pools/p1/storages"},
      {"storage", "pools/p1/storages/s1", "outside/s1", "pools/p1/storages/s1"},
  };
  // Each round first clears what the one before left. In the second round storages is still a
  // link, so the first unlink reaches outside/s1, but that is a directory, which unlink does not
  // remove; the second call then takes away the link itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(dir_.Join("pools/p1/storages/s1").c_str());
    (void)::unlink(dir_.Join("pools/p1/storages").c_str());
    (void)::rmdir(dir_.Join("pools/p1/storages").c_str());
    // The second case needs a real storages directory to hold its link, while the first needs that
    // name to be free.
    if (std::string_view(c.name) == "storage") dir_.MakeDirs("pools/p1/storages");
    ASSERT_EQ(::symlink(dir_.Join(c.target).c_str(), dir_.Join(c.link).c_str()), 0);
    // O_DIRECTORY with O_NOFOLLOW answers a link with ENOTDIR.
    const std::string why = "open " + dir_.Join(c.shown) + ": not a directory";
    // A plan refuses as the task does.
    for (bool plan : {true, false}) {
      auto recorder = std::make_shared<task::Recorder>(fake_);
      cmd_ = plan ? std::shared_ptr<const system::Commander>(recorder) : fake_;
      auto created = run<CreateTask>(volume());
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().Message(), "mkdir storage dir: " + why);
      EXPECT_TRUE(created.error().Is(core::ErrorKind::kFinal));
      auto deleted = run<DeleteTask>(volume());
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().Message(), "remove storage dir: " + why);
      EXPECT_EQ(dir_.Read("outside/s1/keep"), "kept");
      EXPECT_THAT(fake_->Calls(), IsEmpty());
      EXPECT_THAT(recorder->Steps(), IsEmpty());
    }
  }
}

// A plan of create or delete walks the pool for real and records the storage
// directories, the quota commands, the removal and the manifest, making none of them.
TEST_F(VolumeTest, APlanRecordsTheChangesAndMakesNone) {
  const std::string manifest = dir_.Join("pools/p1/.kelpo/storages.json");
  // One plan on a freshly laid out pool. The files serve two ends: they create the directories
  // above them, and their old text is what the manifest's diff is made against.
  struct Case {
    const char* name;
    bool create;
    std::vector<std::string> files;  // made before the plan
    std::vector<std::string> want;   // StepLines of the plan
    std::string removed;             // the one "remove" step, or ""
    std::string diff;                // in the manifest's write
    std::string fs_type = "xfs";
  };
  // Directories that exist get no write step, so "create again" plans only the quota commands and
  // the manifest. The hunk header follows the same split: -0,0 when there is no manifest yet, -1
  // when the old line is replaced. The removal in the ext4 case has no line in want and is checked
  // through removed instead.
  const Case cases[] = {
      {"create on a new pool",
       true,
       {},
       {"write " + pool() + "/storages 0755", "write " + storage() + " 0755",
        "run xfs_quota -x -c project -s -p " + storage() + " 7 " + pool(),
        "run xfs_quota -x -c limit -p bhard=1024k 7 " + pool(), "write " + pool() + "/.kelpo 0755",
        "write " + manifest + " 0644"},
       "",
       fmt::format("@@ -0,0 +1 @@\n+{}\n", kManifest)},
      {"create again",
       true,
       {"pools/p1/storages/s1/data", "pools/p1/.kelpo/storages.json"},
       {"run xfs_quota -x -c project -s -p " + storage() + " 7 " + pool(),
        "run xfs_quota -x -c limit -p bhard=1024k 7 " + pool(), "write " + manifest + " 0644"},
       "",
       fmt::format("@@ -1 +1 @@\n-old\n+{}\n", kManifest)},
      {"delete on ext4",
       false,
       {"pools/p1/storages/s1/data", "pools/p1/.kelpo/storages.json"},
       {"run setquota -P 7 0 0 0 0 " + pool(), "write " + manifest + " 0644"},
       storage(),
       fmt::format("@@ -1 +1 @@\n-old\n+{}\n", kManifest),
       "ext4"},
      {"delete of a storage already gone",
       false,
       {},
       {"run xfs_quota -x -c limit -p bhard=0 7 " + pool(), "write " + pool() + "/.kelpo 0755",
        "write " + manifest + " 0644"},
       "",
       fmt::format("@@ -0,0 +1 @@\n+{}\n", kManifest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool is emptied for every case, since the last two would otherwise find the files
    // written for the case before them.
    ASSERT_TRUE(system::SystemFiles().RemoveAll(pool()).has_value());
    dir_.MakeDirs("pools/p1");
    for (const std::string& f : c.files) dir_.Write(f, "old\n");
    auto plan = std::make_shared<task::Recorder>(fake_);
    cmd_ = plan;
    const task::Params params = volume({{"manifest", kManifest}, {"fs_type", c.fs_type}});
    auto got = c.create ? run<CreateTask>(params) : run<DeleteTask>(params);
    ASSERT_TRUE(got.has_value()) << got.error().Message();

    const std::vector<task::PlanStep> steps = plan->Steps();
    EXPECT_THAT(kelpo::testing::StepLines(steps), ElementsAreArray(c.want));
    // Collects all removals, so a second one, or one for a storage already gone, fails the
    // comparison as well.
    std::vector<std::string> removed;
    for (const auto& step : steps) {
      if (step.Kind != "remove") continue;
      removed.push_back(step.Path);
      EXPECT_TRUE(step.Directory);
      EXPECT_EQ(step.KnownAfter, "");
    }
    EXPECT_EQ(removed,
              c.removed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.removed});
    // Guards the calls to back() below, which are undefined on an empty vector.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().Diff, "--- " + manifest + "\n+++ " + manifest + "\n" + c.diff);
    // The quota work changes nothing the manifest's diff is made against.
    EXPECT_EQ(steps.back().KnownAfter, "");
    // Nothing ran, nothing changed.
    EXPECT_THAT(fake_->Calls(), IsEmpty());
    // The seeded files must keep their old text although the plan listed a write or a removal for
    // them.
    for (const std::string& f : c.files) EXPECT_EQ(dir_.Read(f), "old\n") << f;
    // Each case that seeds files seeds one under storages and one under .kelpo, so both
    // directories must exist exactly when the list is not empty.
    EXPECT_EQ(dir_.Exists("pools/p1/storages"), !c.files.empty());
    EXPECT_EQ(dir_.Exists("pools/p1/.kelpo"), !c.files.empty());
  }
}

// A missing directory counts as removed, so a repeated delete succeeds. It still clears the limit,
// which an earlier run may have left when its quota command failed, and it does not create the
// storages directory on the way.
TEST_F(VolumeTest, DeleteOfAStorageAlreadyGoneSucceeds) {
  auto got = run<DeleteTask>(volume({{"fs_type", "ext4"}}));

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(fake_->Lines(), ElementsAre("setquota -P 7 0 0 0 0 " + pool()));
  EXPECT_FALSE(dir_.Exists("pools/p1/storages"));
}

TEST_F(VolumeTest, RefusedParametersChangeNothing) {
  // Each set fails a different check: path element, project and file system. Both tasks must
  // refuse it before the first log line, command or directory.
  for (const task::Params& params :
       {volume({{"storage_id", "../../etc"}}), volume({{"project_id", "0"}}),
        volume({{"fs_type", "btrfs"}})}) {
    ASSERT_FALSE(run<CreateTask>(params).has_value());
    ASSERT_FALSE(run<DeleteTask>(params).has_value());
  }
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(log_, IsEmpty());
  EXPECT_FALSE(dir_.Exists("pools/p1/storages"));
  EXPECT_FALSE(dir_.Exists("pools/p1/.kelpo"));
}

// Any workload can build a tree this deep in its own storage; the removal must not
// need a stack or a descriptor per level.
TEST_F(VolumeTest, DeletesATreeFiveThousandLevelsDeepOnAWorkerStack) {
  // At two bytes a level, the path below the storage reaches about 10,000 bytes, well over the
  // 4096 of PATH_MAX on Linux. Each level is therefore made relative to the descriptor of the one
  // above.
  constexpr int kDepth = 5000;
  {
    // Built level by level: the whole path is far longer than PATH_MAX.
    const std::string top = dir_.MakeDirs("pools/p1/storages/s1");
    core::Fd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd.Get(), "d", 0755), 0) << i;
      // Puts a file at levels 0, 100 and so on up to 4900, 50 in all, so the removal meets files
      // beside directories deep in the tree.
      if (i % 100 == 0) {
        core::Fd file(::openat(fd.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
      }
      core::Fd next(::openat(fd.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(next) << i;
      fd = std::move(next);
    }
  }
  // The connection client runs tasks on threads with this stack.
  constexpr std::size_t kWorkerStack = 256 * 1024 * core::kStackScale;
  std::promise<core::Result<std::string>> done;
  auto result = done.get_future();
  // With a scale of 1 the stack has 262144 bytes, about 52 for each of the 5000 levels, too little
  // for a call frame per level. The ASSERT also matters for the wait below: had no thread started,
  // get() would block forever.
  ASSERT_TRUE(core::StartDetached(kWorkerStack, [&] {
                done.set_value(run<DeleteTask>(volume()));
              }).has_value());
  auto got = result.get();

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(dir_.Exists("pools/p1/storages/s1"));
  // Only the storage goes; the directory that holds all storages stays.
  EXPECT_TRUE(dir_.Exists("pools/p1/storages"));
}

// The fixture sets the command runner and the mount base itself, so this is where the values used
// without them are checked: the accessors fall back to the fixed pools path and to a commander
// that runs real programs.
TEST(VolumeDefaults, TypesAndPaths) {
  CreateTask c;
  DeleteTask d;
  EXPECT_EQ(c.Type(), "storage-create");
  EXPECT_EQ(d.Type(), "storage-delete");
  EXPECT_EQ(c.mountBase(), "/var/lib/kelpo/storage/pools");
  EXPECT_NE(std::dynamic_pointer_cast<const system::Exec>(d.cmd()), nullptr);
}

}  // namespace
}  // namespace kelpo::storage
