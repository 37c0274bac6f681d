// The bootloader configuration that `rpi-eeprom-config` prints: read a key, and set
// one. After a setting, the key reads back as the value set and every other key
// reads as before.
#include <fmt/format.h>

#include <array>

#include "fuzz/fuzz_util.h"
#include "internal/agent/storage/bootorder.h"
#include "internal/core/text.h"

using namespace kelpo;

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"BOOT_ORDER", "PCIE_PROBE", "BOOT_UART"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string config = fuzz::ToolOutput(fuzz::Text(data, size));
  for (std::string_view key : kKeys) {
    const std::string updated = storage::internal::setEEPROMValue(config, key, "0xf416");
    for (std::string_view other : kKeys) {
      const std::string want =
          other == key ? std::string("0xf416") : storage::internal::eepromValue(config, other);
      const std::string got = storage::internal::eepromValue(updated, other);
      if (got != want) {
        fuzz::Fail(fmt::format("after setting {} in {}, {} reads {} instead of {}", key,
                               core::Quote(config), other, core::Quote(got), core::Quote(want)));
      }
    }
  }
  return 0;
}
