// The pool routines and the prepare, teardown and erase tasks with a scripted command
// runner and temporary mount bases, fstab and exports files: the exact commands, log
// lines and results, each failing step's error, and parameters refused before any
// command runs.
#include "internal/agent/storage/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/task/plan.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/fake_guard.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::FakeCall;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeGuard;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Holds the function, not a context, so a test writes bg() where a routine or task wants its
// context argument.
const auto bg = core::Context::Background;

// Collects what a routine logs, in order, so that a test can compare the whole list and not just
// look for one line. An empty list is a result too: the refusal tests use it to show that nothing
// was announced before the refusal.
struct Logged {
  std::vector<std::string> lines;
  core::LogFunc Func() {
    // The callback keeps a pointer to this object, so the Logged must outlive the call it is
    // passed to and must not be moved meanwhile. The line arrives as a view and is copied into a
    // string, so the list does not depend on the caller's buffer.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The text with the placeholder replaced by a test's own path.
std::string filled(std::string text, std::string_view placeholder, const std::string& value) {
  // Replaces the first occurrence and no later one. Text without the placeholder comes back
  // unchanged, so a table can send its plain messages through here too: "wipefs: exit status 1"
  // holds neither {mp} nor {dir}.
  if (size_t at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// "command -v" answers: the executables named are missing.
std::function<FakeReply(const FakeCall&)> missing(std::vector<std::string> names) {
  // The lambda owns a copy of the names, because the fake goes on using the rule after this
  // function has returned.
  return [names](const FakeCall& call) -> FakeReply {
    // The probe is sh with two arguments, "-c" and for instance "command -v mkfs.xfs". Other
    // programs get the empty reply, which counts as success without output. The comparison below
    // is on the whole script, so the kernel probe, which also goes through sh -c, is not caught
    // when mkfs.xfs is named as missing.
    if (call.program != "sh" || call.args.size() != 2) return {};
    for (const auto& n : names) {
      if (call.args[1] == "command -v " + n) return {.exit_status = 1};
    }
    return {};
  };
}

// The id becomes a directory name under the mount base and part of a field in fstab, and it has to
// be harmless as both. Dots are refused when the id is exactly "." or "..", so "..." and "a..b"
// pass, as do a colon and letters outside ASCII.
TEST(CheckID, OnePathElement) {
  for (const char* ok : {"p1", "pool-1_a.b", "...", "a..b", "ünï", "p:1"}) {
    EXPECT_TRUE(checkID("t", "pool_id", ok).has_value()) << ok;
  }
  // The second half of a pair is the id as the error shows it: quoted, with control characters,
  // unusual spaces and invalid bytes escaped, so "p1\n" does not break the message into two lines.
  // Blanks are refused because they separate the fields of fstab. The backslash is refused because
  // fstab reads \040 as a space, so an id holding it would name a different directory there.
  const std::pair<std::string, std::string> refused[] = {
      {"", R"("")"},
      {".", R"(".")"},
      {"..", R"("..")"},
      {"a/b", R"("a/b")"},
      {"a b", R"("a b")"},
      {"a\tb", R"("a\tb")"},
      {"p1\n", R"("p1\n")"},
      {"a\\040b", R"("a\\040b")"},
      {"a\"b", R"("a\"b")"},
      {"a\x7f", R"("a\x7f")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"a\xff", R"("a\xff")"},
  };
  for (const auto& [id, quoted] : refused) {
    // The first argument is the task's type and becomes the prefix of the message; the teardown
    // tests get the same wording behind their own prefix.
    auto st = checkID("storage-prepare-pool", "pool_id", id);
    ASSERT_FALSE(st.has_value()) << quoted;
    EXPECT_EQ(st.error().Message(),
              fmt::format("storage-prepare-pool: pool_id {} is not a single path element", quoted));
  }
}

// An empty type means xfs, so leaving fs_type out of a request gives the default. Other values
// have to match exactly, without case folding or trimming. The message quotes what it refused,
// which makes the leading blank in " xfs" visible.
TEST(ResolveFSType, XfsByDefaultAndCaseSensitive) {
  EXPECT_EQ(resolveFSType("").value(), "xfs");
  EXPECT_EQ(resolveFSType("xfs").value(), "xfs");
  EXPECT_EQ(resolveFSType("ext4").value(), "ext4");
  for (const char* bad : {"EXT4", " xfs", "btrfs"}) {
    EXPECT_EQ(resolveFSType(bad).error().Message(),
              fmt::format(R"(storage: unsupported filesystem "{}" (want "xfs" or "ext4"))", bad));
  }
}

// Both executables are probed before the install, so one apt-get call can take whatever is
// missing, and both are probed again afterwards, since a successful install does not prove that
// the executable arrived. With both ext4 tools missing that makes five commands: two probes, one
// install of e2fsprogs and quota, two probes.
TEST(EnsureFSTools, InstallsEachMissingPackageOnce) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::string> missing;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"all there", "xfs", {}, {"sh -c command -v mkfs.xfs", "sh -c command -v xfs_quota"}, {}},
      // Both xfs executables come from xfsprogs: one install, not two.
      {"xfsprogs missing",
       "xfs",
       {"mkfs.xfs", "xfs_quota"},
       {"sh -c command -v mkfs.xfs", "sh -c command -v xfs_quota", "apt-get install -y xfsprogs",
        "sh -c command -v mkfs.xfs", "sh -c command -v xfs_quota"},
       {"installing xfsprogs (xfs pools need it)"}},
      {"ext4 both missing",
       "ext4",
       {"mkfs.ext4", "setquota"},
       {"sh -c command -v mkfs.ext4", "sh -c command -v setquota",
        "apt-get install -y e2fsprogs quota", "sh -c command -v mkfs.ext4",
        "sh -c command -v setquota"},
       {"installing e2fsprogs quota (ext4 pools need it)"}},
  };
  for (const auto& c : cases) {
    FakeCommander fake;
    // Missing until the install has run.
    bool installed = false;
    // One rule answers probes and install alike. The flag is set before the reply is chosen, so
    // apt-get itself succeeds and the probes after it find the tools. Without the flag the second
    // round of probes would still miss them and the routine would fail.
    fake.OnAny([&](const FakeCall& call) -> FakeReply {
      if (call.program == "apt-get") installed = true;
      return installed ? FakeReply{} : missing(c.missing)(call);
    });
    Logged log;
    auto st = ensureFSTools(bg(), fake, c.type, log.Func());
    // The streamed text is evaluated only when the assertion fails, so error() is not read from a
    // result that holds a value. The same pattern is used throughout these tests.
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(fake.Lines(), c.want_calls) << c.name;
    EXPECT_EQ(log.lines, c.want_log) << c.name;
  }
}

// A failed install may just mean outdated package lists, so the routine refreshes them and repeats
// the same install once. The output of the failed command reaches the log between the two messages
// of the routine, which tells an operator why there was a retry.
TEST(EnsureFSTools, RetriesOnceAfterUpdate) {
  FakeCommander fake;
  // The sequence is added first and takes both installs: the first fails with 100, the second
  // succeeds. The rule for everything else therefore sees apt-get just for the update and sets its
  // flag there, in time for the probes that follow the second install.
  fake.OnSequence("apt-get install",
                  {{.lines = {"E: Unable to locate package xfsprogs"}, .exit_status = 100}, {}});
  bool installed = false;
  fake.OnAny([&](const FakeCall& call) -> FakeReply {
    if (call.program == "apt-get") installed = true;
    return installed ? FakeReply{} : missing({"xfs_quota"})(call);
  });
  Logged log;
  ASSERT_TRUE(ensureFSTools(bg(), fake, "xfs", log.Func()).has_value());
  EXPECT_THAT(fake.Lines(), ElementsAre("sh -c command -v mkfs.xfs", "sh -c command -v xfs_quota",
                                        "apt-get install -y xfsprogs", "apt-get update",
                                        "apt-get install -y xfsprogs", "sh -c command -v mkfs.xfs",
                                        "sh -c command -v xfs_quota"));
  EXPECT_THAT(log.lines, ElementsAre("installing xfsprogs (xfs pools need it)",
                                     "E: Unable to locate package xfsprogs",
                                     "install failed, refreshing package lists and retrying"));
}

// The rows differ in where the retry ends. A message is built from the step, the program, its exit
// status and then its output if there was some: the failing update printed nothing and stops at
// "exit status 100", while the second install goes on with ": E: broken".
TEST(EnsureFSTools, Failures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<FakeReply>>> rules;
    std::string want;
  };
  const FakeReply fail{.exit_status = 100};
  const Case cases[] = {
      {"update fails",
       {{"apt-get install", {fail}}, {"apt-get update", {fail}}},
       "apt-get update: apt-get: exit status 100"},
      {"second install fails",
       {{"apt-get install", {fail, {.lines = {"E: broken"}, .exit_status = 100}}}},
       "install xfsprogs: apt-get: exit status 100: E: broken"},
      // The package installed but did not bring the executable.
      {"still missing",
       {},
       "storage: xfs_quota is still missing after installing xfsprogs — "
       "this node cannot host an xfs pool"},
  };
  for (const auto& c : cases) {
    FakeCommander fake;
    // The rules of the row go in first and so win over the general one. missing() answers apt-get
    // with success, so commands without a rule of their own succeed: the update between the two
    // installs in the second row, and the install itself in the third, after which xfs_quota is
    // still not found.
    for (const auto& [rule, replies] : c.rules) fake.OnSequence(rule, replies);
    fake.OnAny(missing({"xfs_quota"}));
    Logged log;
    auto st = ensureFSTools(bg(), fake, "xfs", log.Func());
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

// The script looks for the type in /proc/filesystems and tries modprobe when it is not listed, so
// it fails only if both do. The advice is derived from the type that failed: xfs suggests ext4 and
// ext4 suggests xfs.
TEST(EnsureKernelFS, AdvisesTheOtherType) {
  FakeCommander fake;
  fake.On("sh", {.exit_status = 1});
  EXPECT_EQ(ensureKernelFS(bg(), fake, "xfs").error().Message(),
            "storage: this node's kernel cannot mount xfs (no xfs module); prepare the pool as "
            "ext4 instead");
  EXPECT_EQ(ensureKernelFS(bg(), fake, "ext4").error().Message(),
            "storage: this node's kernel cannot mount ext4 (no ext4 module); prepare the pool as "
            "xfs instead");
  EXPECT_THAT(fake.Lines(), ElementsAre("sh -c grep -qw xfs /proc/filesystems || modprobe xfs",
                                        "sh -c grep -qw ext4 /proc/filesystems || modprobe ext4"));
}

// The order matters as much as the commands: kernel support is proven first, then old signatures
// are removed, then the device is formatted. Both mkfs calls carry their force flag, -f or -F,
// since nobody is there to confirm. ext4 is given its quota and project features at format time;
// the xfs command needs no such option.
TEST(WipeAndFormat, CommandsPerType) {
  const std::pair<std::string, std::string> cases[] = {
      {"xfs", "mkfs.xfs -f /dev/sdb"},
      {"ext4", "mkfs.ext4 -F -O quota,project /dev/sdb"},
  };
  for (const auto& [type, mkfs] : cases) {
    FakeCommander fake;
    Logged log;
    ASSERT_TRUE(wipeAndFormat(bg(), fake, "/dev/sdb", type, log.Func()).has_value());
    EXPECT_THAT(
        fake.Lines(),
        ElementsAre(fmt::format("sh -c grep -qw {0} /proc/filesystems || modprobe {0}", type),
                    "wipefs -a /dev/sdb", mkfs));
    EXPECT_THAT(log.lines, ElementsAre(fmt::format(
                               "formatting /dev/sdb as {} (this erases the device)", type)));
  }
  // A kernel without the module stops it before the device is touched.
  FakeCommander nokernel;
  nokernel.On("sh", {.exit_status = 1});
  Logged log;
  EXPECT_FALSE(wipeAndFormat(bg(), nokernel, "/dev/sdb", "xfs", log.Func()).has_value());
  // One call means the kernel probe and nothing after it, neither wipefs nor mkfs. The log is
  // empty because the erase is announced only once the probe has passed.
  EXPECT_EQ(nokernel.Calls().size(), 1u);
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST(DeviceUUID, TrimmedOutput) {
  FakeCommander fake;
  // The replies are used up one per call, in this order. A successful blkid with blank output is
  // an error of its own, since there would be no UUID to write to fstab. In the third message the
  // first "blkid" is the step and the second is the program.
  fake.OnSequence("blkid", {{.lines = {"  1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77 ", ""}},
                            {.lines = {" "}},
                            {.lines = {"blkid: cannot open"}, .exit_status = 2}});
  EXPECT_EQ(deviceUUID(bg(), fake, "/dev/sdb").value(), "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77");
  EXPECT_EQ(deviceUUID(bg(), fake, "/dev/sdb").error().Message(),
            "storage-prepare-pool: no UUID for /dev/sdb after format");
  EXPECT_EQ(deviceUUID(bg(), fake, "/dev/sdb").error().Message(),
            "blkid: blkid: exit status 2: blkid: cannot open");
  EXPECT_EQ(fake.Lines()[0], "blkid -s UUID -o value /dev/sdb");
}

// The answer is a plain bool, so a failing findmnt reads as "not mounted" and not as an error. A
// successful run that prints just blanks is no mount either.
TEST(IsMounted, OnlyASuccessfulRunWithOutput) {
  FakeCommander fake;
  fake.OnSequence("findmnt", {{.lines = {"/mnt/p1"}}, {.lines = {" "}}, {.exit_status = 1}});
  EXPECT_TRUE(isMounted(bg(), fake, "/mnt/p1"));
  EXPECT_FALSE(isMounted(bg(), fake, "/mnt/p1"));
  EXPECT_FALSE(isMounted(bg(), fake, "/mnt/p1"));
  EXPECT_EQ(fake.Lines()[0], "findmnt -rn -o TARGET /mnt/p1");
}

// df prints a header above the figure, so the routine takes the last line whose last field is a
// number. "size 42" gives 42 and blank lines at the end are passed over. The field has to be
// numeric as a whole: with "1B-blocks" and "many" nothing parses, although the header starts with
// a digit.
TEST(MountCapacity, LastParsableLine) {
  struct Case {
    const char* name;
    FakeReply reply;
    int64_t want;  // -1: fails
    std::string want_error;
  };
  const Case cases[] = {
      {"plain", {.lines = {"     1B-blocks", "10724835328"}}, 10724835328, ""},
      {"blank last line", {.lines = {"1B-blocks", "  10724835328  ", "", "  "}}, 10724835328, ""},
      {"last field of the line", {.lines = {"1B-blocks", "size 42"}}, 42, ""},
      {"nothing parses",
       {.lines = {"1B-blocks", "many"}},
       -1,
       "storage-prepare-pool: could not parse df output for /p"},
      {"no output", {}, -1, "storage-prepare-pool: could not parse df output for /p"},
      {"df fails",
       {.lines = {"df: /p: No such file or directory"}, .exit_status = 1},
       -1,
       "df: df: exit status 1: df: /p: No such file or directory"},
  };
  for (const auto& c : cases) {
    FakeCommander fake;
    fake.On("df", c.reply);
    auto got = mountCapacity(bg(), fake, "/p");
    // A capacity cannot be negative, so -1 can mark the rows that fail, and 0 would still count as
    // an expected value.
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
    EXPECT_THAT(fake.Lines(), ElementsAre("df -B1 --output=size /p")) << c.name;
  }
}

// A prepare setup: a mount base and fstab in a temporary directory, blkid and df
// answering, every tool present.
struct PrepareEnv {
  // Declared first because the constructor builds the task's paths from it. Members are destroyed
  // in reverse order, so the directory also outlives the task that points into it.
  TempDir dir;
  // Shared with the task, which holds the same two objects: a test scripts them before the run and
  // reads their records afterwards.
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  PrepareTask task;
  Logged log;

  std::string uuid;

  explicit PrepareEnv(std::string blkid_uuid = "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77")
      : uuid(std::move(blkid_uuid)) {
    task.Cmd = fake;
    task.Guard = guard;
    // Both paths have to be set. A task that leaves them empty works on the system's own pool
    // directory and /etc/fstab, as the last test here shows. Neither path is created by this
    // constructor, so a refused run can be seen to have left nothing behind.
    task.MountBase = dir.Join("pools");
    task.FstabPath = dir.Join("fstab");
  }
  // The path the task should derive from its mount base and the id "p1". It is a fixed string and
  // does not follow the parameters, so it fits runs with that id alone.
  std::string mount() const { return dir.Join("pools/p1"); }
  // Rules a test added before the run win over these, the first that match.
  core::Result<std::string> run(task::Params params) {
    // These go in at the start of the run, behind the test's own rules. A general rule from a
    // test, like missing() in the "tools" row, also takes blkid and df, so such a run has no UUID
    // or capacity and has to be one that ends earlier.
    fake->On("blkid", {.lines = {uuid}});
    fake->On("df", {.lines = {"     1B-blocks", "10724835328", ""}});
    return task.Run(bg(), params, log.Func());
  }
};

TEST(PrepareTask, FirstRunFormatsMountsAndReports) {
  struct Case {
    const char* name;
    std::string fs_type;
    std::string want_type;
    std::string want_mkfs;
  };
  const Case cases[] = {
      {"default xfs", "", "xfs", "mkfs.xfs -f /dev/sdb"},
      {"ext4", "ext4", "ext4", "mkfs.ext4 -F -O quota,project /dev/sdb"},
  };
  for (const auto& c : cases) {
    PrepareEnv env;
    // This line has no newline at its end. The fstab expected below has one there, because the new
    // entry would otherwise run on in the same line and spoil both.
    env.dir.Write("fstab", "UUID=aa / ext4 defaults 0 1");
    // Blanks and the newline around the device and the id are trimmed before use: the commands,
    // the log and the result all hold /dev/sdb and p1.
    auto got = env.run({{"device", " /dev/sdb\n"}, {"pool_id", " p1 "}, {"fs_type", c.fs_type}});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();

    const std::string mp = env.mount();
    const std::string first = c.want_type == "xfs" ? "mkfs.xfs" : "mkfs.ext4";
    const std::string second = c.want_type == "xfs" ? "xfs_quota" : "setquota";
    // blkid comes after mkfs because formatting gives the device a new UUID. findmnt has no rule,
    // so it prints nothing and the mount follows. mount gets just the path and takes device and
    // options from fstab, so the entry has to be written before it. df comes last, since without
    // the mount it would measure the file system underneath.
    EXPECT_THAT(
        env.fake->Lines(),
        ElementsAre(
            "sh -c command -v " + first, "sh -c command -v " + second,
            fmt::format("sh -c grep -qw {0} /proc/filesystems || modprobe {0}", c.want_type),
            "wipefs -a /dev/sdb", c.want_mkfs, "blkid -s UUID -o value /dev/sdb",
            "findmnt -rn -o TARGET " + mp, "mount " + mp, "df -B1 --output=size " + mp))
        << c.name;
    EXPECT_THAT(
        env.log.lines,
        ElementsAre(fmt::format("formatting /dev/sdb as {} (this erases the device)", c.want_type),
                    "device UUID 1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77", "mounting " + mp,
                    "pool ready: 10724835328 bytes capacity at " + mp, "done"))
        << c.name;
    // Compared as text, so the order of the keys counts and the capacity has to be a bare number.
    // The type is the resolved one: an empty fs_type is reported as xfs. There is no manifest key,
    // since a freshly formatted pool carries none.
    EXPECT_EQ(
        *got,
        fmt::format(
            R"({{"pool_id":"p1","device":"/dev/sdb","fs_type":"{}",)"
            R"("uuid":"1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77","mount_path":"{}","capacity_bytes":10724835328}})",
            c.want_type, mp));
    // prjquota turns on the project quotas that a pool is checked for, nofail lets the machine
    // boot when the disk is absent, and the final 2 has the file system checked after the root.
    // The line that was there before stays in its place.
    EXPECT_EQ(env.dir.Read("fstab"),
              fmt::format("UUID=aa / ext4 defaults 0 1\nUUID=1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77 "
                          "{} {} defaults,prjquota,nofail 0 2\n",
                          mp, c.want_type));
    EXPECT_TRUE(env.dir.Exists("pools/p1/storages"));
    // The guard stood before the format, for a pool that may live on a partition.
    ASSERT_EQ(env.guard->Requests().size(), 1u) << c.name;
    EXPECT_EQ(env.guard->Requests()[0].Device, "/dev/sdb");
    EXPECT_TRUE(env.guard->Requests()[0].AllowPartition);
    EXPECT_EQ(env.guard->Requests()[0].OwnMount, mp);
    // The disk's lock came first; the mounted pool was proven before it was reported.
    EXPECT_THAT(env.guard->Calls(), ElementsAre("lock /dev/sdb", "check /dev/sdb")) << c.name;
    EXPECT_THAT(env.guard->Pools(), ElementsAre(mp + " " + c.want_type)) << c.name;
  }
}

TEST(PrepareTask, SecondRunRemountsWithoutFormatting) {
  // The fstab entry holds an older UUID: the device's current one is reported, and
  // the entry is left as it is.
  PrepareEnv env("9e1d0b52-0000-4000-8000-00000000beef");
  const std::string mp = env.mount();
  // What marks a pool as prepared is an fstab entry for its mount path; the UUID in it is not
  // compared. Such an entry keeps a second run from destroying data: the commands below hold no
  // kernel probe, no wipefs and no mkfs.
  const std::string entry = fmt::format("UUID=old-uuid {} xfs defaults,prjquota 0 2\n", mp);
  env.dir.Write("fstab", entry);
  // The mount is scripted and changes nothing on disk, so a file placed in the mount directory
  // beforehand stands in for one on the pool itself.
  env.dir.Write("pools/p1/.kelpo/storages.json", R"({"version":1,"storages":[]})");

  auto got = env.run({{"device", "/dev/sdb"}, {"pool_id", "p1"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(env.fake->Lines(),
              ElementsAre("sh -c command -v mkfs.xfs", "sh -c command -v xfs_quota",
                          "blkid -s UUID -o value /dev/sdb", "findmnt -rn -o TARGET " + mp,
                          "mount " + mp, "df -B1 --output=size " + mp));
  EXPECT_THAT(env.log.lines,
              ElementsAre("pool p1 already prepared (fstab entry present); re-asserting mount",
                          "device UUID 9e1d0b52-0000-4000-8000-00000000beef", "mounting " + mp,
                          "pool ready: 10724835328 bytes capacity at " + mp,
                          "pool carries a storage manifest", "done"));
  // The manifest is passed on as a JSON string holding the text of the file, not as a nested
  // object, which is why its quotes are escaped. The key appears because the file was found; the
  // first-run result has none.
  EXPECT_EQ(
      *got,
      fmt::format(
          R"({{"pool_id":"p1","device":"/dev/sdb","fs_type":"xfs",)"
          R"("uuid":"9e1d0b52-0000-4000-8000-00000000beef","mount_path":"{}","capacity_bytes":10724835328,)"
          R"("manifest":"{{\"version\":1,\"storages\":[]}}"}})",
          mp));
  EXPECT_EQ(env.dir.Read("fstab"), entry);

  // Mounted already: no mount command, the same result.
  PrepareEnv mounted("9e1d0b52-0000-4000-8000-00000000beef");
  mounted.dir.Write("fstab", entry);
  mounted.fake->On("findmnt", {.lines = {mp}});
  ASSERT_TRUE(mounted.run({{"device", "/dev/sdb"}, {"pool_id", "p1"}}).has_value());
  EXPECT_THAT(mounted.fake->Lines(), ::testing::Not(::testing::Contains("mount " + mp)));

  // Mounted without project quotas (noquota, by hand): not a pool the volumes can use.
  PrepareEnv noquota("9e1d0b52-0000-4000-8000-00000000beef");
  noquota.dir.Write("fstab", entry);
  noquota.fake->On("findmnt", {.lines = {mp}});
  // PoolRefuse scripts the guard's check of the mounted pool. It is separate from Refuse, which
  // answers the check of the device before it is erased. The reason lands behind "pool p1 is not
  // ready" in the error.
  noquota.guard->PoolRefuse = mp + " has project quotas off";
  auto refused = noquota.run({{"device", "/dev/sdb"}, {"pool_id", "p1"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().Message(),
      fmt::format("storage-prepare-pool: pool p1 is not ready: {} has project quotas off", mp));
  EXPECT_TRUE(refused.error().Is(core::ErrorKind::kFinal));
  EXPECT_THAT(noquota.log.lines, ::testing::Not(::testing::Contains("done")));
}

TEST(PrepareTask, RefusesParametersBeforeAnyCommand) {
  // Values are trimmed first, so an id of blanks counts as absent. An id with a newline could
  // start a second fstab line of its own, and a device beginning with "-" would be read by the
  // tools as an option, which the demand for an absolute path rules out. The file system error has
  // no task prefix because it comes unchanged from resolveFSType.
  const std::pair<task::Params, std::string> cases[] = {
      {{{"pool_id", "p1"}}, "storage-prepare-pool: device and pool_id are required"},
      {{{"device", "/dev/sdb"}, {"pool_id", " \t"}},
       "storage-prepare-pool: device and pool_id are required"},
      {{{"device", "/dev/sdb"}, {"pool_id", ".."}},
       R"(storage-prepare-pool: pool_id ".." is not a single path element)"},
      {{{"device", "/dev/sdb"}, {"pool_id", "a/b"}},
       R"(storage-prepare-pool: pool_id "a/b" is not a single path element)"},
      {{{"device", "/dev/sdb"}, {"pool_id", "a b"}},
       R"(storage-prepare-pool: pool_id "a b" is not a single path element)"},
      {{{"device", "/dev/sdb"}, {"pool_id", "a\nUUID=x / xfs"}},
       R"(storage-prepare-pool: pool_id "a\nUUID=x / xfs" is not a single path element)"},
      {{{"device", "-dfile,name=/etc/passwd"}, {"pool_id", "p1"}},
       R"(storage-prepare-pool: device "-dfile,name=/etc/passwd" is not an absolute path)"},
      {{{"device", "/dev/sdb"}, {"pool_id", "p1"}, {"fs_type", "EXT4"}},
       R"(storage: unsupported filesystem "EXT4" (want "xfs" or "ext4"))"},
  };
  for (const auto& [params, want] : cases) {
    PrepareEnv env;
    auto got = env.run(params);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Message(), want);
    // Marked final because the same parameters can only be refused again, so there is nothing for
    // a retry to gain.
    EXPECT_TRUE(got.error().Is(core::ErrorKind::kFinal)) << want;
    EXPECT_THAT(env.fake->Calls(), IsEmpty()) << want;
    EXPECT_THAT(env.log.lines, IsEmpty()) << want;
    // Neither path existed before the run, so their absence shows that the check comes ahead of
    // the first directory and the first write.
    EXPECT_FALSE(env.dir.Exists("pools")) << want;
    EXPECT_FALSE(env.dir.Exists("fstab")) << want;
  }
}

TEST(PrepareTask, EachFailingStep) {
  struct Case {
    const char* name;
    // Runs before the default rules are added, so a failure scripted here wins over them. File
    // steps are made to fail by putting the wrong kind of thing in the way: a directory where a
    // file is read, or a file where a directory is to be made.
    std::function<void(PrepareEnv&)> setup;
    std::string want;  // "{mp}" and "{dir}" stand for the paths
  };
  const Case cases[] = {
      {"tools", [](PrepareEnv& e) { e.fake->OnAny(missing({"mkfs.xfs"})); },
       "storage: mkfs.xfs is still missing after installing xfsprogs — this node cannot host an "
       "xfs pool"},
      {"fstab unreadable", [](PrepareEnv& e) { e.dir.MakeDirs("fstab"); },
       "read {dir}/fstab: is a directory"},
      {"kernel",
       [](PrepareEnv& e) {
         // The tool probes also run through sh, so the rule looks at the script and fails just the
         // one that starts with grep. Failing sh as a whole would end the run at the tool check
         // and not reach the kernel probe.
         e.fake->OnAny([](const FakeCall& call) -> FakeReply {
           if (call.program == "sh" && call.args.back().starts_with("grep ")) {
             return {.exit_status = 1};
           }
           return {};
         });
       },
       "storage: this node's kernel cannot mount xfs (no xfs module); prepare the pool as ext4 "
       "instead"},
      {"wipefs", [](PrepareEnv& e) { e.fake->On("wipefs", {.exit_status = 1}); },
       "wipefs: exit status 1"},
      {"mkfs", [](PrepareEnv& e) { e.fake->On("mkfs.xfs", {.lines = {"bad"}, .exit_status = 1}); },
       "mkfs.xfs: exit status 1: bad"},
      {"guard", [](PrepareEnv& e) { e.guard->Refuse = "sdb1 is in use as swap"; },
       "storage-prepare-pool: refusing to format /dev/sdb: sdb1 is in use as swap"},
      {"blkid", [](PrepareEnv& e) { e.fake->On("blkid", {.exit_status = 2}); },
       "blkid: blkid: exit status 2"},
      // blkid's warnings share the output with the UUID, and the UUID lands in fstab.
      {"blkid warning",
       [](PrepareEnv& e) {
         // The second line alone would be a valid UUID, but the output is judged as a whole and
         // refused. The error quotes it, so the line break shows as \n.
         e.fake->On("blkid", {.lines = {"blkid: error: /dev/sdb: cache",
                                        "1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77"}});
       },
       "storage-prepare-pool: blkid gave \"blkid: error: /dev/sdb: "
       "cache\\n1b2c77a0-5e3d-4c1a-9f00-2b6c1d0e8a77\" for /dev/sdb, not a UUID"},
      {"mkdir", [](PrepareEnv& e) { e.dir.Write("pools", "not a directory"); },
       "mkdir mount path: mkdir {mp}: not a directory"},
      {"mount", [](PrepareEnv& e) { e.fake->On("mount", {.exit_status = 32}); },
       "mount: mount: exit status 32"},
      {"storages", [](PrepareEnv& e) { e.dir.Write("pools/p1/storages", ""); },
       "init storages layout: mkdir {mp}/storages: not a directory"},
      {"df", [](PrepareEnv& e) { e.fake->On("df", {.exit_status = 1}); }, "df: df: exit status 1"},
  };
  for (const auto& c : cases) {
    PrepareEnv env;
    c.setup(env);
    auto got = env.run({{"device", "/dev/sdb"}, {"pool_id", "p1"}});
    ASSERT_FALSE(got.has_value()) << c.name;
    // The two calls are nested because a message may name the mount path or the temporary
    // directory. Messages with neither pass through both unchanged.
    const std::string want = filled(filled(c.want, "{mp}", env.mount()), "{dir}", env.dir.Path());
    EXPECT_EQ(got.error().Message(), want) << c.name;
    // An empty log is compared as empty text, since back() on an empty vector is undefined. "done"
    // may appear only at the end of a successful run.
    EXPECT_NE(env.log.lines.empty() ? "" : env.log.lines.back(), "done") << c.name;
    // No step up to the mount leaves a line that a retry would take for a prepared
    // pool, a failed mount included.
    const bool mounted = std::string_view(c.name) == "storages" || std::string_view(c.name) == "df";
    // The "fstab unreadable" row has a directory at this path, so the read itself can fail; the
    // content is then not looked at.
    if (auto fstab = readFileOrEmpty(env.dir.Join("fstab")); fstab && !mounted) {
      EXPECT_FALSE(fstabHasMount(*fstab, env.mount())) << c.name << ": " << *fstab;
    }
  }
}

// Teardown counterpart of PrepareEnv, without default rules. An unscripted command succeeds and
// prints nothing, so findmnt then means "not mounted" and blkid means "no file system found"; a
// test that needs either has to script it.
struct TeardownEnv {
  TempDir dir;
  std::shared_ptr<FakeCommander> fake = std::make_shared<FakeCommander>();
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  TeardownTask task;
  Logged log;

  TeardownEnv() {
    task.Cmd = fake;
    task.Guard = guard;
    task.MountBase = dir.Join("pools");
    task.FstabPath = dir.Join("fstab");
    // Set for the same reason as the other two paths: left empty, the task would edit
    // /etc/exports.
    task.ExportsPath = dir.Join("exports");
  }
  std::string mount() const { return dir.Join("pools/p1"); }
  core::Result<std::string> run(task::Params params) { return task.Run(bg(), params, log.Func()); }
};

TEST(TeardownTask, ExportedMountedAndWiped) {
  TeardownEnv env;
  const std::string mp = env.mount();
  // The unmount is scripted too, so this file is still in the directory when the task comes to
  // remove it. It shows that the removal takes a whole tree and not just an empty mount point.
  env.dir.Write("pools/p1/storages/s1/file", "left behind");
  // The other export has to survive. Taking the pool's line out is what calls for exportfs -ra,
  // and that runs before the unmount, because a directory still exported can keep its file system
  // busy.
  env.dir.Write("exports", fmt::format("/srv *(ro)\n{} 10.10.0.0/24(rw,sync)\n", mp));
  env.dir.Write(
      "fstab",
      fmt::format("UUID=aa / ext4 defaults 0 1\nUUID=bb {} xfs defaults,prjquota 0 2\n", mp));
  env.fake->On("findmnt", {.lines = {mp}});
  // The fstab entry has "bb" and blkid answers "BB": the UUIDs are compared without regard to
  // case, or this wipe would be refused. With -p blkid probes the device itself and does not
  // answer from its cache.
  env.fake->On("blkid", {.lines = {"BB"}});

  // The wipe flag is read without regard to case and the device is trimmed, so the commands below
  // name /dev/sdb without blanks.
  auto got = env.run({{"pool_id", "p1"}, {"wipe", "TRUE"}, {"device", " /dev/sdb "}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "");
  // The wipe is checked before anything changes (the pool's own mount allowed), and
  // again once it is unmounted; the fstab line goes only after the wipe.
  EXPECT_THAT(env.fake->Lines(),
              ElementsAre("blkid -p -s UUID -o value /dev/sdb", "exportfs -ra",
                          "findmnt -rn -o TARGET " + mp, "umount " + mp,
                          "blkid -p -s UUID -o value /dev/sdb", "wipefs -a /dev/sdb"));
  EXPECT_THAT(env.guard->Calls(), ElementsAre("lock /dev/sdb", "check /dev/sdb", "check /dev/sdb"));
  ASSERT_EQ(env.guard->Requests().size(), 2u);
  EXPECT_TRUE(env.guard->Requests()[0].BeforeUnmount);
  EXPECT_FALSE(env.guard->Requests()[1].BeforeUnmount);
  EXPECT_EQ(env.guard->Requests()[0].OwnMount, mp);
  EXPECT_THAT(env.log.lines, ElementsAre("removed NFS export for " + mp, "unmounting " + mp,
                                         "wiping filesystem signature on /dev/sdb",
                                         "removed fstab entry for " + mp, "done"));
  EXPECT_EQ(env.dir.Read("exports"), "/srv *(ro)\n");
  EXPECT_EQ(env.dir.Read("fstab"), "UUID=aa / ext4 defaults 0 1\n");
  // The pool's directory goes with its contents, but the mount base stays, as other pools may live
  // in it.
  EXPECT_FALSE(env.dir.Exists("pools/p1"));
  EXPECT_TRUE(env.dir.Exists("pools"));
}

TEST(TeardownTask, NeverExportedNorMounted) {
  TeardownEnv env;
  const std::string mp = env.mount();
  env.dir.MakeDirs("pools/p1");
  // Without wipe the device is not looked at, so a value that is no path at all does no harm. No
  // exports line was removed, so exportfs is not run. The fstab step logs its line with nothing to
  // remove, and neither file is created by the edit.
  auto got = env.run({{"pool_id", "p1"}, {"device", "ignored without wipe"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(env.fake->Lines(), ElementsAre("findmnt -rn -o TARGET " + mp));
  EXPECT_THAT(env.log.lines,
              ElementsAre(mp + " is not mounted", "removed fstab entry for " + mp, "done"));
  EXPECT_FALSE(env.dir.Exists("pools/p1"));
  EXPECT_FALSE(env.dir.Exists("exports"));
  EXPECT_FALSE(env.dir.Exists("fstab"));
}

TEST(TeardownTask, WipeWithoutDeviceIsRefusedBeforeAnyChange) {
  TeardownEnv env;
  const std::string mp = env.mount();
  env.dir.MakeDirs("pools/p1/storages");
  env.dir.Write("exports", mp + " *(rw)\n");
  const std::string line = fmt::format("UUID=bb {} xfs defaults,prjquota 0 2\n", mp);
  env.dir.Write("fstab", line);
  env.fake->On("findmnt", {.lines = {mp}});

  // The device is trimmed to nothing and so counts as absent. This has to be found out at the
  // start: after the unmount and the fstab edit, a retry with a device could no longer tell from
  // fstab which file system was the pool's.
  auto got = env.run({{"pool_id", "p1"}, {"wipe", "True"}, {"device", "  "}});

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "storage-teardown-pool: device is required to wipe");
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kFinal));
  EXPECT_THAT(env.fake->Calls(), IsEmpty());
  EXPECT_EQ(env.dir.Read("exports"), mp + " *(rw)\n");
  EXPECT_EQ(env.dir.Read("fstab"), line);
  EXPECT_TRUE(env.dir.Exists("pools/p1/storages"));
}

TEST(TeardownTask, RefusesParametersBeforeAnyCommand) {
  // The id is checked the same way as in a prepare, which matters here because its directory is
  // removed at the end: "../etc" would point outside the mount base. The last row has wipe set, as
  // the device is checked only then.
  const std::pair<task::Params, std::string> cases[] = {
      {{}, "storage-teardown-pool: pool_id is required"},
      {{{"pool_id", "."}}, R"(storage-teardown-pool: pool_id "." is not a single path element)"},
      {{{"pool_id", "../etc"}},
       R"(storage-teardown-pool: pool_id "../etc" is not a single path element)"},
      {{{"pool_id", "p\t1"}},
       R"(storage-teardown-pool: pool_id "p\t1" is not a single path element)"},
      {{{"pool_id", "p1"}, {"wipe", "true"}, {"device", "--all"}},
       R"(storage-teardown-pool: device "--all" is not an absolute path)"},
  };
  for (const auto& [params, want] : cases) {
    TeardownEnv env;
    env.dir.Write("exports", env.mount() + " *(rw)\n");
    auto got = env.run(params);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_THAT(env.fake->Calls(), IsEmpty()) << want;
    EXPECT_EQ(env.dir.Read("exports"), env.mount() + " *(rw)\n") << want;
  }
}

TEST(TeardownTask, EachFailingStep) {
  struct Case {
    const char* name;
    std::function<void(TeardownEnv&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"exports unreadable", [](TeardownEnv& e) { e.dir.MakeDirs("exports"); },
       "update exports: read {dir}/exports: is a directory"},
      {"exportfs",
       [](TeardownEnv& e) {
         // An exports line is needed to get this far, since exportfs runs only when a line was
         // taken out.
         e.dir.Write("exports", e.mount() + " *(rw)\n");
         e.fake->On("exportfs", {.exit_status = 1});
       },
       "exportfs: exportfs: exit status 1"},
      {"umount",
       [](TeardownEnv& e) {
         // The pool has to look mounted, or umount would be skipped and its failure not seen.
         e.fake->On("findmnt", {.lines = {e.mount()}});
         e.fake->On("umount", {.lines = {"umount: target is busy."}, .exit_status = 32});
       },
       "umount: umount: exit status 32: umount: target is busy."},
      {"fstab unreadable", [](TeardownEnv& e) { e.dir.MakeDirs("fstab"); },
       "update fstab: read {dir}/fstab: is a directory"},
      {"wipefs", [](TeardownEnv& e) { e.fake->On("wipefs", {.exit_status = 1}); },
       "wipefs: wipefs: exit status 1"},
  };
  for (const auto& c : cases) {
    TeardownEnv env;
    // The directory is there from the start, so finding it after the run shows that a failing step
    // ends the teardown before the removal.
    env.dir.MakeDirs("pools/p1");
    c.setup(env);
    auto got = env.run({{"pool_id", "p1"}, {"wipe", "true"}, {"device", "/dev/sdb"}});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), filled(c.want, "{dir}", env.dir.Path())) << c.name;
    EXPECT_TRUE(env.dir.Exists("pools/p1")) << c.name;
  }
}

TEST(TeardownTask, WipesOnlyTheUnusedDeviceOfThePool) {
  struct Case {
    const char* name;
    std::string fstab_uuid;  // on the pool's line; empty: no line
    std::string refuse;      // the guard's verdict
    FakeReply blkid;
    std::string want;  // empty: wiped
  };
  // A wipe is allowed when the guard has no objection and the device either carries the file
  // system named in the pool's fstab entry or carries none. The second row, with blkid exiting 2
  // and no entry, is what a retry finds after a wipe that succeeded. With "cc" on the device, both
  // an entry for "bb" and no entry at all lead to a refusal, each with its own wording.
  const Case cases[] = {
      {"the pool's", "bb", "", {.lines = {"bb"}}, ""},
      {"nothing left on it", "", "", {.exit_status = 2}, ""},
      {"in use",
       "bb",
       "partition sdb1 is mounted at /mnt/x",
       {.lines = {"bb"}},
       "storage-teardown-pool: refusing to wipe /dev/sdb: partition sdb1 is mounted at /mnt/x"},
      {"another file system",
       "bb",
       "",
       {.lines = {"cc"}},
       "storage-teardown-pool: refusing to wipe /dev/sdb: its file system cc is not the pool's "
       "(bb)"},
      {"no line names it",
       "",
       "",
       {.lines = {"cc"}},
       "storage-teardown-pool: refusing to wipe /dev/sdb: its file system cc is not named by an "
       "fstab entry for {mp}"},
  };
  for (const auto& c : cases) {
    TeardownEnv env;
    env.guard->Refuse = c.refuse;
    if (!c.fstab_uuid.empty()) {
      env.dir.Write("fstab", fmt::format("UUID={} {} xfs defaults,prjquota 0 2\n", c.fstab_uuid,
                                         env.mount()));
    }
    env.fake->On("blkid", c.blkid);
    auto got = env.run({{"pool_id", "p1"}, {"wipe", "true"}, {"device", "/dev/sdb"}});
    auto lines = env.fake->Lines();
    // Exactly one wipe counts; a second one would fail the rows that expect success.
    const bool wiped = std::count(lines.begin(), lines.end(), "wipefs -a /dev/sdb") == 1;
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(wiped) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), filled(c.want, "{mp}", env.mount())) << c.name;
      EXPECT_TRUE(got.error().Is(core::ErrorKind::kFinal)) << c.name;
      EXPECT_FALSE(wiped) << c.name;
      // Refused before the first change: the line a retry needs is still there.
      EXPECT_THAT(lines, ::testing::Each("blkid -p -s UUID -o value /dev/sdb")) << c.name;
      // A single check means that the run ended at the one made before the unmount and did not
      // come to the one made after it.
      EXPECT_EQ(env.guard->Requests().size(), 1u) << c.name;
      // The entry has to be there afterwards just when the row wrote one: a refusal neither
      // removes it nor creates the file.
      EXPECT_EQ(env.dir.Exists("fstab"), !c.fstab_uuid.empty()) << c.name;
    }
  }
}

// A plan of a prepare runs the probes and records the wipe, the format, the fstab line
// and the mount without running or writing them; a refusal of the guard is the plan's.
TEST(PrepareTask, APlanRecordsTheChangesAndRunsOnlyTheProbes) {
  PrepareEnv env;
  env.dir.Write("fstab", "UUID=aa / ext4 defaults 0 1\n");
  // The recorder wraps the fake: probes are passed on to it and answered, while changes are kept
  // as steps. What the fake has seen after the run is therefore exactly what the plan really
  // executed.
  auto plan = std::make_shared<task::Recorder>(env.fake);
  env.task.Cmd = plan;
  auto got = env.run({{"device", "/dev/sdb"}, {"pool_id", "p1"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  // blkid and df are missing from what may run. The UUID does not exist until the device has been
  // formatted, and the capacity cannot be measured until the pool is mounted.
  for (const std::string& line : env.fake->Lines()) {
    EXPECT_THAT(line, ::testing::AnyOf(::testing::StartsWith("sh -c command -v "),
                                       ::testing::StartsWith("findmnt ")))
        << "a plan ran " << line;
  }
  EXPECT_EQ(env.dir.Read("fstab"), "UUID=aa / ext4 defaults 0 1\n");
  EXPECT_FALSE(env.dir.Exists("pools/p1"));
  std::vector<std::string> lines;
  // Flattens a step to one line: the kind, then the command if there is one and the path if not,
  // then the step whose outcome it waits for. The fstab write gives "write <path> | after mkfs.xfs
  // -f /dev/sdb", because its UUID comes from that format.
  for (const auto& step : plan->Steps()) {
    lines.push_back(step.Kind + " " + (step.Argv.empty() ? step.Path : core::Join(step.Argv, " ")) +
                    (step.KnownAfter.empty() ? "" : " | after " + step.KnownAfter));
  }
  const std::string mp = env.mount();
  // The kernel probe is recorded and not run, since it may load a module and is thus a change.
  // Directories appear as writes, the mount base before the pool's own, and the fstab line comes
  // ahead of the mount that reads it.
  EXPECT_THAT(lines, ElementsAre("run sh -c grep -qw xfs /proc/filesystems || modprobe xfs",
                                 "run wipefs -a /dev/sdb", "run mkfs.xfs -f /dev/sdb",
                                 "write " + env.dir.Join("pools"), "write " + mp,
                                 "write " + env.dir.Join("fstab") + " | after mkfs.xfs -f /dev/sdb",
                                 "run mount " + mp, "write " + mp + "/storages"));
  // The checks that need the mount wait for it: the pool's check is not asked.
  EXPECT_THAT(env.guard->Pools(), IsEmpty());

  // The guard is asked during a plan as well, so a device in use is reported with the same error
  // as in a real run and not only when the plan is carried out.
  PrepareEnv refused;
  refused.guard->Refuse = "partition sdb1 is mounted at /mnt/data";
  refused.task.Cmd = std::make_shared<task::Recorder>(refused.fake);
  auto no = refused.run({{"device", "/dev/sdb"}, {"pool_id", "p1"}});
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().Message(),
            "storage-prepare-pool: refusing to format /dev/sdb: partition sdb1 is mounted at "
            "/mnt/data");
}

// A plan of a teardown runs the probes and the check before the unmount, and records
// the export, the unmount, the wipe, the fstab line and the removal of the mount
// directory without making them; what the unmount uncovers is known only after it.
TEST(TeardownTask, APlanRecordsTheChangesAndRunsOnlyTheProbes) {
  TeardownEnv env;
  const std::string mp = env.mount();
  env.dir.Write("pools/p1/storages/s1/file", "data");
  const std::string exports = fmt::format("/srv *(ro)\n{} 10.10.0.0/24(rw,sync)\n", mp);
  env.dir.Write("exports", exports);
  const std::string fstab =
      fmt::format("UUID=aa / ext4 defaults 0 1\nUUID=bb {} xfs defaults,prjquota 0 2\n", mp);
  env.dir.Write("fstab", fstab);
  env.fake->On("findmnt", {.lines = {mp}});
  env.fake->On("blkid", {.lines = {"bb"}});
  auto plan = std::make_shared<task::Recorder>(env.fake);
  env.task.Cmd = plan;

  auto got = env.run({{"pool_id", "p1"}, {"wipe", "true"}, {"device", "/dev/sdb"}});

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A real run asks blkid and the guard a second time once the pool is unmounted. In a plan it
  // stays mounted, so both are asked just once, and the lock is still taken first.
  EXPECT_THAT(env.fake->Lines(),
              ElementsAre("blkid -p -s UUID -o value /dev/sdb", "findmnt -rn -o TARGET " + mp));
  EXPECT_THAT(env.guard->Calls(), ElementsAre("lock /dev/sdb", "check /dev/sdb"));
  const std::vector<task::PlanStep> steps = plan->Steps();
  // Five of the six steps appear here. The sixth, the removal, depends on the outcome of the
  // unmount and is checked field by field below.
  EXPECT_THAT(kelpo::testing::StepLines(steps),
              ElementsAre("write " + env.dir.Join("exports") + " 0644", "run exportfs -ra",
                          "run umount " + mp, "run wipefs -a /dev/sdb",
                          "write " + env.dir.Join("fstab") + " 0644"));
  // An assertion that ends the test, because the lines below index into the vector and would read
  // past its end if a step were missing.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[5].Kind, "remove");
  EXPECT_EQ(steps[5].Path, mp);
  EXPECT_TRUE(steps[5].Directory);
  EXPECT_EQ(steps[5].KnownAfter, "umount " + mp);
  // The diff shows the entry as taken out, with "-" in front, so a reader of the plan sees which
  // line would go before fstab is touched.
  EXPECT_THAT(steps[4].Diff,
              ::testing::HasSubstr(fmt::format("-UUID=bb {} xfs defaults,prjquota 0 2\n", mp)));
  EXPECT_EQ(env.dir.Read("exports"), exports);
  EXPECT_EQ(env.dir.Read("fstab"), fstab);
  EXPECT_EQ(env.dir.Read("pools/p1/storages/s1/file"), "data");
}

// The guard is asked before anything is run or logged, so a refusal leaves both lists empty. After
// the wipe partprobe has the kernel read the partition table again; without it the old partitions
// would still be listed.
TEST(EraseTask, TheGuardDecidesThenWipe) {
  struct Case {
    const char* name;
    std::string refuse;
    std::vector<std::string> want_calls;
    std::string want_error;  // empty: succeeds
  };
  const Case cases[] = {
      {"unused", "", {"wipefs -a /dev/sdb", "partprobe /dev/sdb"}, ""},
      {"refused",
       "partition sdb1 is mounted at /mnt/data",
       {},
       "storage-erase-disk: refusing to erase /dev/sdb: partition sdb1 is mounted at /mnt/data"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCommander>();
    auto guard = std::make_shared<FakeGuard>();
    guard->Refuse = c.refuse;
    EraseTask t;
    t.Cmd = fake;
    t.Guard = guard;
    t.FstabPath = "/test/fstab";
    Logged log;

    auto got = t.Run(bg(), {{"device", " /dev/sdb "}}, log.Func());

    EXPECT_EQ(fake->Lines(), c.want_calls) << c.name;
    ASSERT_EQ(guard->Requests().size(), 1u) << c.name;
    // Erasing is for whole disks, so partitions are not allowed here, unlike in a prepare, where a
    // pool may live on one. The task passes its fstab path on to the guard and so does not settle
    // the question itself.
    EXPECT_FALSE(guard->Requests()[0].AllowPartition) << c.name;
    EXPECT_EQ(guard->Requests()[0].FstabPath, "/test/fstab") << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_THAT(
          log.lines,
          ElementsAre("wiping partition table and filesystem signatures on /dev/sdb", "done"));
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error);
      EXPECT_THAT(log.lines, IsEmpty());
    }
  }
}

// Under the run policy, a guard's refusal is answered after one attempt: a retry could
// only repeat it, after the pauses.
TEST(EraseTask, ARefusalEndsAfterOneAttempt) {
  auto fake = std::make_shared<FakeCommander>();
  auto guard = std::make_shared<FakeGuard>();
  guard->Refuse = "sdb is used by /dev/loop3";
  auto erase = std::make_shared<EraseTask>();
  erase->Cmd = fake;
  erase->Guard = guard;
  // The task is run through the runner, by its type name, because the number of attempts is
  // decided there and not in the task. Calling Run on the task directly would not show a retry.
  const task::Runner runner = task::Runner::NewRunner({erase});
  Logged log;
  auto got = runner.Run(bg(), "storage-erase-disk", {{"device", "/dev/sdb"}}, log.Func());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "task \"storage-erase-disk\" failed after 1 attempts: storage-erase-disk: refusing to "
            "erase /dev/sdb: sdb is used by /dev/loop3");
  // One lock and one check: a second attempt would have added another pair.
  EXPECT_THAT(guard->Calls(), ElementsAre("lock /dev/sdb", "check /dev/sdb"));
  EXPECT_THAT(log.lines, IsEmpty());
  EXPECT_THAT(fake->Calls(), IsEmpty());
}

TEST(EraseTask, Failures) {
  struct Case {
    const char* name;
    task::Params params;
    std::vector<std::pair<std::string, FakeReply>> rules;
    std::string want;
    // How far the run got: 0 when the parameters are refused, 1 when wipefs fails and partprobe is
    // not reached, 2 when partprobe itself fails.
    size_t want_calls;
  };
  const Case cases[] = {
      {"no device", {{"device", " "}}, {}, "storage-erase-disk: device is required", 0},
      {"option as device",
       {{"device", "-f"}},
       {},
       R"(storage-erase-disk: device "-f" is not an absolute path)",
       0},
      {"wipefs",
       {{"device", "/dev/sdz"}},
       {{"wipefs", {.exit_status = 1}}},
       "wipefs: wipefs: exit status 1",
       1},
      {"partprobe",
       {{"device", "/dev/sdz"}},
       {{"partprobe", {.exit_status = 1}}},
       "partprobe: partprobe: exit status 1",
       2},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeCommander>();
    for (const auto& [rule, reply] : c.rules) fake->On(rule, reply);
    EraseTask t;
    t.Cmd = fake;
    t.Guard = std::make_shared<FakeGuard>();
    Logged log;
    auto got = t.Run(bg(), c.params, log.Func());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(fake->Calls().size(), c.want_calls) << c.name;
  }
}

// Tasks are looked up by these type names and their errors start with them, so a rename changes
// what callers send and see. The paths are what a task uses when its own fields are left empty,
// which is why the tests set temporary ones.
TEST(RegisteredTypes, AreTheCatalogueNames) {
  EXPECT_EQ(PrepareTask().Type(), "storage-prepare-pool");
  EXPECT_EQ(TeardownTask().Type(), "storage-teardown-pool");
  EXPECT_EQ(EraseTask().Type(), "storage-erase-disk");
  EXPECT_EQ(PrepareTask().mountBase(), "/var/lib/kelpo/storage/pools");
  EXPECT_EQ(PrepareTask().fstabPath(), "/etc/fstab");
  EXPECT_EQ(TeardownTask().exportsPath(), "/etc/exports");
}

}  // namespace
}  // namespace kelpo::storage
