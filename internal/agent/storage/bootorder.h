// The Raspberry Pi bootloader tasks: storage-bootorder sets BOOT_ORDER and PCIE_PROBE
// in the EEPROM configuration, and firmware-update applies a pending bootloader update
// and puts the boot order back when the update changed it. Both go through the board's
// own tools, rpi-eeprom-config and rpi-eeprom-update, and stage the configuration they
// apply in a file of the stage directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agent/system/commander.h"
#include "internal/agent/task/task.h"
#include "internal/core/json_writer.h"

namespace kelpo::storage {

// Where the configurations are staged without TMPDIR: a directory only root can write,
// created with mode 0700 when missing.
inline constexpr std::string_view kDefaultStageDir = "/run/kelpo-agent/stage";

// BootOrderResult is the storage-bootorder result document; every key is written.
struct BootOrderResult {
  std::string BootOrderBefore;
  std::string BootOrderAfter;
  bool Changed = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// FirmwareUpdateResult is the firmware-update result document; every key is written.
struct FirmwareUpdateResult {
  std::string BootOrderBefore;  // empty when the first read failed or found none
  std::string BootOrderAfter;
  bool Updated = false;
  // True only when the update changed the order and the old one was written back.
  bool BootOrderKept = false;

  void WriteJSON(core::JsonWriter& w) const;
};

// BootOrderTask is the storage-bootorder handler. Parameters: "order" (default
// "0xf416") and "pcie_probe" (default "1"), both trimmed and one line each. Uses the
// default run policy; safe for concurrent runs except that they share the staged file.
class BootOrderTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // StageDir, else $TMPDIR when non-empty, else kDefaultStageDir.
  std::string stageDir() const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string StageDir;
};

// FirmwareUpdateTask is the firmware-update handler. Reads no parameter; uses the
// default run policy.
class FirmwareUpdateTask : public task::Task {
 public:
  std::string Type() const override;
  core::Result<std::string> Run(const core::Context& ctx, const task::Params& params,
                                const core::LogFunc& log) const override;

  // The commander in use: Cmd, or an Exec with no extra environment.
  std::shared_ptr<const system::Commander> cmd() const;
  // StageDir, else $TMPDIR when non-empty, else kDefaultStageDir.
  std::string stageDir() const;

  // reapply writes `config` with BOOT_ORDER set back to old_order to the staged file
  // and applies it; every other key stays as the update left it.
  [[nodiscard]] core::Status reapply(const core::Context& ctx, const system::Commander& runner,
                                     const core::LogFunc& log, std::string_view config,
                                     const std::string& old_order) const;

  std::shared_ptr<const system::Commander> Cmd;
  std::string StageDir;
};

// The steps of the two tasks, for this package and its tests.
namespace internal {

// eepromValue gives the trimmed value of the first live (not blank, not "#") line
// whose trimmed form starts with key "=", or "" when there is none.
std::string eepromValue(std::string_view text, std::string_view key);

// setEEPROMValue replaces every live line for key by "key=value", dropping its
// indentation; when there was none it appends that line after exactly one line end.
std::string setEEPROMValue(std::string_view text, std::string_view key, std::string_view value);

// marshalBootOrder encodes a BootOrderResult.
std::string marshalBootOrder(const std::string& before, const std::string& after, bool changed);

// stageFile creates the stage directory dir (mode 0700, parents too) when it is missing
// and writes the staged file path in it with Files::WriteStaged, both through fs.
[[nodiscard]] core::Status stageFile(const system::Files& fs, const std::string& dir,
                                     const std::string& path, std::string_view text);

}  // namespace internal

}  // namespace kelpo::storage
