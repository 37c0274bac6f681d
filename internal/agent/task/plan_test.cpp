/*
 * These tests check that planning records changes instead of making them. Most drive a Recorder
 * directly, with a scripted commander as its reader, and check two records against each other: the
 * fake's Lines(), which shows what was really started, and Steps(), which shows what was only
 * recorded. File tests work in a temporary directory and then look at the disk to see that it is
 * unchanged. The diff has its own table of cases. The last tests go through PlanTask with a small
 * handler that probes, changes, probes again and writes, so the order of its calls decides which
 * reads run and which become placeholders.
 */
#include "internal/agent/task/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/agent/system/capture.h"
#include "internal/core/fs.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::task {
namespace {

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds the function, not a context: each bg() in the tests calls it afresh.
const auto bg = core::Context::Background;
const core::LogFunc none = [](std::string_view) {};

// The mask 07777 drops the file type bits, so the result compares directly with a value such as
// 0640. A failed stat is reported with the path and gives 0, because st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RecorderTest, ReadsRunAndChangesAreRecordedNeverRun) {
  auto fake = std::make_shared<FakeCommander>();
  fake->On("blkid", {.lines = {"1111-2222"}});
  Recorder plan(fake);

  // probe goes through Read, so it reaches the fake. The scripted line comes back with a newline
  // added, hence "1111-2222\n" below.
  system::Captured uuid = system::probe(bg(), plan, "blkid", {"-o", "value", "/dev/sdx"});
  EXPECT_EQ(uuid.Text, "1111-2222\n");
  EXPECT_TRUE(plan.Run(bg(), none, "wipefs", {"-a", "/dev/sdx"}));
  EXPECT_TRUE(plan.RunWithEnv(bg(), none, "sh", {"-c", "install"}, {"TOKEN=secret"}));
  EXPECT_TRUE(plan.Run(bg(), none, "systemctl", {"restart", "wg-quick@wg0"}));
  // Unlike the probe above, this capture ends up as a recorded step: it reports success although
  // nothing was started, and becomes the fourth step.
  system::Captured changed = system::capture(bg(), plan, "rpi-eeprom-update", {"-a"});
  EXPECT_TRUE(changed.ok());

  // The one read is all that reached the fake. The three runs and the capture would show here if
  // the recorder had passed them on.
  EXPECT_THAT(fake->Lines(), ElementsAre("blkid -o value /dev/sdx"));
  const std::vector<PlanStep> steps = plan.Steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].Kind, "run");
  EXPECT_THAT(steps[0].Argv, ElementsAre("wipefs", "-a", "/dev/sdx"));
  // The environment's values are secrets: only the names are shown.
  EXPECT_THAT(steps[1].EnvNames, ElementsAre("TOKEN"));
  // The systemctl call went through the same Run as wipefs; the program name alone made its kind
  // "service".
  EXPECT_EQ(steps[2].Kind, "service");
  EXPECT_EQ(steps[3].Argv.front(), "rpi-eeprom-update");
}

TEST(RecorderTest, AReadOfWhatARecordedChangeMakesIsKnownOnlyAfterIt) {
  auto fake = std::make_shared<FakeCommander>();
  Recorder plan(fake);
  ASSERT_TRUE(plan.Run(bg(), none, "mkfs.xfs", {"-f", "/dev/sdx"}));

  system::Captured uuid = system::probe(bg(), plan, "blkid", {"-s", "UUID", "/dev/sdx"});
  // A change is named by its arguments joined with spaces. Here blkid names /dev/sdx, which the
  // recorded mkfs.xfs also named, so the read is held back.
  EXPECT_EQ(uuid.KnownAfter, "mkfs.xfs -f /dev/sdx");
  EXPECT_EQ(uuid.Text, "<known after mkfs.xfs -f /dev/sdx>\n");
  // Another device's read runs; one naming the placeholder is known after too.
  system::Captured other = system::probe(bg(), plan, "blkid", {"-s", "UUID", "/dev/sdy"});
  EXPECT_TRUE(other.KnownAfter.empty());
  // The placeholder is found inside a longer argument too, here behind "UUID=". This is how a
  // dependency survives when a handler builds a new argument from an earlier output.
  EXPECT_EQ(plan.KnownAfter({"UUID=" + system::KnownAfterText("mkfs.xfs -f /dev/sdx")}),
            "mkfs.xfs -f /dev/sdx");
  // A held-back Read still succeeds, so a handler can go on. Only the /dev/sdy read appears in the
  // fake's lines.
  EXPECT_TRUE(plan.Read(bg(), none, "findmnt", {"/dev/sdx"}));
  EXPECT_THAT(fake->Lines(), ElementsAre("blkid -s UUID /dev/sdy"));

  // This mount never names /dev/sdx. Its only tie to the mkfs.xfs step is the placeholder text
  // carried over from the probe.
  ASSERT_TRUE(plan.Run(bg(), none, "mount", {"UUID=" + std::string(core::TrimSpace(uuid.Text))}));
  EXPECT_EQ(plan.Steps().back().KnownAfter, "mkfs.xfs -f /dev/sdx");
  // Outside a plan nothing is known only after a change.
  EXPECT_TRUE(fake->KnownAfter({"/dev/sdx"}).empty());
}

// A program given a file whose planned content is known only after a change (a
// configuration to apply) is known only after it too; one given another file is not.
TEST(RecorderTest, ARunGivenAFileKnownOnlyAfterAChangeIsKnownAfterIt) {
  TempDir dir;
  const std::string after = dir.Join("after.txt"), plain = dir.Join("plain.txt");
  Recorder plan;
  ASSERT_TRUE(plan.Run(bg(), none, "rpi-eeprom-update", {"-a"}));
  // The staged file is never created, so the later run can be tied to it only through what the
  // recorder remembers about this path.
  ASSERT_TRUE(plan.WriteStaged(
      after, system::KnownAfterText("rpi-eeprom-update -a") + "\nBOOT_ORDER=0xf416\n"));
  ASSERT_TRUE(plan.WriteStaged(plain, "BOOT_ORDER=0xf416\n"));
  ASSERT_TRUE(plan.Run(bg(), none, "rpi-eeprom-config", {"--apply", after}));
  ASSERT_TRUE(plan.Run(bg(), none, "rpi-eeprom-config", {"--apply", plain}));

  const std::vector<PlanStep> steps = plan.Steps();
  ASSERT_EQ(steps.size(), 5u);
  std::vector<std::string> known_after;
  for (const auto& step : steps) known_after.push_back(step.KnownAfter);
  // Traced in order: the update depends on nothing; the first file's text holds the placeholder;
  // the second file's does not; the run given the first file inherits its dependency; the run
  // given the second has none, although an update was recorded before it.
  EXPECT_THAT(known_after, ElementsAre("", "rpi-eeprom-update -a", "", "rpi-eeprom-update -a", ""));
  EXPECT_EQ(steps[2].Mode, "0600");
  // A file that does not exist yet is diffed against empty text, so the old range is 0,0. The new
  // range is a bare 1 because a count of one line is left out.
  EXPECT_EQ(steps[2].Diff,
            "--- " + plain + "\n+++ " + plain + "\n@@ -0,0 +1 @@\n+BOOT_ORDER=0xf416\n");
  EXPECT_FALSE(dir.Exists("after.txt"));
  EXPECT_FALSE(dir.Exists("plain.txt"));
}

// A file that a recorded command would make is removed after it in the plan too, and
// one that nothing makes is not.
TEST(RecorderTest, ARemovalOfWhatARecordedChangeMakesIsKnownOnlyAfterIt) {
  TempDir dir;
  const std::string out = dir.Join("strip.conf");
  Recorder plan;
  // With sh -c, the word after the script becomes $0 and the next one $1. The output path is
  // therefore an argument of its own, which the removal below can be matched against.
  ASSERT_TRUE(plan.Run(bg(), none, "sh", {"-c", "wg-quick strip wg0 >\"$1\"", "sh", out}));
  ASSERT_TRUE(plan.Remove(out));
  ASSERT_TRUE(plan.Remove(dir.Join("other.conf")));

  const std::vector<PlanStep> steps = plan.Steps();
  // Neither path exists on disk. The first removal is kept because a recorded command names its
  // path; the one of other.conf leaves no step.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].Kind, "remove");
  EXPECT_EQ(steps[1].Path, out);
  EXPECT_EQ(steps[1].KnownAfter, core::Join(steps[0].Argv, " "));
  EXPECT_FALSE(dir.Exists("strip.conf"));
}

TEST(RecorderTest, FileChangesAreRecordedWithTheirDiffAndNothingIsTouched) {
  TempDir dir;
  const std::string fstab = dir.Write("etc/fstab", "a\nb\nc\n");
  ::chmod(fstab.c_str(), 0640);
  dir.Write("etc/old", "x");
  dir.Write("etc/.fstab.tmp-AbCdEf", "left by a crash");
  const std::string secret = dir.Write("etc/wg0.conf", "[Interface]\nPrivateKey = AAAA\n");
  ::chmod(secret.c_str(), 0644);
  Recorder plan;

  ASSERT_TRUE(plan.RemoveStaleTemporaries(fstab));
  // KeepMode wins over the mode passed: the call asks for 0644, but the file has 0640 and the step
  // reports 0640.
  ASSERT_TRUE(plan.WriteFileAtomic(fstab, "a\nB\nc\nd\n", 0644, {.KeepMode = true}));
  // Neither directory exists, so this one call records two steps, the parent before the child.
  ASSERT_TRUE(plan.MkdirAll(dir.Join("new/deeper"), 0755));
  // The parent is still missing on disk. The write is accepted because the plan has recorded that
  // directory as made, whereas the one below absent/ is refused.
  ASSERT_TRUE(plan.WriteFileAtomic(dir.Join("new/deeper/file"), "n\n", 0600));
  ASSERT_TRUE(plan.Remove(dir.Join("etc/old")));
  ASSERT_TRUE(plan.Remove(dir.Join("etc/missing")));  // nothing to remove: no step
  // The file stays 0644 on disk, so hiding its keys in the next diff cannot rest on the mode found
  // there.
  ASSERT_TRUE(plan.Chmod(secret, 0600));
  ASSERT_TRUE(
      plan.WriteFileAtomic(secret, "[Interface]\nPrivateKey = BBBB\nListenPort = 1\n", 0600));
  ASSERT_TRUE(plan.ReplaceWithSymlink("/usr/share/zoneinfo/UTC", dir.Join("etc/localtime"),
                                      dir.Join("etc/localtime.tmp")));
  // A write that would fail for real fails in the plan too.
  auto nowhere = plan.WriteFileAtomic(dir.Join("absent/file"), "x", 0644);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_THAT(nowhere.error().Message(), ::testing::HasSubstr("no such file or directory"));

  // From here the disk is compared with its state before the plan: contents, modes, the leftover
  // temporary and the absence of the new names.
  EXPECT_EQ(dir.Read("etc/fstab"), "a\nb\nc\n");
  EXPECT_EQ(modeOf(fstab), 0640u);
  EXPECT_TRUE(dir.Exists("etc/old"));
  EXPECT_TRUE(dir.Exists("etc/.fstab.tmp-AbCdEf"));
  EXPECT_FALSE(dir.Exists("new"));
  EXPECT_FALSE(dir.Exists("etc/localtime"));
  EXPECT_EQ(modeOf(secret), 0644u);

  const std::vector<PlanStep> steps = plan.Steps();
  // Nine steps from ten successful calls: MkdirAll gives two, the removal of the missing file
  // gives none, and the refused write adds nothing.
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps[0].Kind, "remove");
  EXPECT_EQ(steps[0].Path, dir.Join("etc/.fstab.tmp-AbCdEf"));
  EXPECT_EQ(steps[1].Mode, "0640");
  EXPECT_EQ(steps[1].Diff,
            "--- " + fstab + "\n+++ " + fstab + "\n@@ -1,3 +1,4 @@\n a\n-b\n+B\n c\n+d\n");
  EXPECT_TRUE(steps[2].Directory);
  EXPECT_EQ(steps[2].Path, dir.Join("new"));
  EXPECT_EQ(steps[3].Path, dir.Join("new/deeper"));
  EXPECT_EQ(steps[4].Path, dir.Join("new/deeper/file"));
  EXPECT_EQ(steps[5].Kind, "remove");
  EXPECT_EQ(steps[6].Path, secret);
  EXPECT_TRUE(steps[6].ModeOnly);
  // A file only its owner reads shows no secret.
  EXPECT_THAT(steps[7].Diff,
              ::testing::HasSubstr("-PrivateKey = (secret)\n+PrivateKey = (secret)\n"));
  EXPECT_THAT(steps[7].Diff, ::testing::HasSubstr("+ListenPort = 1\n"));
  EXPECT_THAT(steps[7].Diff, ::testing::Not(::testing::HasSubstr("BBBB")));
  EXPECT_EQ(steps[8].SymlinkTo, "/usr/share/zoneinfo/UTC");
}

TEST(UnifiedDiffTest, Hunks) {
  struct Case {
    std::string before, after, want;
  } cases[] = {
      {"same\n", "same\n", ""},
      {"", "new\n", "@@ -0,0 +1 @@\n+new\n"},
      {"gone\n", "", "@@ -1 +0,0 @@\n-gone\n"},
      // Changes far apart make two hunks with three lines of context each.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "x\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ny\n",
       "@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+y\n"},
      // Close together they share one.
      {"1\n2\n3\n4\n5\n", "1\nx\n3\n4\ny\n", "@@ -1,5 +1,5 @@\n 1\n-2\n+x\n 3\n 4\n-5\n+y\n"},
  };
  for (const auto& c : cases) {
    const std::string got = UnifiedDiff("f", c.before, c.after);
    // The cases list hunks only. The two header lines are added here, except for equal texts,
    // whose diff must be entirely empty.
    EXPECT_EQ(got, c.want.empty() ? "" : "--- f\n+++ f\n" + c.want) << c.before << "->" << c.after;
  }
}

// A handler that probes, changes and writes, so that a plan of it can be seen.
class ProbeAndChange : public Task {
 public:
  std::string Type() const override { return "probe-and-change"; }
  core::Result<std::string> Run(const core::Context& ctx, const Params& params,
                                const core::LogFunc& log) const override {
    // Refuses before the commander is touched, so a plan without a device starts no read at all.
    if (Param(params, "device").empty()) {
      return core::Fail(core::Finalf("probe-and-change: device is required"));
    }
    auto runner = system::OrExec(Cmd);
    // This read comes before the change and really runs. The blkid below names the same device
    // after mkfs.ext4 was recorded, so in a plan it yields a placeholder instead.
    system::Captured out = system::probe(ctx, *runner, "lsblk", {Param(params, "device")});
    KELPO_RETURN_IF_ERROR(out.Err);
    KELPO_RETURN_IF_ERROR(runner->Run(ctx, log, "mkfs.ext4", {Param(params, "device")}));
    log("formatted " + Param(params, "device"));
    system::Captured uuid = system::probe(ctx, *runner, "blkid", {Param(params, "device")});
    // The write must go through the runner's file layer. Written any other way, it would reach the
    // disk during a plan.
    KELPO_RETURN_IF_ERROR(runner->Fs().WriteFileAtomic(
        Path, "UUID=" + std::string(core::TrimSpace(uuid.Text)), 0644));
    return std::string("{}");
  }
  std::shared_ptr<const system::Commander> Cmd;
  std::string Path;
};

// Builds a PlanTask whose factory knows two types and returns the same handler for both. The fake
// becomes the commander for the plan's reads, so its lines show whatever the plan started.
PlanTask planner(std::string path, std::set<std::string> plannable,
                 std::shared_ptr<FakeCommander> fake) {
  PlanTask p(
      [path](const std::string& type,
             std::shared_ptr<const system::Commander> cmd) -> std::shared_ptr<const Task> {
        // self-update can be built, so when it is not planned the cause is its absence from the
        // plannable set and not an unknown type.
        if (type != "probe-and-change" && type != "self-update") return nullptr;
        auto h = std::make_shared<ProbeAndChange>();
        h->Cmd = std::move(cmd);
        h->Path = path;
        return h;
      },
      std::move(plannable), {{"self-update", "it downloads a new executable"}});
  p.Cmd = std::move(fake);
  return p;
}

TEST(PlanTaskTest, ThePlanAsJSON) {
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  PlanTask p = planner(dir.Join("conf"), {"probe-and-change"}, fake);
  std::vector<std::string> logged;
  auto got = p.Run(bg(), {{"plan_type", "probe-and-change"}, {"device", "/dev/sdz"}},
                   [&logged](std::string_view line) { logged.emplace_back(line); });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // What the handler logs as done reads as a plan.
  EXPECT_THAT(logged,
              ElementsAre("plan: planning probe-and-change: nothing on this node is changed",
                          "plan: formatted /dev/sdz"));
  EXPECT_EQ(
      *got,
      R"({"plan_type":"probe-and-change","steps":[{"kind":"run","argv":["mkfs.ext4","/dev/sdz"]},)"
      R"({"kind":"write","path":")" +
          dir.Join("conf") + R"(","mode":"0644","diff":"--- )" + dir.Join("conf") + R"(\n+++ )" +
          dir.Join("conf") +
          R"(\n@@ -0,0 +1 @@\n+UUID=\u003cknown after mkfs.ext4 /dev/sdz\u003e\n",)"
          R"("known_after":"mkfs.ext4 /dev/sdz"}]})");
  // blkid is missing from this list because the plan answered it with the placeholder that ends up
  // in the diff.
  EXPECT_THAT(fake->Lines(), ElementsAre("lsblk /dev/sdz"));
  EXPECT_FALSE(dir.Exists("conf"));
  const std::string text = PlanText(*got);
  EXPECT_THAT(text, ::testing::HasSubstr("  1. run     mkfs.ext4 /dev/sdz\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("     known after: mkfs.ext4 /dev/sdz\n"));
}

// A plan's locks are looks, which create no lock file; a real run's are the task's.
TEST(RecorderTest, APlanTakesItsLocksWithoutALockFile) {
  TempDir dir;
  // Set before any lock is taken, and pointing at a directory that does not exist yet, so that its
  // later presence shows whether a lock wrote something.
  kelpo::testing::ScopedEnv env("KELPO_AGENT_LOCK_DIR", dir.Join("locks"));
  Recorder plan(std::make_shared<FakeCommander>());
  const system::Files& fs = plan.Fs();
  auto path = fs.LockPath(bg(), "/etc/fstab");
  auto named = fs.LockNamed(bg(), "disk-7:0");
  auto tried = fs.TryLockPath("/run/kelpo-migrate");
  ASSERT_TRUE(path && named && tried);
  EXPECT_TRUE(path->Held() && named->Held() && tried->Held());
  EXPECT_FALSE(dir.Exists("locks"));
  EXPECT_THAT(plan.Steps(), IsEmpty());

  kelpo::testing::ApplyingRecorder real(std::make_shared<FakeCommander>());
  // Granted while the plan's own look at the same name is still in scope: that look does not keep
  // the task out. The result stays in scope to the test's end, so the last check meets a held
  // lock.
  auto held = real.Fs().LockNamed(bg(), "disk-7:0");
  ASSERT_TRUE(held && held->Held());
  EXPECT_TRUE(dir.Exists("locks/disk-7:0"));
  // The plan now waits for the real run, as a second real run would.
  EXPECT_FALSE(
      fs.LockNamed(core::Context::WithTimeout(bg(), std::chrono::milliseconds(50)), "disk-7:0"));
}

TEST(PlanTaskTest, WhatIsNotPlanned) {
  auto fake = std::make_shared<FakeCommander>();
  // Both this path and the fake serve as tripwires: no case here should get as far as a read or a
  // write.
  PlanTask p = planner("/nonexistent/conf", {"probe-and-change"}, fake);
  struct Case {
    Params params;
    std::string want_json;   // or
    std::string want_error;  // final
  } cases[] = {
      {{{"plan_type", "self-update"}},
       R"({"plan_type":"self-update","cannot_plan":"it downloads a new executable"})",
       ""},
      {{}, "", "task-plan: plan_type is required"},
      {{{"plan_type", "task-plan"}}, "", "task-plan: a plan cannot plan a plan"},
      {{{"plan_type", "no-such"}}, "", "task: unknown type \"no-such\""},
      // The handler's own refusal is the plan's.
      {{{"plan_type", "probe-and-change"}},
       "",
       "plan of probe-and-change: probe-and-change: device is required"},
  };
  // A type that cannot be planned is a successful result with a reason in its JSON, while a
  // refused parameter or an unknown type is a final error. Each case fills one of the two
  // expectations.
  for (const auto& c : cases) {
    auto got = p.Run(bg(), c.params, none);
    if (!c.want_json.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want_json);
      EXPECT_THAT(PlanText(*got), ::testing::HasSubstr("cannot be planned"));
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want_error);
      EXPECT_TRUE(got.error().Is(core::ErrorKind::kFinal)) << c.want_error;
    }
  }
  EXPECT_THAT(fake->Lines(), IsEmpty());
}

// The factory can build this type and the device is given, so only the empty plannable set stops
// it. With no entry among the reasons, the general one is returned.
TEST(PlanTaskTest, ATypeNotKnownToBePlannableIsNeverRun) {
  auto fake = std::make_shared<FakeCommander>();
  PlanTask p = planner("/nonexistent/conf", {}, fake);
  auto got = p.Run(bg(), {{"plan_type", "probe-and-change"}, {"device", "/dev/sdz"}}, none);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(nlohmann::json::parse(*got).at("cannot_plan").get<std::string>(),
              ::testing::HasSubstr("do not all go through"));
  // Even the harmless lsblk is absent: the handler was never entered, rather than stopped at its
  // first change.
  EXPECT_THAT(fake->Lines(), IsEmpty());
}

}  // namespace
}  // namespace kelpo::task
