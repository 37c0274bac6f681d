// The bootloader tasks run by kelpo-task through the real command runner, against
// stand-in rpi-eeprom-config and rpi-eeprom-update scripts on PATH (the real tools
// exist only on Raspberry Pi boards), with TMPDIR choosing the stage directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "internal/testing/child_process.h"
#include "internal/testing/stand_in_tools.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::ChildProcess;
using kelpo::testing::StandInTools;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The stand-ins keep their state in dir_/state, with every call recorded.
class BootloaderToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("rpi-eeprom-config", kelpo::testing::kEepromConfigStandIn);
    tools_.Add("rpi-eeprom-update", kelpo::testing::kEepromUpdateStandIn);
    // The expected call lists below contain the plain reads too, not just updates and applies.
    tools_.RecordQueries();
    // runTask names this directory as TMPDIR, so the tasks stage their files inside the temporary
    // directory and not under /run.
    dir_.MakeDirs("stage");
  }

  ChildProcess::Output runTask(const std::vector<std::string>& args) {
    return ChildProcess::Run(kelpo::testing::ProgramPath("kelpo-task"), args,
                             {"PATH=" + tools_.SearchPath(), "TMPDIR=" + dir_.Join("stage")});
  }

  std::vector<std::string> calls() const { return tools_.Calls(); }

  // Declared before tools_, which is built from its path: members are initialised in the order of
  // their declaration.
  TempDir dir_;
  StandInTools tools_{dir_.Path()};
};

TEST_F(BootloaderToolsTest, BootOrderStagesAndAppliesTheNewOrder) {
  // No parameter is given, so both defaults apply: the order line changes where it stands, and the
  // missing probe line is added at the end.
  dir_.Write("state/config", "[all]\nBOOT_UART=0\nBOOT_ORDER=0xf41\n");

  ChildProcess::Output run = runTask({"storage-bootorder"});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"boot_order_before":"0xf41","boot_order_after":"0xf416","changed":true})"
                     "\n");
  const std::string staged = dir_.Join("stage/kelpo-eeprom-config.txt");
  EXPECT_EQ(run.err,
            "setting boot order 0xf41 \u2192 0xf416 (PCIE_PROBE=1)\n"
            "Updating bootloader EEPROM from " +
                staged + "\ndone\n");
  // A call without arguments is recorded with a space after the name.
  EXPECT_THAT(calls(), ElementsAre("rpi-eeprom-config ", "rpi-eeprom-config --apply " + staged));
  const std::string want = "[all]\nBOOT_UART=0\nBOOT_ORDER=0xf416\nPCIE_PROBE=1\n";
  // Comparing both the applied text and the staged file with the same string shows that the tool
  // was given exactly what was staged.
  EXPECT_EQ(dir_.Read("state/applied"), want);
  // Left in place, readable by the agent's user alone.
  EXPECT_EQ(dir_.Read("stage/kelpo-eeprom-config.txt"), want);
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(BootloaderToolsTest, BootOrderAlreadySetChangesNothing) {
  // The board's upper-case spelling equals the lower-case parameter, and it is the board's
  // spelling that appears in the result and the log.
  dir_.Write("state/config", "BOOT_ORDER=0XF416\nPCIE_PROBE=1\n");

  ChildProcess::Output run = runTask({"storage-bootorder", "order=0xf416"});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"boot_order_before":"0XF416","boot_order_after":"0XF416","changed":false})"
                     "\n");
  EXPECT_EQ(run.err, "boot order already 0XF416 (PCIE_PROBE=1); no change\ndone\n");
  EXPECT_THAT(calls(), ElementsAre("rpi-eeprom-config "));
  // The early return comes before staging, so not even a file is left behind.
  EXPECT_FALSE(dir_.Exists("stage/kelpo-eeprom-config.txt"));
}

TEST_F(BootloaderToolsTest, BootOrderRefusesAPlantedSymlink) {
  dir_.Write("state/config", "BOOT_ORDER=0xf41\n");
  dir_.Write("victim", "keep me\n");
  const std::string staged = dir_.Join("stage/kelpo-eeprom-config.txt");
  // The link sits at the fixed name the task will open, so following it would overwrite the victim
  // file.
  ASSERT_EQ(::symlink(dir_.Join("victim").c_str(), staged.c_str()), 0);

  ChildProcess::Output run = runTask({"storage-bootorder"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Only the end of the message is compared, which leaves room for what the program prints before
  // it.
  EXPECT_TRUE(run.err.ends_with("storage-bootorder: stage config: open " + staged +
                                ": too many levels of symbolic links\n"))
      << run.err;
  EXPECT_EQ(dir_.Read("victim"), "keep me\n");
  EXPECT_FALSE(dir_.Exists("state/applied"));
  // A call with --apply would fail this comparison, so the loop shows that nothing was applied
  // after the refusal.
  for (const auto& call : calls()) EXPECT_EQ(call, "rpi-eeprom-config ");
}

TEST_F(BootloaderToolsTest, FirmwareUpdateRestoresTheOrderItChanged) {
  dir_.Write("state/config", "BOOT_ORDER=0xf416\nPCIE_PROBE=1\n");
  // Both keys differ from the first configuration. That lets the test tell a restored order from a
  // wholly restored old configuration, which would bring PCIE_PROBE=1 back.
  dir_.Write("state/config-after-update", "[all]\nBOOT_ORDER=0xf41\nPCIE_PROBE=0\n");
  dir_.Write("state/update-output", "*** UPDATING BOOTLOADER ***\nBOOTLOADER: update available\n");

  ChildProcess::Output run = runTask({"firmware-update"});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"boot_order_before":"0xf416","boot_order_after":"0xf416","updated":true,"boot_order_kept":true})"
      "\n");
  const std::string staged = dir_.Join("stage/kelpo-firmware-eeprom-config.txt");
  EXPECT_EQ(run.err,
            "preserving current boot order 0xf416\n"
            "rpi-eeprom-update -a\n"
            "update changed boot order to \"0xf41\"; restoring 0xf416\n"
            "Updating bootloader EEPROM from " +
                staged +
                "\n"
                "bootloader update staged; it applies on the next reboot\n"
                "done\n");
  // The second read must come after the update, since its text is the base of what is applied.
  EXPECT_THAT(calls(), ElementsAre("rpi-eeprom-config ", "rpi-eeprom-update -a",
                                   "rpi-eeprom-config ", "rpi-eeprom-config --apply " + staged));
  // Only the order goes back; the probe stays as the update left it.
  EXPECT_EQ(dir_.Read("state/applied"), "[all]\nBOOT_ORDER=0xf416\nPCIE_PROBE=0\n");
}

TEST_F(BootloaderToolsTest, FirmwareUpdateUpToDate) {
  dir_.Write("state/config", "BOOT_ORDER=0xf416\n");
  // Mixed case checks that the phrase is recognised however the tool writes it.
  dir_.Write("state/update-output", "BOOTLOADER: Up To Date\n");

  ChildProcess::Output run = runTask({"firmware-update"});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"boot_order_before":"0xf416","boot_order_after":"0xf416","updated":false,"boot_order_kept":false})"
      "\n");
  EXPECT_EQ(run.err,
            "preserving current boot order 0xf416\nrpi-eeprom-update -a\n"
            "bootloader already up to date\ndone\n");
  // The order is the same after the update, so there is nothing to apply.
  EXPECT_FALSE(dir_.Exists("state/applied"));
}

TEST_F(BootloaderToolsTest, FirmwareUpdateGoesAheadWithoutAConfig) {
  // No state/config is written, so no order is found before the update. The run still succeeds,
  // and the two expected calls show that the second read is left out.
  dir_.Write("state/update-output", "UPDATING\n");

  ChildProcess::Output run = runTask({"firmware-update"});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      R"({"boot_order_before":"","boot_order_after":"","updated":true,"boot_order_kept":false})"
      "\n");
  EXPECT_THAT(calls(), ElementsAreArray({"rpi-eeprom-config ", "rpi-eeprom-update -a"}));
}

}  // namespace
}  // namespace kelpo::storage
