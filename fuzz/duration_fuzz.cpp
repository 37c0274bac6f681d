// core::ParseDuration reads the durations of flags and settings. Whatever it accepts
// must read back unchanged from the text FormatDuration makes of it, which is how
// the agent shows a duration in its usage text and its logs.
#include <fmt/format.h>

#include "fuzz/fuzz_util.h"
#include "internal/core/text.h"

using namespace kelpo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto parsed = core::ParseDuration(text);
  if (!parsed) return 0;
  const std::string formatted = core::FormatDuration(*parsed);
  auto again = core::ParseDuration(formatted);
  if (!again || *again != *parsed) {
    fuzz::Fail(fmt::format("{} gives {}ns, formatted {} which reads back differently",
                           core::Quote(text), parsed->count(), formatted));
  }
  return 0;
}
