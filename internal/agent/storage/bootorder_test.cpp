// Tests of the bootloader tasks with a scripted command runner standing in for
// rpi-eeprom-config and rpi-eeprom-update, and of the staged file's refusal of
// anything planted at its name.
#include "internal/agent/storage/bootorder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/task/plan.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using internal::eepromValue;
using internal::setEEPROMValue;
using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the log lines in order. The function from Func holds a pointer to this object, so the
// object must stay in place and alive until the run has ended.
struct Logged {
  std::vector<std::string> lines;
  core::LogFunc Func() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// lstat looks at the name itself, so a symbolic link would show its own mode and not its target's.
// The mask drops the file type and keeps the permissions with the set-id and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A configuration as rpi-eeprom-config prints it, one reply line per text line.
FakeReply config(std::vector<std::string> lines) { return FakeReply{.lines = std::move(lines)}; }

TEST(EEPROMValue, FirstLiveLineOfTheKey) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In the second text the first line has a space before '=' and is passed over, so the next line
  // gives 0xf14 and the last is not reached. The third has a comment and then a line with a tab
  // and a carriage return, both trimmed. The fourth shows that neither a longer key nor a
  // lower-case one matches.
  const Case cases[] = {
      {"[all]\nBOOT_UART=0\nBOOT_ORDER=0xf41\n", "0xf41"},
      {"  BOOT_ORDER =0xf41\nBOOT_ORDER=  0xf14  \nBOOT_ORDER=0x1\n", "0xf14"},
      {"# BOOT_ORDER=0x1\n\t BOOT_ORDER=0xf41\r\n", "0xf41"},
      {"BOOT_ORDER_EXTRA=0x1\nboot_order=0x2\n", ""},
      {"BOOT_ORDER=\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(eepromValue(c.text, "BOOT_ORDER"), c.want) << c.text;
}

TEST(SetEEPROMValue, ReplacesEveryLiveLineOrAppendsOne) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A replacement leaves line ends alone, so "BOOT_ORDER=0x1" still has no final line feed,
  // whereas an appended line ends in one. The last two texts give the same result because their
  // line feeds are cut before the append.
  const Case cases[] = {
      // Every live line, in place and without its indentation; the comment stays.
      {"[all]\n  BOOT_ORDER=0x1\n# BOOT_ORDER=0x2\nBOOT_ORDER=0x3\nX=1\n",
       "[all]\nBOOT_ORDER=0xf416\n# BOOT_ORDER=0x2\nBOOT_ORDER=0xf416\nX=1\n"},
      {"BOOT_ORDER=0x1", "BOOT_ORDER=0xf416"},
      // Appended after exactly one line end.
      {"[all]\nX=1\n\n\n", "[all]\nX=1\nBOOT_ORDER=0xf416\n"},
      {"[all]\nX=1", "[all]\nX=1\nBOOT_ORDER=0xf416\n"},
      {"# BOOT_ORDER=0x1\n", "# BOOT_ORDER=0x1\nBOOT_ORDER=0xf416\n"},
      {"", "BOOT_ORDER=0xf416\n"},
      {"\n\n", "BOOT_ORDER=0xf416\n"},
  };
  for (const Case& c : cases) {
    // Quoted in the failure message, because the cases differ mainly in line feeds that would not
    // be visible otherwise.
    EXPECT_EQ(setEEPROMValue(c.text, "BOOT_ORDER", "0xf416"), c.want) << core::Quote(c.text);
  }
}

struct BootOrderCase {
  std::string name;
  task::Params params;
  // The lines the scripted read prints, which the task takes as the current configuration.
  std::vector<std::string> config;
  // Empty: no configuration is staged or applied.
  std::string want_staged;
  // Includes the output of the apply command, which reaches the same log between the task's own
  // lines.
  std::vector<std::string> want_log;
  std::string want_json;
};

class BootOrderTest : public ::testing::TestWithParam<BootOrderCase> {};

TEST_P(BootOrderTest, StagesAndAppliesOnlyAChange) {
  const BootOrderCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  // Set before the plain rule, whose text is also the beginning of an apply call.
  fake->On("rpi-eeprom-config --apply", FakeReply{.lines = {"Updating bootloader EEPROM"}});
  fake->On("rpi-eeprom-config", config(c.config));
  BootOrderTask t;
  t.Cmd = fake;
  // A set StageDir takes precedence over TMPDIR, so the test does not depend on the environment.
  t.StageDir = dir.Path();
  Logged log;

  auto got = t.Run(core::Context::Background(), c.params, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_EQ(log.lines, c.want_log);
  const std::string staged = dir.Join("kelpo-eeprom-config.txt");
  // With no change expected, the single read must be the only command and the stage directory must
  // stay without the file.
  if (c.want_staged.empty()) {
    EXPECT_THAT(fake->Lines(), ElementsAre("rpi-eeprom-config"));
    EXPECT_FALSE(dir.Exists("kelpo-eeprom-config.txt"));
    return;
  }
  // The complete list in order: one read, then one apply that names the staged file.
  EXPECT_THAT(fake->Lines(),
              ElementsAre("rpi-eeprom-config", "rpi-eeprom-config --apply " + staged));
  EXPECT_EQ(dir.Read("kelpo-eeprom-config.txt"), c.want_staged);
  EXPECT_EQ(modeOf(staged), 0600u);
}

// The first two cases end early, the second only because case and outer spaces are ignored.
// ProbeOnly logs the same order on both sides of the arrow, since the line shows a change of order
// only, yet "changed" is true because the probe differed. GivenValues passes values wrapped in
// tabs, spaces and a line feed, which are trimmed before the check for a single line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootOrderTest,
    ::testing::Values(
        BootOrderCase{
            "AlreadySet",
            {},
            {"[all]", "BOOT_ORDER=0xf416", "PCIE_PROBE=1"},
            "",
            {"boot order already 0xf416 (PCIE_PROBE=1); no change", "done"},
            R"({"boot_order_before":"0xf416","boot_order_after":"0xf416","changed":false})"},
        BootOrderCase{
            "AlreadySetOtherCase",
            {{"order", " 0xF416 "}},
            {"BOOT_ORDER=0XF416", "PCIE_PROBE=1"},
            "",
            {"boot order already 0XF416 (PCIE_PROBE=1); no change", "done"},
            R"({"boot_order_before":"0XF416","boot_order_after":"0XF416","changed":false})"},
        // The order line is replaced where it stands; the probe line is new, at the end.
        BootOrderCase{
            "DefaultsAppendTheProbe",
            {},
            {"[all]", "BOOT_UART=0", "BOOT_ORDER=0xf41", "", "[cm4]", "X=1", ""},
            "[all]\nBOOT_UART=0\nBOOT_ORDER=0xf416\n\n[cm4]\nX=1\nPCIE_PROBE=1\n",
            {"setting boot order 0xf41 \u2192 0xf416 (PCIE_PROBE=1)", "Updating bootloader EEPROM",
             "done"},
            R"({"boot_order_before":"0xf41","boot_order_after":"0xf416","changed":true})"},
        // Only the probe differs; a commented order line is neither read nor replaced.
        BootOrderCase{
            "ProbeOnly",
            {{"pcie_probe", "1"}},
            {"# BOOT_ORDER=0x1", "BOOT_ORDER=0xf416", "  PCIE_PROBE=0"},
            "# BOOT_ORDER=0x1\nBOOT_ORDER=0xf416\nPCIE_PROBE=1\n",
            {"setting boot order 0xf416 \u2192 0xf416 (PCIE_PROBE=1)", "Updating bootloader EEPROM",
             "done"},
            R"({"boot_order_before":"0xf416","boot_order_after":"0xf416","changed":true})"},
        BootOrderCase{
            "GivenValues",
            {{"order", "\t0xf14\n"}, {"pcie_probe", " 0 "}},
            {"BOOT_ORDER=0xf41", "PCIE_PROBE=1"},
            "BOOT_ORDER=0xf14\nPCIE_PROBE=0\n",
            {"setting boot order 0xf41 \u2192 0xf14 (PCIE_PROBE=0)", "Updating bootloader EEPROM",
             "done"},
            R"({"boot_order_before":"0xf41","boot_order_after":"0xf14","changed":true})"}),
    [](const auto& case_info) { return case_info.param.name; });

struct BootOrderFailure {
  std::string name;
  task::Params params;
  // Registered in the order given, so a case with both rules lists the one for --apply before the
  // plain one.
  std::vector<std::pair<std::string, FakeReply>> replies;
  // Makes StageDir the path of a regular file, so that creating the stage directory fails.
  bool stage_dir_is_file = false;
  std::string want_error;  // {0}: the staged file's path, {1}: the stage directory
  // The commands run up to and including the failing step; {} is the staged file's path.
  std::vector<std::string> want_calls;
};

class BootOrderFailureTest : public ::testing::TestWithParam<BootOrderFailure> {};

TEST_P(BootOrderFailureTest, FailsWithTheStepsText) {
  const BootOrderFailure& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  for (const auto& [rule, reply] : c.replies) fake->On(rule, reply);
  BootOrderTask t;
  t.Cmd = fake;
  // Write gives the path of the file it made, which then stands where a directory is needed.
  t.StageDir = c.stage_dir_is_file ? dir.Write("file", "") : dir.Path();
  const std::string staged = t.StageDir + "/kelpo-eeprom-config.txt";

  auto got = t.Run(core::Context::Background(), c.params, [](std::string_view) {});

  ASSERT_FALSE(got.has_value());
  // The format is known only at run time, hence fmt::runtime. Both arguments are passed for every
  // case, since fmt ignores those a format does not use.
  EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.want_error), staged, t.StageDir));
  std::vector<std::string> want_calls;
  for (const auto& call : c.want_calls)
    want_calls.push_back(fmt::format(fmt::runtime(call), staged));
  // Comparing the complete list shows that nothing ran after the step that failed.
  EXPECT_EQ(fake->Lines(), want_calls);
}

// Differs from the default order, so a run without parameters gets past the early return and
// reaches staging.
const FakeReply kOldOrder = config({"BOOT_ORDER=0xf41"});

// The cases follow the steps of Run: reading, finding the order, staging and applying. ReadFails
// and ToolAbsent separate a tool that exits with an error from one that cannot be started. The
// last two expect no call at all, because the parameters are checked before the first command.
INSTANTIATE_TEST_SUITE_P(
    Steps, BootOrderFailureTest,
    ::testing::Values(
        BootOrderFailure{
            "ReadFails",
            {},
            {{"rpi-eeprom-config", FakeReply{.lines = {"not a Raspberry Pi"}, .exit_status = 1}}},
            false,
            "storage-bootorder: read EEPROM config: rpi-eeprom-config: exit status 1: "
            "not a Raspberry Pi",
            {"rpi-eeprom-config"}},
        BootOrderFailure{"ToolAbsent",
                         {},
                         {{"rpi-eeprom-config",
                           FakeReply{.error = "exec: \"rpi-eeprom-config\": executable file not "
                                              "found in $PATH"}}},
                         false,
                         "storage-bootorder: read EEPROM config: exec: \"rpi-eeprom-config\": "
                         "executable file not found in $PATH",
                         {"rpi-eeprom-config"}},
        BootOrderFailure{"NoOrderInConfig",
                         {},
                         {{"rpi-eeprom-config", config({"[all]", "# BOOT_ORDER=0xf41"})}},
                         false,
                         "storage-bootorder: could not read current BOOT_ORDER (firmware too old "
                         "or tool absent)",
                         {"rpi-eeprom-config"}},
        BootOrderFailure{"StageFails",
                         {},
                         {{"rpi-eeprom-config", kOldOrder}},
                         true,
                         "storage-bootorder: stage config: mkdir {1}: not a directory",
                         {"rpi-eeprom-config"}},
        BootOrderFailure{"ApplyFails",
                         {},
                         {{"rpi-eeprom-config --apply", FakeReply{.exit_status = 1}},
                          {"rpi-eeprom-config", kOldOrder}},
                         false,
                         "storage-bootorder: apply config: rpi-eeprom-config: exit status 1",
                         {"rpi-eeprom-config", "rpi-eeprom-config --apply {}"}},
        // The values become lines of the configuration.
        BootOrderFailure{"OrderOnTwoLines",
                         {{"order", "0xf416\nBOOT_UART=1"}},
                         {},
                         false,
                         "storage-bootorder: order must be a single line, got "
                         "\"0xf416\\nBOOT_UART=1\"",
                         {}},
        BootOrderFailure{"ProbeWithCarriageReturn",
                         {{"pcie_probe", "1\rX=1"}},
                         {},
                         false,
                         "storage-bootorder: pcie_probe must be a single line, got \"1\\rX=1\"",
                         {}}),
    [](const auto& case_info) { return case_info.param.name; });

// What another local user can plant at the staged name in a shared directory.
struct Planted {
  std::string name;
  // Called with the temporary directory and the full staged name. The stage directory exists by
  // then, so the plant only has to create the last component.
  std::function<void(const TempDir&, const std::string& staged)> plant;
  std::string want_error;  // %s: the staged file's path
  // The plan's, when it differs: a plan opens nothing for writing, so a FIFO is
  // refused for what it is.
  std::string want_plan_error{};
};

// The stage directory with the case's plant at the staged name, beside a victim file.
class PlantedStageTest : public ::testing::TestWithParam<Planted> {
 protected:
  void SetUp() override {
    // Content and mode are both compared after the run, so a write or a chmod that went through a
    // planted link would show.
    victim_ = dir_.Write("victim", "root:secret\n", 0644);
    dir_.MakeDirs("stage");
    // Runs after the stage directory is made, as the planted name lies inside it, and before the
    // task starts.
    GetParam().plant(dir_, staged_);
    // An order that needs changing, so that the run gets as far as the staged file.
    fake_->On("rpi-eeprom-config", kOldOrder);
  }

  // storage-bootorder with its defaults, through cmd.
  core::Result<std::string> run(std::shared_ptr<const system::Commander> cmd) const {
    // The commander is a parameter so that the same run can go straight to the fake or through a
    // Recorder built on it.
    BootOrderTask t;
    t.Cmd = std::move(cmd);
    t.StageDir = dir_.Join("stage");
    return t.Run(core::Context::Background(), {}, [](std::string_view) {});
  }

  // Run puts this prefix before a staging error, so a case gives only the text that comes from the
  // file step.
  std::string wantError(const std::string& format) const {
    return "storage-bootorder: stage config: " + fmt::format(fmt::runtime(format), staged_);
  }

  // Must stay ahead of staged_, whose initialiser uses it.
  TempDir dir_;
  std::string victim_;
  const std::string staged_ = dir_.Join("stage/kelpo-eeprom-config.txt");
  std::shared_ptr<FakeCommander> fake_ = std::make_shared<FakeCommander>();
};

TEST_P(PlantedStageTest, RefusedWithoutWritingThroughIt) {
  auto got = run(fake_);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), wantError(GetParam().want_error));
  EXPECT_EQ(dir_.Read("victim"), "root:secret\n");
  // A chmod to 0600 that followed a link, symbolic or hard, would change this mode.
  EXPECT_EQ(modeOf(victim_), 0644u);
  // This is the target of the dangling link; an open that followed the link and created the file
  // would leave it here.
  EXPECT_FALSE(dir_.Exists("absent"));
  // A refused file must stop the run before the apply, leaving only the read.
  EXPECT_THAT(fake_->Lines(), ElementsAre("rpi-eeprom-config"));
}

// The plan refuses what the real run would, before it records anything.
TEST_P(PlantedStageTest, PlanRefusesItToo) {
  const Planted& c = GetParam();
  // Built on the fake, so the read still gets its scripted answer and the plan reaches the staging
  // step.
  auto plan = std::make_shared<task::Recorder>(fake_);

  auto got = run(plan);

  ASSERT_FALSE(got.has_value());
  // Most plants give the same message in a plan; the FIFO case supplies its own.
  EXPECT_EQ(got.error().Message(),
            wantError(c.want_plan_error.empty() ? c.want_error : c.want_plan_error));
  EXPECT_THAT(plan->Steps(), IsEmpty());
  EXPECT_EQ(dir_.Read("victim"), "root:secret\n");
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedStageTest,
    ::testing::Values(Planted{"SymlinkToAFile",
                              [](const TempDir& d, const std::string& staged) {
                                // The target exists, so an open that followed the link would
                                // succeed and replace its content.
                                ASSERT_EQ(::symlink(d.Join("victim").c_str(), staged.c_str()), 0);
                              },
                              "open {}: too many levels of symbolic links"},
                      Planted{"DanglingSymlink",
                              [](const TempDir& d, const std::string& staged) {
                                // The target does not exist, so an existence check that followed
                                // the link would see nothing at this name.
                                ASSERT_EQ(::symlink(d.Join("absent").c_str(), staged.c_str()), 0);
                              },
                              "open {}: too many levels of symbolic links"},
                      Planted{"OtherUsersFile",
                              [](const TempDir&, const std::string& staged) {
                                // close fails on the -1 of a failed open, so this one assertion
                                // covers both calls.
                                ASSERT_EQ(::close(::open(staged.c_str(), O_CREAT | O_WRONLY, 0666)),
                                          0);
                                // Giving a file away needs privileges, so this case can run only
                                // where the user has them. The uid one above our own is simply one
                                // that is not ours.
                                if (::chown(staged.c_str(), ::geteuid() + 1, ::getegid()) != 0) {
                                  // Leaves this lambda only: SetUp runs on to its end, and
                                  // GoogleTest then skips the test body.
                                  GTEST_SKIP()
                                      << "cannot give a file to another user here (not root)";
                                }
                              },
                              "{} is owned by uid " + std::to_string(::geteuid() + 1) +
                                  ", not by this agent's uid " + std::to_string(::geteuid())},
                      // A hard link to a file elsewhere: the write would land there.
                      Planted{"HardLinkToAFile",
                              [](const TempDir& d, const std::string& staged) {
                                // The name is a regular file of the right owner, and no symbolic
                                // link is involved. Only the link count gives it away: 2, for the
                                // staged name and the victim.
                                ASSERT_EQ(::link(d.Join("victim").c_str(), staged.c_str()), 0);
                              },
                              "{} has 2 links, not 1"},
                      Planted{"FifoWithoutReader",
                              [](const TempDir&, const std::string& staged) {
                                // Without a reader, a non-blocking open for writing fails at once
                                // with this error, while a blocking one would wait and hang the
                                // test.
                                ASSERT_EQ(::mkfifo(staged.c_str(), 0666), 0);
                              },
                              "open {}: no such device or address", "{} is not a regular file"},
                      Planted{"Directory",
                              [](const TempDir&, const std::string& staged) {
                                // A directory cannot be opened for writing, so the open itself
                                // fails.
                                ASSERT_EQ(::mkdir(staged.c_str(), 0777), 0);
                              },
                              "open {}: is a directory"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(WriteStaged, ReplacesItsOwnFileWholeWithMode0600) {
  TempDir dir;
  // Longer than the new text, so a write that did not cut the file first would leave the old tail
  // behind.
  const std::string staged = dir.Write("kelpo-eeprom-config.txt", "a much longer old text\n", 0666);
  // Sets the wide mode whatever the umask took away at creation, so that 0600 afterwards must come
  // from WriteStaged.
  ASSERT_EQ(::chmod(staged.c_str(), 0666), 0);

  ASSERT_TRUE(system::SystemFiles().WriteStaged(staged, "BOOT_ORDER=0xf416\n").has_value());

  EXPECT_EQ(dir.Read("kelpo-eeprom-config.txt"), "BOOT_ORDER=0xf416\n");
  EXPECT_EQ(modeOf(staged), 0600u);
}

TEST(WriteStaged, NewFileIs0600WhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 nothing is masked out, so 0600 has to be the mode WriteStaged asks for.
  const mode_t old = ::umask(0);
  // Kept in a variable and asserted later, because the umask belongs to the whole process and has
  // to be put back before a failed assertion can leave the test.
  auto st = system::SystemFiles().WriteStaged(dir.Join("new.txt"), "x\n");
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(modeOf(dir.Join("new.txt")), 0600u);
}

struct FirmwareCase {
  std::string name;
  // Answers to the successive reads: first the configuration before the update, then the one after
  // it.
  std::vector<FakeReply> config_reads;
  FakeReply update;
  std::vector<std::string> want_calls;  // %s: the staged file's path
  std::string want_staged;              // empty: nothing staged
  // The command line "rpi-eeprom-update -a" is among these, logged by the task itself before the
  // update runs.
  std::vector<std::string> want_log;
  std::string want_json;
};

class FirmwareUpdateTest : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(FirmwareUpdateTest, UpdatesAndKeepsTheBootOrder) {
  const FirmwareCase& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  fake->On("rpi-eeprom-config --apply", FakeReply{.lines = {"applied"}});
  // A sequence lets the same command give different text before and after the update, which is how
  // a changed order is played.
  fake->OnSequence("rpi-eeprom-config", c.config_reads);
  fake->On("rpi-eeprom-update", c.update);
  FirmwareUpdateTask t;
  t.Cmd = fake;
  t.StageDir = dir.Path();
  Logged log;

  auto got = t.Run(core::Context::Background(), {}, log.Func());

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.want_json);
  EXPECT_EQ(log.lines, c.want_log);
  const std::string staged = dir.Join("kelpo-firmware-eeprom-config.txt");
  std::vector<std::string> want_calls;
  for (const auto& call : c.want_calls)
    want_calls.push_back(fmt::format(fmt::runtime(call), staged));
  // The list shows whether the second read took place and whether an apply followed it, which the
  // JSON alone would not tell.
  EXPECT_EQ(fake->Lines(), want_calls);
  if (c.want_staged.empty()) {
    EXPECT_FALSE(dir.Exists("kelpo-firmware-eeprom-config.txt"));
  } else {
    EXPECT_EQ(dir.Read("kelpo-firmware-eeprom-config.txt"), c.want_staged);
    EXPECT_EQ(modeOf(staged), 0600u);
  }
}

// UpToDateInAnyCase reads twice with one scripted reply and expects the same order from both.
// FirstReadFails prints an order but exits with 1, so the text is not used and the order counts as
// unknown. That case and NoOrderToPreserve therefore expect no read after the update. In both,
// "updated" still follows the update's own output.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareUpdateTest,
    ::testing::Values(
        FirmwareCase{
            "UpToDateInAnyCase",
            {config({"BOOT_ORDER=0xf416"})},
            FakeReply{.lines = {"BOOTLOADER: Up To Date", "VL805_FW: up to date"}},
            {"rpi-eeprom-config", "rpi-eeprom-update -a", "rpi-eeprom-config"},
            "",
            {"preserving current boot order 0xf416", "rpi-eeprom-update -a",
             "bootloader already up to date", "done"},
            R"({"boot_order_before":"0xf416","boot_order_after":"0xf416","updated":false,"boot_order_kept":false})"},
        // The update reset the order: it is written back, and only it.
        FirmwareCase{
            "RestoresAChangedOrder",
            {config({"BOOT_ORDER=0xf416", "PCIE_PROBE=1"}),
             config({"[all]", "BOOT_ORDER=0xf41", "PCIE_PROBE=0"})},
            FakeReply{.lines = {"BOOTLOADER: update available", "UPDATING"}},
            {"rpi-eeprom-config", "rpi-eeprom-update -a", "rpi-eeprom-config",
             "rpi-eeprom-config --apply {}"},
            "[all]\nBOOT_ORDER=0xf416\nPCIE_PROBE=0\n",
            {"preserving current boot order 0xf416", "rpi-eeprom-update -a",
             "update changed boot order to \"0xf41\"; restoring 0xf416", "applied",
             "bootloader update staged; it applies on the next reboot", "done"},
            R"({"boot_order_before":"0xf416","boot_order_after":"0xf416","updated":true,"boot_order_kept":true})"},
        // Equal ignoring case counts as unchanged; the order as read now is reported.
        FirmwareCase{
            "SameOrderOtherCase",
            {config({"BOOT_ORDER=0xf416"}), config({"BOOT_ORDER=0XF416"})},
            FakeReply{.lines = {"UPDATING"}},
            {"rpi-eeprom-config", "rpi-eeprom-update -a", "rpi-eeprom-config"},
            "",
            {"preserving current boot order 0xf416", "rpi-eeprom-update -a",
             "bootloader update staged; it applies on the next reboot", "done"},
            R"({"boot_order_before":"0xf416","boot_order_after":"0XF416","updated":true,"boot_order_kept":false})"},
        FirmwareCase{
            "FirstReadFails",
            {FakeReply{.lines = {"BOOT_ORDER=0xf416"}, .exit_status = 1}},
            FakeReply{.lines = {"UPDATING"}},
            {"rpi-eeprom-config", "rpi-eeprom-update -a"},
            "",
            {"rpi-eeprom-update -a", "bootloader update staged; it applies on the next reboot",
             "done"},
            R"({"boot_order_before":"","boot_order_after":"","updated":true,"boot_order_kept":false})"},
        FirmwareCase{
            "NoOrderToPreserve",
            {config({"[all]", "# BOOT_ORDER=0xf41"})},
            FakeReply{.lines = {"BOOTLOADER: up to date"}},
            {"rpi-eeprom-config", "rpi-eeprom-update -a"},
            "",
            {"rpi-eeprom-update -a", "bootloader already up to date", "done"},
            R"({"boot_order_before":"","boot_order_after":"","updated":false,"boot_order_kept":false})"}),
    [](const auto& case_info) { return case_info.param.name; });

struct FirmwareFailure {
  std::string name;
  std::vector<FakeReply> config_reads;
  FakeReply update;
  // Used only by cases that get as far as writing the order back.
  FakeReply apply;
  bool stage_dir_is_file = false;
  std::string want_error;  // {0}: the staged file's path, {1}: the stage directory
};

class FirmwareFailureTest : public ::testing::TestWithParam<FirmwareFailure> {};

TEST_P(FirmwareFailureTest, FailsWithTheStepsText) {
  const FirmwareFailure& c = GetParam();
  TempDir dir;
  auto fake = std::make_shared<FakeCommander>();
  fake->On("rpi-eeprom-config --apply", c.apply);
  // A case with one reply fails before the second read; the others script both reads.
  fake->OnSequence("rpi-eeprom-config", c.config_reads);
  fake->On("rpi-eeprom-update", c.update);
  FirmwareUpdateTask t;
  t.Cmd = fake;
  // The same trick as for storage-bootorder: a regular file in place of the stage directory makes
  // the staging step fail.
  t.StageDir = c.stage_dir_is_file ? dir.Write("file", "") : dir.Path();

  auto got = t.Run(core::Context::Background(), {}, [](std::string_view) {});

  ASSERT_FALSE(got.has_value());
  // Just the message is compared here, so each case must fail with a text that names its step.
  EXPECT_EQ(got.error().Message(),
            fmt::format(fmt::runtime(c.want_error),
                        t.StageDir + "/kelpo-firmware-eeprom-config.txt", t.StageDir));
}

// The order differs between the two reads, so the run goes on to reapply, where the Stage and
// ReApply cases fail.
const std::vector<FakeReply> kOrderChanged = {config({"BOOT_ORDER=0xf416"}),
                                              config({"BOOT_ORDER=0xf41"})};

// Each case fails one step later than the one before it. An empty reply stands for a command that
// succeeds without output, which lets the run pass that step. In Update the tool's name appears
// twice: once from the task's own prefix and once from the runner's error.
INSTANTIATE_TEST_SUITE_P(
    Steps, FirmwareFailureTest,
    ::testing::Values(
        FirmwareFailure{"Update",
                        {config({"BOOT_ORDER=0xf416"})},
                        FakeReply{.lines = {"flashrom failed"}, .exit_status = 1},
                        {},
                        false,
                        "firmware-update: rpi-eeprom-update: rpi-eeprom-update: exit status 1: "
                        "flashrom failed"},
        FirmwareFailure{"ReRead",
                        {config({"BOOT_ORDER=0xf416"}), FakeReply{.exit_status = 2}},
                        {},
                        {},
                        false,
                        "firmware-update: re-read EEPROM config: rpi-eeprom-config: exit status 2"},
        FirmwareFailure{"Stage",
                        kOrderChanged,
                        {},
                        {},
                        true,
                        "firmware-update: stage config: mkdir {1}: not a directory"},
        FirmwareFailure{"ReApply",
                        kOrderChanged,
                        {},
                        FakeReply{.exit_status = 1},
                        false,
                        "firmware-update: re-apply boot order: rpi-eeprom-config: exit status 1"}),
    [](const auto& case_info) { return case_info.param.name; });

// The default stage directory does not exist after a boot (/run is a tmpfs): it is
// made for root alone, and a directory that exists keeps its mode.
TEST(StageFile, MakesTheStageDirectoryForRootAlone) {
  TempDir dir;
  // No level of this path exists yet, so stageFile has to create the parents too.
  const std::string stage = dir.Join("run/kelpo-agent/stage");
  ASSERT_TRUE(internal::stageFile(system::SystemFiles(), stage, stage + "/kelpo-eeprom-config.txt",
                                  "BOOT_ORDER=0xf416\n"));
  EXPECT_EQ(dir.Read("run/kelpo-agent/stage/kelpo-eeprom-config.txt"), "BOOT_ORDER=0xf416\n");
  // The parent is checked as well as the last directory, since both are made by the same call and
  // must be closed to others.
  for (const char* d : {"run/kelpo-agent", "run/kelpo-agent/stage"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  const std::string shared = dir.MakeDirs("tmp");
  // A separate chmod gives the exact mode whatever the umask is. 01777 is that of a shared
  // directory like /tmp, writable by everyone with the sticky bit set.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(internal::stageFile(system::SystemFiles(), shared,
                                  shared + "/kelpo-eeprom-config.txt", "x\n"));
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // Tightening a directory that already existed would shut its other users out.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(BootloaderDefaults, TypesCommandersAndStageDir) {
  BootOrderTask b;
  FirmwareUpdateTask f;
  EXPECT_EQ(b.Type(), "storage-bootorder");
  EXPECT_EQ(f.Type(), "firmware-update");
  // Cmd is unset in both tasks, so cmd() has to supply a commander; the cast gives null if that is
  // not an Exec.
  EXPECT_NE(std::dynamic_pointer_cast<const system::Exec>(b.cmd()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const system::Exec>(f.cmd()), nullptr);
  b.StageDir = "/var/tmp/x";
  EXPECT_EQ(b.stageDir(), "/var/tmp/x");
  // TMPDIR is read each time, and its absence gives a directory only root can write.
  const char* old = std::getenv("TMPDIR");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv or unsetenv.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("TMPDIR", "/srv/stage", 1);
  // f has no StageDir, so the environment decides.
  EXPECT_EQ(f.stageDir(), "/srv/stage");
  ::setenv("TMPDIR", "", 1);
  // Set but empty is treated like unset.
  EXPECT_EQ(f.stageDir(), "/run/kelpo-agent/stage");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(f.stageDir(), "/run/kelpo-agent/stage");
  // If TMPDIR was unset at the start, the unsetenv above has already brought that state back.
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kelpo::storage
