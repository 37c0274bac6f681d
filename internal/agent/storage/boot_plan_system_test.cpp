// Plans of the bootloader and NFS export tasks on a prepared node: stand-ins of the
// Raspberry Pi bootloader tools and of exportfs, the stage directory, the pools base
// and the exports file, all in a temporary directory. Each plan runs under strace,
// following every program it starts, and may start only the query mode of
// rpi-eeprom-config and change no file; then the same parameters run for real and
// make the plan's steps, in its order.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "internal/agent/storage/bootorder.h"
#include "internal/agent/storage/nfs.h"
#include "internal/agent/task/plan.h"
#include "internal/core/fs.h"
#include "internal/testing/applying_recorder.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/stand_in_tools.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::storage {
namespace {

using kelpo::testing::ApplyingRecorder;
using kelpo::testing::ScopedEnv;
using kelpo::testing::StandInTools;
using kelpo::testing::StepLines;
using kelpo::testing::TempDir;

// The programs these plans may start: the query mode of rpi-eeprom-config.
const std::vector<std::string> kReaders = {"rpi-eeprom-config"};

// In every text of a case, {stage}, {state}, {base} and {exports} stand for the
// fixture's paths.
struct BootPlanCase {
  std::string name{};
  std::string type{};
  task::Params params{};
  std::string config{};         // what rpi-eeprom-config prints; empty: it fails
  std::string update_output{};  // what rpi-eeprom-update -a prints
  std::string config_after{};   // the configuration the update leaves; empty: unchanged
  std::string exports{};        // the exports file; empty: absent
  bool stage_exists = true;     // whether the stage directory is there before
  std::string left_staged{};    // a staged file an earlier run left; empty: none
  std::vector<std::string> want_steps{};
  std::vector<std::string> want_known_after{};  // one per step
  std::string want_diff{};                      // held by the plan's first file write
  std::vector<std::string> want_calls{};        // the stand-ins' calls, for real
  std::string want_file{};                      // what the real run leaves in...
  std::string want_file_content{};              // ...this file
};

void PrintTo(const BootPlanCase& c, std::ostream* os) { *os << c.name; }

const std::string kPoolLine = "{base}/p1 10.10.0.0/24(rw,sync,no_subtree_check,root_squash)";

const BootPlanCase kCases[] = {
    {.name = "BootOrderStagesAndApplies",
     .type = "storage-bootorder",
     .config = "[all]\nBOOT_UART=0\nBOOT_ORDER=0xf41\n",
     .stage_exists = false,
     .want_steps = {"write {stage} 0700", "write {stage}/kelpo-eeprom-config.txt 0600",
                    "run rpi-eeprom-config --apply {stage}/kelpo-eeprom-config.txt"},
     .want_known_after = {"", "", ""},
     .want_diff = "+[all]\n+BOOT_UART=0\n+BOOT_ORDER=0xf416\n+PCIE_PROBE=1\n",
     .want_calls = {"rpi-eeprom-config --apply {stage}/kelpo-eeprom-config.txt"},
     .want_file = "{state}/applied",
     .want_file_content = "[all]\nBOOT_UART=0\nBOOT_ORDER=0xf416\nPCIE_PROBE=1\n"},
    // The staged file an earlier run left is replaced: the diff is against it.
    {.name = "BootOrderOverALeftStagedFile",
     .type = "storage-bootorder",
     .config = "BOOT_ORDER=0xf41\n",
     .left_staged = "BOOT_ORDER=0x1\n",
     .want_steps = {"write {stage}/kelpo-eeprom-config.txt 0600",
                    "run rpi-eeprom-config --apply {stage}/kelpo-eeprom-config.txt"},
     .want_known_after = {"", ""},
     .want_diff = "-BOOT_ORDER=0x1\n+BOOT_ORDER=0xf416\n+PCIE_PROBE=1\n",
     .want_calls = {"rpi-eeprom-config --apply {stage}/kelpo-eeprom-config.txt"},
     .want_file = "{stage}/kelpo-eeprom-config.txt",
     .want_file_content = "BOOT_ORDER=0xf416\nPCIE_PROBE=1\n"},
    {.name = "BootOrderAlreadySet",
     .type = "storage-bootorder",
     .params = {{"order", "0xf416"}},
     .config = "BOOT_ORDER=0XF416\nPCIE_PROBE=1\n"},
    // The plan cannot know whether the update moves the boot order: the restore is
    // there, known only after the update; here the update does move it.
    {.name = "FirmwareUpdateRestoresTheOrder",
     .type = "firmware-update",
     .config = "BOOT_ORDER=0xf416\nPCIE_PROBE=1\n",
     .update_output = "*** UPDATING BOOTLOADER ***\n",
     .config_after = "[all]\nBOOT_ORDER=0xf41\nPCIE_PROBE=0\n",
     .want_steps = {"run rpi-eeprom-update -a",
                    "write {stage}/kelpo-firmware-eeprom-config.txt 0600",
                    "run rpi-eeprom-config --apply {stage}/kelpo-firmware-eeprom-config.txt"},
     .want_known_after = {"", "rpi-eeprom-update -a", "rpi-eeprom-update -a"},
     .want_diff = "+<known after rpi-eeprom-update -a>\n+BOOT_ORDER=0xf416\n",
     .want_calls = {"rpi-eeprom-update -a",
                    "rpi-eeprom-config --apply {stage}/kelpo-firmware-eeprom-config.txt"},
     .want_file = "{state}/applied",
     .want_file_content = "[all]\nBOOT_ORDER=0xf416\nPCIE_PROBE=0\n"},
    // Nothing to preserve: the update alone.
    {.name = "FirmwareUpdateWithoutAConfig",
     .type = "firmware-update",
     .update_output = "BOOTLOADER: up to date\n",
     .want_steps = {"run rpi-eeprom-update -a"},
     .want_known_after = {""},
     .want_calls = {"rpi-eeprom-update -a"}},
    {.name = "EnableExport",
     .type = "storage-enable-export",
     .params = {{"pool_id", "p1"}},
     .exports = "# kept\n/srv/other 10.0.0.0/8(ro)",
     .want_steps = {"service systemctl enable --now nfs-kernel-server", "write {exports} 0644",
                    "run exportfs -ra"},
     .want_known_after = {"", "", ""},
     .want_diff = " /srv/other 10.0.0.0/8(ro)\n+" + kPoolLine + "\n",
     .want_calls = {"exportfs -ra"},
     .want_file = "{exports}",
     .want_file_content = "# kept\n/srv/other 10.0.0.0/8(ro)\n" + kPoolLine + "\n"},
    {.name = "DisableExport",
     .type = "storage-disable-export",
     .params = {{"pool_id", "p1"}},
     .exports = "#{base}/p1 *(ro)\n" + kPoolLine + "\n/srv/other 10.0.0.0/8(ro)\n",
     .want_steps = {"write {exports} 0644", "run exportfs -ra"},
     .want_known_after = {"", ""},
     .want_diff = "-" + kPoolLine + "\n",
     .want_calls = {"exportfs -ra"},
     .want_file = "{exports}",
     .want_file_content = "#{base}/p1 *(ro)\n/srv/other 10.0.0.0/8(ro)\n"},
    {.name = "DisableExportNotExported",
     .type = "storage-disable-export",
     .params = {{"pool_id", "p1"}},
     .exports = "/srv/other 10.0.0.0/8(ro)\n",
     .want_file = "{exports}",
     .want_file_content = "/srv/other 10.0.0.0/8(ro)\n"},
};

class BootPlanSystem : public ::testing::TestWithParam<BootPlanCase> {
 protected:
  void SetUp() override {
    if (!system::LookPath("strace")) GTEST_SKIP() << "strace is not installed";
    tools_.Add("rpi-eeprom-config", kelpo::testing::kEepromConfigStandIn);
    tools_.Add("rpi-eeprom-update", kelpo::testing::kEepromUpdateStandIn);
    tools_.Add("exportfs", kelpo::testing::kExportfsStandIn);
  }

  std::string fill(const std::string& text) const {
    return fmt::format(fmt::runtime(text), fmt::arg("stage", dir_.Join("stage")),
                       fmt::arg("state", dir_.Join("tools/state")),
                       fmt::arg("base", dir_.Join("pools")),
                       fmt::arg("exports", dir_.Join("etc/exports")));
  }

  std::vector<std::string> fill(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(fill(t));
    return out;
  }

  std::shared_ptr<const task::Task> handler(const std::string& type,
                                            std::shared_ptr<const system::Commander> cmd) const {
    if (type == "storage-bootorder") {
      auto t = std::make_shared<BootOrderTask>();
      t->Cmd = std::move(cmd);
      t->StageDir = dir_.Join("stage");
      return t;
    }
    if (type == "firmware-update") {
      auto t = std::make_shared<FirmwareUpdateTask>();
      t->Cmd = std::move(cmd);
      t->StageDir = dir_.Join("stage");
      return t;
    }
    std::shared_ptr<ExportTaskFields> fields;
    std::shared_ptr<const task::Task> task;
    if (type == "storage-enable-export") {
      auto t = std::make_shared<EnableExportTask>();
      fields = t;
      task = t;
    } else if (type == "storage-disable-export") {
      auto t = std::make_shared<DisableExportTask>();
      fields = t;
      task = t;
    } else {
      return nullptr;
    }
    fields->Cmd = std::move(cmd);
    fields->MountBase = dir_.Join("pools");
    fields->ExportsPath = dir_.Join("etc/exports");
    return task;
  }

  TempDir dir_;
  StandInTools tools_{dir_.Join("tools")};
  // The exports file's lock, and exportfs looked up among the stand-ins.
  ScopedEnv locks_{"KELPO_AGENT_LOCK_DIR", dir_.MakeDirs("locks")};
  ScopedEnv path_{"PATH", tools_.SearchPath()};
};

TEST_P(BootPlanSystem, PlanChangesNothingAndTheRealRunFollowsIt) {
  const BootPlanCase& c = GetParam();
  if (!c.config.empty()) dir_.Write("tools/state/config", c.config);
  dir_.Write("tools/state/update-output", c.update_output);
  if (!c.config_after.empty()) dir_.Write("tools/state/config-after-update", c.config_after);
  if (!c.exports.empty()) dir_.Write("etc/exports", fill(c.exports));
  dir_.MakeDirs("pools");
  if (c.stage_exists) dir_.MakeDirs("stage");
  if (!c.left_staged.empty()) dir_.Write("stage/kelpo-eeprom-config.txt", c.left_staged, 0600);
  auto commander = tools_.Commander();
  commander->On("systemctl", {});  // the machine's services are not the test's

  auto traced = kelpo::testing::TracedPlan(
      [this](const std::string& type, std::shared_ptr<const system::Commander> cmd) {
        return handler(type, std::move(cmd));
      },
      c.type, commander, c.params, dir_.MakeDirs("trace"), kReaders);
  ASSERT_EQ(traced.Exit, 0) << traced.Plan << traced.Trace;
  EXPECT_THAT(traced.Changes, ::testing::IsEmpty());
  if (c.type == "storage-bootorder" || c.type == "firmware-update") {
    // The query ran for real, and the trace saw it.
    EXPECT_THAT(traced.Trace, ::testing::HasSubstr("/bin/rpi-eeprom-config\""));
  }
  EXPECT_FALSE(dir_.Exists("tools/state/calls"));
  EXPECT_FALSE(dir_.Exists("tools/state/applied"));
  EXPECT_EQ(dir_.Exists("stage"), c.stage_exists);
  if (!c.left_staged.empty()) {
    EXPECT_EQ(dir_.Read("stage/kelpo-eeprom-config.txt"), c.left_staged);
  }
  if (!c.exports.empty()) {
    EXPECT_EQ(dir_.Read("etc/exports"), fill(c.exports));
  }

  const auto planned = kelpo::testing::StepsOfPlan(traced.Plan);
  EXPECT_EQ(StepLines(planned), fill(c.want_steps)) << traced.Plan;
  std::vector<std::string> known_after;
  for (const auto& step : planned) known_after.push_back(step.KnownAfter);
  EXPECT_EQ(known_after, c.want_known_after) << traced.Plan;
  if (!c.want_diff.empty()) {
    auto write = std::find_if(planned.begin(), planned.end(),
                              [](const auto& s) { return s.Kind == "write" && !s.Diff.empty(); });
    ASSERT_NE(write, planned.end()) << traced.Plan;
    EXPECT_THAT(write->Diff, ::testing::HasSubstr(fill(c.want_diff))) << traced.Plan;
  }
  std::cout << "plan of " << c.type << ": " << traced.Plan << "\n";

  auto real = std::make_shared<ApplyingRecorder>(commander);
  std::string log;
  auto done = handler(c.type, real)
                  ->Run(core::Context::Background(), c.params, [&log](std::string_view line) {
                    log.append(line);
                    log.push_back('\n');
                  });
  ASSERT_TRUE(done.has_value()) << done.error().Message() << "\n" << log;
  EXPECT_EQ(StepLines(real->Steps()), StepLines(planned)) << log;
  EXPECT_EQ(tools_.Calls(), fill(c.want_calls));
  if (!c.want_file.empty()) {
    EXPECT_EQ(core::ReadFile(fill(c.want_file)).value_or("(absent)"), fill(c.want_file_content));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, BootPlanSystem, ::testing::ValuesIn(kCases),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace kelpo::storage
