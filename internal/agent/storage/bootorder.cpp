/*
 * Reads the bootloader configuration as text, edits single keys in it and hands the edited copy to
 * rpi-eeprom-config through a staged file. One task compares the current order and probe with the
 * wanted values and stops early when both match. The other remembers the order, runs the update,
 * reads the configuration again and writes the old order back if it differs. Commands and file
 * writes of a run go through one Commander, so a plan's recorder can take its place. Staging must
 * come before the apply, because the tool is given the file's path and not its text.
 */
#include "internal/agent/storage/bootorder.h"

#include <cstdlib>

#include "internal/agent/storage/fstab.h"
#include "internal/agent/system/capture.h"
#include "internal/agent/task/params.h"
#include "internal/core/text.h"

namespace kelpo::storage {

using internal::eepromValue;
using internal::marshalBootOrder;
using internal::setEEPROMValue;
using internal::stageFile;

namespace {

constexpr std::string_view kBootOrderKey = "BOOT_ORDER";
constexpr std::string_view kPCIeProbeKey = "PCIE_PROBE";
constexpr std::string_view kDefaultOrder = "0xf416";
constexpr std::string_view kDefaultProbe = "1";
constexpr std::string_view kBootOrderStage = "kelpo-eeprom-config.txt";
// A name of its own keeps the firmware task and storage-bootorder from overwriting each other's
// staged text when they share a directory.
constexpr std::string_view kFirmwareStage = "kelpo-firmware-eeprom-config.txt";
constexpr std::string_view kUpdateCommand = "rpi-eeprom-update -a";

// A line that sets key: not blank or comment, and "key=" once trimmed.
bool setsKey(std::string_view line, std::string_view key) {
  if (isBlankOrComment(line)) return false;
  std::string_view trimmed = core::TrimSpace(line);
  // The '=' must follow the key directly and case counts, so neither "BOOT_ORDER_EXTRA=0x1" nor
  // "BOOT_ORDER =0xf41" sets BOOT_ORDER. The substr is in range because starts_with has already
  // matched the whole key.
  return trimmed.starts_with(key) && trimmed.substr(key.size()).starts_with('=');
}

// The comparison is of text, not of numbers: 0XF416 equals 0xf416, but 0x0f416 would not.
bool equalFold(std::string_view a, std::string_view b) {
  return core::ToLower(a) == core::ToLower(b);
}

// Without TMPDIR the files are staged where only root can write: in /tmp any local user
// could plant the fixed name first, and the guards of writeStaged would then refuse
// every run.
std::string stageDirOr(const std::string& field) {
  if (!field.empty()) return field;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; taken as it is, stagePath would turn it into a name directly
  // under the root.
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return std::string(kDefaultStageDir);
}

// Joins without doubling the slash: "/srv/stage//" gives "/srv/stage/name". The loop stops at one
// character so that "/" reaches the test after it, which empties it and yields "/name".
std::string stagePath(const std::string& dir, std::string_view name) {
  std::string_view d = dir;
  while (d.size() > 1 && d.ends_with('/')) d.remove_suffix(1);
  if (d == "/") d = "";
  return fmt::format("{}/{}", d, name);
}

// The values end up as lines of the bootloader configuration.
core::Status checkOneLine(std::string_view key, std::string_view value) {
  // Callers trim first, so what is caught here is a break inside the value: "0xf416\nBOOT_UART=1"
  // would otherwise add a second setting to the file.
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return core::Fail(
      core::Finalf("storage-bootorder: {} must be a single line, got {}", key, core::Quote(value)));
}

// The configuration as the update left it. The update changes the bootloader, which no
// path names: in a plan, which has not run it, the text is known only after it.
system::Captured readAfterUpdate(const core::Context& ctx, const system::Commander& runner) {
  system::Captured out;
  // A non-empty KnownAfter marks Text as a placeholder, and Run looks at it before it relies on
  // comparing orders.
  out.KnownAfter = runner.KnownAfter({system::KnownAfterText(kUpdateCommand)});
  if (!out.KnownAfter.empty()) {
    out.Text = system::KnownAfterText(out.KnownAfter) + "\n";
    return out;
  }
  return system::probe(ctx, runner, "rpi-eeprom-config", {});
}

}  // namespace

void BootOrderResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("boot_order_before", BootOrderBefore);
  w.Field("boot_order_after", BootOrderAfter);
  w.Field("changed", Changed);
  w.EndObject();
}

// The two flags are independent: "updated" comes from the words the update command printed,
// "boot_order_kept" from comparing the orders read before and after it.
void FirmwareUpdateResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Field("boot_order_before", BootOrderBefore);
  w.Field("boot_order_after", BootOrderAfter);
  w.Field("updated", Updated);
  w.Field("boot_order_kept", BootOrderKept);
  w.EndObject();
}

std::string internal::eepromValue(std::string_view text, std::string_view key) {
  // Section headers such as [cm4] are not tracked: the first match wins whichever section it
  // stands in.
  for (std::string_view line : splitKeepingEnd(text)) {
    if (setsKey(line, key)) {
      // The inner trim removes the indentation, so that key.size() + 1 lands just past the '='.
      // The outer one cleans the value: "BOOT_ORDER=  0xf14  " gives "0xf14".
      return std::string(core::TrimSpace(core::TrimSpace(line).substr(key.size() + 1)));
    }
  }
  // Callers cannot tell a missing key from an empty value, since "BOOT_ORDER=" gives "" as well.
  return {};
}

std::string internal::setEEPROMValue(std::string_view text, std::string_view key,
                                     std::string_view value) {
  const std::string setting = fmt::format("{}={}", key, value);
  std::string out;
  bool replaced = false;
  bool first = true;
  for (std::string_view line : splitKeepingEnd(text)) {
    // Line feeds go between pieces and not after each, so a text whose last line has no line feed
    // still has none after a replacement.
    if (!first) out += '\n';
    first = false;
    if (setsKey(line, key)) {
      out += setting;
      replaced = true;
    } else {
      out += line;
    }
  }
  // Without a match, out is dropped and the text itself is extended. Its trailing line feeds are
  // cut and one is put back: "X=1\n\n\n" becomes "X=1\nBOOT_ORDER=0xf416\n".
  if (replaced) return out;
  while (text.ends_with('\n')) text.remove_suffix(1);
  // An empty text gets no separator, or the result would begin with a blank line; "\n\n" has just
  // been cut down to this case.
  return fmt::format("{}{}{}\n", text, text.empty() ? "" : "\n", setting);
}

std::string internal::marshalBootOrder(const std::string& before, const std::string& after,
                                       bool changed) {
  core::JsonWriter w;
  BootOrderResult{before, after, changed}.WriteJSON(w);
  return w.Take();
}

core::Status internal::stageFile(const system::Files& fs, const std::string& dir,
                                 const std::string& path, std::string_view text) {
  // Created for root alone; one that exists (TMPDIR's) keeps its mode.
  KELPO_RETURN_IF_ERROR(fs.MkdirAll(dir, 0700));
  return fs.WriteStaged(path, text);
}

namespace {

// The default texts repeat kDefaultOrder and kDefaultProbe, which Run uses when a trimmed value is
// empty, so the two places must be changed together.
const task::ParamTable kBootOrderParams{
    "storage-bootorder",
    "Sets the Raspberry Pi bootloader's boot order and PCIe probe, staging the new configuration.",
    task::Effect::kChanges,
    {
        {"order", "hex", "0xf416", false, "the wanted BOOT_ORDER"},
        {"pcie_probe", "int", "1", false, "the wanted PCIE_PROBE"},
    }};

const task::ParamTable kFirmwareUpdateParams{
    "firmware-update",
    "Updates the Raspberry Pi bootloader to the latest firmware, keeping its boot order.",
    task::Effect::kChanges,
    {}};

}  // namespace

std::string BootOrderTask::Type() const { return "storage-bootorder"; }

std::shared_ptr<const system::Commander> BootOrderTask::cmd() const { return system::OrExec(Cmd); }

std::string BootOrderTask::stageDir() const { return stageDirOr(StageDir); }

core::Result<std::string> BootOrderTask::Run(const core::Context& ctx, const task::Params& params,
                                             const core::LogFunc& log) const {
  // Trimming comes before the line check, so "\t0xf14\n" is accepted as 0xf14. Both checks come
  // before the first command, so a bad value leaves the board untouched.
  const std::string order(core::TrimSpace(kBootOrderParams.Get(params, "order")));
  const std::string probe(core::TrimSpace(kBootOrderParams.Get(params, "pcie_probe")));
  KELPO_RETURN_IF_ERROR(checkOneLine("order", order));
  KELPO_RETURN_IF_ERROR(checkOneLine("pcie_probe", probe));

  auto runner = cmd();
  system::Captured config = system::probe(ctx, *runner, "rpi-eeprom-config", {});
  if (!config.ok()) {
    return core::Fail(core::Wrap(config.Err.error(), "storage-bootorder: read EEPROM config"));
  }
  const std::string current = eepromValue(config.Text, kBootOrderKey);
  // Stopping here keeps the task from adding an order to a configuration that showed none.
  if (current.empty()) {
    return core::Fail(core::Error(
        "storage-bootorder: could not read current BOOT_ORDER (firmware too old or tool absent)"));
  }
  const std::string want_order = order.empty() ? std::string(kDefaultOrder) : order;
  const std::string want_probe = probe.empty() ? std::string(kDefaultProbe) : probe;

  // Both values must match. A configuration without PCIE_PROBE reads as "", which differs from
  // "1", so it is staged even when the order is already right.
  if (equalFold(current, want_order) &&
      equalFold(eepromValue(config.Text, kPCIeProbeKey), want_probe)) {
    log(fmt::format("boot order already {} (PCIE_PROBE={}); no change", current, want_probe));
    log("done");
    // The order is reported as the board spells it, for instance 0XF416, not as it was asked for.
    return marshalBootOrder(current, current, false);
  }

  // The edits are nested so that both reach the board in one apply. The order line is known to
  // exist by now and is replaced in place; the probe line may be appended.
  const std::string staged_text = setEEPROMValue(
      setEEPROMValue(config.Text, kBootOrderKey, want_order), kPCIeProbeKey, want_probe);
  const std::string staged = stagePath(stageDir(), kBootOrderStage);
  if (auto st = stageFile(runner->Fs(), stageDir(), staged, staged_text); !st) {
    return core::Fail(core::Wrap(st.error(), "storage-bootorder: stage config"));
  }
  // Logged only once staging has succeeded, so a refused file announces no change.
  log(fmt::format("setting boot order {} \u2192 {} (PCIE_PROBE={})", current, want_order,
                  want_probe));
  if (auto st = runner->Run(ctx, log, "rpi-eeprom-config", {"--apply", staged}); !st) {
    return core::Fail(core::Wrap(st.error(), "storage-bootorder: apply config"));
  }
  log("done");
  // The second value is the requested order; the configuration is not read again after the apply.
  return marshalBootOrder(current, want_order, true);
}

std::string FirmwareUpdateTask::Type() const { return "firmware-update"; }

std::shared_ptr<const system::Commander> FirmwareUpdateTask::cmd() const {
  return system::OrExec(Cmd);
}

std::string FirmwareUpdateTask::stageDir() const { return stageDirOr(StageDir); }

core::Status FirmwareUpdateTask::reapply(const core::Context& ctx, const system::Commander& runner,
                                         const core::LogFunc& log, std::string_view config,
                                         const std::string& old_order) const {
  const std::string staged = stagePath(stageDir(), kFirmwareStage);
  if (auto st = stageFile(runner.Fs(), stageDir(), staged,
                          setEEPROMValue(config, kBootOrderKey, old_order));
      !st) {
    return core::Fail(core::Wrap(st.error(), "firmware-update: stage config"));
  }
  if (auto st = runner.Run(ctx, log, "rpi-eeprom-config", {"--apply", staged}); !st) {
    return core::Fail(core::Wrap(st.error(), "firmware-update: re-apply boot order"));
  }
  return {};
}

core::Result<std::string> FirmwareUpdateTask::Run(const core::Context& ctx, const task::Params&,
                                                  const core::LogFunc& log) const {
  auto runner = cmd();
  FirmwareUpdateResult result;
  // Without a readable configuration the update still goes ahead; nothing is preserved.
  if (system::Captured before = system::probe(ctx, *runner, "rpi-eeprom-config", {}); before.ok()) {
    result.BootOrderBefore = eepromValue(before.Text, kBootOrderKey);
  }
  // From here on an empty BootOrderBefore means there is nothing to preserve: no second read and
  // no restore.
  if (!result.BootOrderBefore.empty()) {
    log("preserving current boot order " + result.BootOrderBefore);
  }

  log(std::string(kUpdateCommand));
  system::Captured update = system::capture(ctx, *runner, "rpi-eeprom-update", {"-a"});
  if (!update.ok()) {
    return core::Fail(core::Wrap(update.Err.error(), "firmware-update: rpi-eeprom-update"));
  }
  // The phrase is looked for in the whole output, in any case, so one line such as "BOOTLOADER: Up
  // To Date" is enough.
  const bool up_to_date = core::ToLower(update.Text).find("up to date") != std::string::npos;
  result.Updated = !up_to_date;

  // Right for a run with nothing to preserve, where both stay empty, and for a restore, which
  // brings the old order back. Only an unchanged order read again replaces it.
  result.BootOrderAfter = result.BootOrderBefore;
  if (!result.BootOrderBefore.empty()) {
    system::Captured after = readAfterUpdate(ctx, *runner);
    if (!after.ok()) {
      return core::Fail(core::Wrap(after.Err.error(), "firmware-update: re-read EEPROM config"));
    }
    const std::string now_order = eepromValue(after.Text, kBootOrderKey);
    // If the order line is gone after the update, now_order is "" and cannot equal the non-empty
    // old order, so the order is restored.
    if (after.KnownAfter.empty() && equalFold(now_order, result.BootOrderBefore)) {
      result.BootOrderAfter = now_order;
    } else {
      // A plan restores whenever the update may have changed the order: the staged
      // text and its apply are then known only after the update.
      log(after.KnownAfter.empty()
              ? fmt::format("update changed boot order to {}; restoring {}", core::Quote(now_order),
                            result.BootOrderBefore)
              : fmt::format("the boot order after the update is known only after {}; "
                            "restoring {} if it changed",
                            after.KnownAfter, result.BootOrderBefore));
      // A failure here fails the task although the update itself has already run.
      KELPO_RETURN_IF_ERROR(reapply(ctx, *runner, log, after.Text, result.BootOrderBefore));
      result.BootOrderKept = true;
    }
  }

  log(up_to_date ? "bootloader already up to date"
                 : "bootloader update staged; it applies on the next reboot");
  core::JsonWriter w;
  result.WriteJSON(w);
  log("done");
  return w.Take();
}

}  // namespace kelpo::storage
